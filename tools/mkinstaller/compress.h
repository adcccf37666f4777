// Compressing members for `build --compress`: one zstd frame a member, in
// the form the installer unpacks (archive/unpack.h).
#pragma once

#include <cstdint>
#include <string>

constexpr int COMPRESS_LEVEL_DEFAULT = 19;
constexpr int COMPRESS_LEVEL_MIN = 1;
// The library's highest level.
int compress_level_max();

// What compress_member came to.
constexpr int COMPRESS_FRAME = 0;        // *frame holds the member's frame: write it
constexpr int COMPRESS_STORE = 1;        // the frame would not save enough: store the member
constexpr int COMPRESS_INTERRUPTED = 2;  // a signal came; *frame is incomplete
constexpr int COMPRESS_FAILED = 3;       // the library failed: memory is short

// The compressor for one build, with its level and number of worker
// threads (at least 1: the output is the same for every count from 1 up,
// but not for the library's single-threaded mode, so it is never used).
struct Compressor;
// nullptr when memory is short or the library refuses the settings
// (errno EINVAL).
Compressor* compressor_create(int level, unsigned workers);
void compressor_free(Compressor* c);

// Reads size bytes from the current position of in and compresses them
// into *frame: one frame with the content size and its checksum, a window
// of at most 1 MiB. COMPRESS_FRAME when the frame and its marker record
// together save at least an eighth of size; COMPRESS_STORE as soon as they
// cannot (the rest of the source may be left unread); COMPRESS_INTERRUPTED;
// COMPRESS_FAILED; or -1 with errno kept when the source cannot be read
// (errno 0 when it ends before size bytes).
int compress_member(Compressor* c, int in, uint64_t size, std::string* frame);
