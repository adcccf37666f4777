// The package's default installation directory: where the installer
// installs when it is run without --target (made, with its parents, where
// missing).
//
// The path travels as a run of REC_TARGET records (name layout, no data)
// right behind the product's words (REC_WORD, with their long texts),
// ahead of every other record:
//   0   2   kind       REC_TARGET
//   2   2   remaining  the bytes of the path from this piece to its end
//   4  22   piece      the next min(21, remaining) bytes, then NUL; zeros
//                      after it
// These are the pieces of a long text (archive/long.h) under a kind of
// their own. A reader that does not know the kind passes each piece over
// as a record without action or data, and installs where it always did.
// Neither a long text in front of a record of a new kind nor a word of a
// new number would do that: a reader that knows long texts and words
// refuses both as damaged.
//
// The path is absolute and plain: "/" and then components, none empty,
// "." or "..", at least two of them (no package's own directory is the
// root or one at its top, such as /usr or /etc), without "\" or a control
// character, at most 1,024 bytes and each component at most 255. The
// packer refuses any other path, and validation finds a package that holds
// one damaged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/archive.h"
#include "archive/format.h"

size_t target_piece_count(size_t length);
void target_piece_encode(RecordHeader* h, const std::string& path, size_t piece);
// Why path cannot be a default target, or null (the rules above).
const char* target_path_fault(const char* path);

// The target's rules over the records in file order, for validation.
struct TargetWalk {
  int state;        // TARGET_FRONT, TARGET_READING or TARGET_PAST
  uint64_t at;      // the run's first piece
  size_t expected;  // the bytes the next piece must hold
  std::string path;
};
constexpr int TARGET_FRONT = 0;    // only the product's words so far
constexpr int TARGET_READING = 1;  // inside the run
constexpr int TARGET_PAST = 2;     // the run read, or another record met
// One record: the fault, with *at where it stands, or null.
const char* target_walk_record(TargetWalk* t, uint64_t pos, const RecordHeader* h, uint64_t* at);
// After the last record: a run cut off by the end, or null.
const char* target_walk_end(const TargetWalk* t, uint64_t* at);

// The default target of an archive that validate_archive accepted: "" when
// the package names none. ARCHIVE_OK, or the fault of a read.
int read_target(Archive* a, std::string* path);
// The same from the installer file at path, when it is an archive that
// validates: 0, or -1 (*target then empty).
int target_of_file(const char* path, std::string* target);
