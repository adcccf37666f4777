// Compressing members for `build --compress`: one zstd frame a member, in
// the form the installer unpacks (archive/unpack.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// Whether compress_member could make a frame of a member of size bytes
// at all: a shorter one is always stored.
bool compress_candidate(uint64_t size);

// The shared dictionary (archive/unpack.h). A package gets one only when
// its candidates for compression are at least DICTIONARY_MEMBERS_MIN
// members of DICTIONARY_SAMPLES_MIN bytes in all: below that the
// dictionary would cost more than it saves. The samples are the first
// DICTIONARY_SAMPLE_MAX bytes of each candidate, in manifest order, cut at
// DICTIONARY_SAMPLES_MAX in all, so that the packer's memory stays
// bounded and a few large members do not make the dictionary theirs
// alone.
constexpr size_t DICTIONARY_MEMBERS_MIN = 64;
constexpr uint64_t DICTIONARY_SAMPLES_MIN = 512u << 10;
constexpr uint64_t DICTIONARY_SAMPLE_MAX = 32u << 10;
constexpr uint64_t DICTIONARY_SAMPLES_MAX = 128u << 20;
// The dictionary's length: this fraction of the candidates' bytes, at
// most DICTIONARY_LENGTH_MAX.
constexpr uint64_t DICTIONARY_SAMPLES_PER_BYTE = 100;

// Trains a dictionary on samples, the pieces of sizes back to back, with
// fixed parameters and one thread: the same samples give the same
// dictionary on every machine, of at most length bytes. False when the
// library makes none of them (too few, too short): the package goes
// without.
bool train_dictionary(const std::string& samples, const std::vector<size_t>& sizes, int level,
                      uint64_t length, std::string* dictionary);
// Every frame compress_member makes from now on is made with dictionary
// and names its ID. 0, or COMPRESS_FAILED.
int compressor_use_dictionary(Compressor* c, const std::string& dictionary);
// data compressed as compress_member compresses a member, with the
// dictionary if there is one: COMPRESS_FRAME, COMPRESS_STORE or
// COMPRESS_FAILED.
int compress_bytes(Compressor* c, const std::string& data, std::string* frame);

// Streams across members (archive/unpack.h): consecutive compressed
// members written as the pieces of one zstd frame, each ending at a flush
// point, in one thread (the library's workers would take up the whole
// window again at each flush), so that the bytes depend on nothing but
// the level, the window and the members.
//
// The window the packer takes when it is given none: the most that every
// installer of streams takes without asking for the memory, which finds
// the most in what came before.
constexpr int STREAM_WINDOW_LOG_DEFAULT = 23;
// A group ends once this much has gone into it, or four windows where
// that is more: a copy of one of its pieces, and a member written again,
// unpack the group up to that piece, and a new group refers to nothing
// before it, so a long window wants long groups.
constexpr uint64_t STREAM_GROUP_CONTENT_MAX = 32u << 20;
constexpr int STREAM_GROUP_WINDOWS = 4;
// The window of a long stream (--compress=LEVEL,long): the smallest power
// of two that holds content bytes, from the default up to the largest the
// installer allows, so that the installer is asked for no more memory than
// the package can use.
int long_window_log(uint64_t content);
// Whether a member goes into the stream: one that a frame of its own at
// this level does not shrink by an eighth is stored.
constexpr int STREAM_TRIAL_LEVEL = 1;

struct Stream;
// nullptr when memory is short or the library refuses the settings.
Stream* stream_create(int level, int window_log);
void stream_free(Stream* s);
// The next piece begins a new group.
void stream_end_group(Stream* s);
// The group the next piece would go on with: its first marker's offset;
// 0 when the next piece begins one.
uint64_t stream_group(const Stream* s);
// The group the next piece goes on with, once a full one has ended; 0 when
// it begins one.
uint64_t stream_next_group(const Stream* s);
int stream_window_log(const Stream* s);
// Reads size bytes from the current position of in and compresses them
// into *piece, up to a flush point, and their XXH3-64 into *hash; the
// first piece of a group begins the frame, whose first marker is to stand
// at group_at. COMPRESS_FRAME, COMPRESS_INTERRUPTED, COMPRESS_FAILED, or
// -1 as compress_member.
int stream_member(Stream* s, int in, uint64_t size, uint64_t group_at, std::string* piece,
                  uint64_t* hash);
