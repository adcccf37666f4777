// The words that ask an update of a record package to go back when it
// fails, and to keep its backup (install/backup.h), and the commands run
// when it goes back.
//
// Each word is one REC_ROLLBACK_WORD record (name layout, no data):
//   0   2   kind       REC_ROLLBACK_WORD
//   2   1   word       ROLLBACK_WORD_ROLLBACK or ROLLBACK_WORD_KEEP_PREVIOUS
//   3   1   reserved   0
//   4  22   name       empty: zeros
// and each command (exec-rollback) a run of REC_ROLLBACK_COMMAND pieces,
// laid out as a requirement's (archive/requirement.h): the command's bytes
// from the piece to its end (1 to 1024 in the first), then 21 of them and
// a NUL. They stand at the front, behind the licence, in front of every
// record that acts. A reader that does not know the kinds walks past them
// as records without data and installs the package as it always did: it
// never runs a command meant for a rollback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/format.h"

constexpr size_t ROLLBACK_WORD_OFFSET = 2;
constexpr uint8_t ROLLBACK_WORD_ROLLBACK = 1;
constexpr uint8_t ROLLBACK_WORD_KEEP_PREVIOUS = 2;
constexpr uint8_t ROLLBACK_WORD_COUNT = 2;
// The longest command, in bytes.
constexpr size_t ROLLBACK_COMMAND_MAX = 1024;

void rollback_word_encode(RecordHeader* h, uint8_t word);
// The manifest's name of a word ("rollback"), or null.
const char* rollback_word_name(uint8_t word);
size_t rollback_command_piece_count(size_t length);
void rollback_command_piece_encode(RecordHeader* h, const std::string& command, size_t piece);

// The walk over the words and pieces in strict mode.
struct RollbackWalk {
  bool past_front;  // a record that acts has been read
  size_t expected;  // the bytes the next piece must hold; 0 between commands
  uint64_t at;      // the first piece of the command being read, or the word
};
// One record seen: the fault, or null (*at then says where it stands).
const char* rollback_walk_record(RollbackWalk* w, uint64_t pos, const RecordHeader* h,
                                 uint64_t* at);
// At the trailer: the fault of a command left open, or null.
const char* rollback_walk_end(const RollbackWalk* w);

struct RollbackWords {
  bool rollback = false;
  bool keep_previous = false;
  std::vector<std::string> commands;  // in file order
};
// The words and commands of an archive that validation accepted.
// ARCHIVE_OK, or the fault of a read.
int read_rollback_words(Archive* a, RollbackWords* words);
