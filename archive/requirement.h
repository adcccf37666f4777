// The package's requirement commands: each one must succeed before the
// installer changes anything.
//
// A command travels as a run of REC_REQUIRE pieces (name layout, no data)
// at the front of the archive, behind the product's words and the default
// target (archive/target.h) and in front of every record that acts:
//   0   2   kind       REC_REQUIRE
//   2   2   remaining  the bytes of the command from this piece to its end
//   4  22   piece      the next min(21, remaining) bytes, then NUL; zeros
//                      after it
// The first piece's remaining is the command's length (1 to 1024); each
// piece after it holds 21 fewer; the run ends with the piece whose
// remaining is at most 21, and the next command's run may follow. Every
// piece ends its field with a NUL, as every record's name does, so a
// reader that does not know the kind walks past the pieces as records
// without data and installs the package as it always did.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/format.h"

// The longest requirement command, in bytes.
constexpr size_t REQUIRE_TEXT_MAX = 1024;

// How many pieces a command of length bytes takes.
size_t require_piece_count(size_t length);
// The given piece of command.
void require_piece_encode(RecordHeader* h, const std::string& command, size_t piece);

// The state of the walk over requirement pieces in strict mode.
struct RequireWalk {
  bool past_front;  // a record that acts has been read
  size_t expected;  // the bytes the next piece must hold; 0 between commands
  uint64_t at;      // the first piece of the command being read
};
// One record seen: the fault, or null (*at then says where it stands).
const char* require_walk_record(RequireWalk* w, uint64_t pos, const RecordHeader* h, uint64_t* at);
// At the trailer: the fault of a command left open, or null.
const char* require_walk_end(const RequireWalk* w);

// The requirement commands at the front of an archive that validation
// accepted, in file order. ARCHIVE_OK, or the fault of a read.
int read_requirements(Archive* a, std::vector<std::string>* commands);
