/*
 * Writes the words and commands of a rollback as records, checks them during validation's walk,
 * and reads them back. A command is cut into pieces, and both the walk and the reader carry the
 * bytes still to come from one piece to the next, 0 meaning that no command is open. Reading makes
 * no checks of its own, so it relies on the walk having accepted the archive.
 */
#include "archive/rollback_words.h"

#include "archive/entry.h"
#include "archive/front.h"
#include "archive/long.h"

void rollback_word_encode(RecordHeader* h, uint8_t word) {
  record_encode(h, REC_ROLLBACK_WORD, "");
  h->bytes[ROLLBACK_WORD_OFFSET] = word;
}

const char* rollback_word_name(uint8_t word) {
  return word == ROLLBACK_WORD_ROLLBACK        ? "rollback"
         : word == ROLLBACK_WORD_KEEP_PREVIOUS ? "keep-previous"
                                               : nullptr;
}

// The pieces are a long text's (archive/long.h) under a kind of their own.
size_t rollback_command_piece_count(size_t length) { return long_piece_count(length); }

void rollback_command_piece_encode(RecordHeader* h, const std::string& command, size_t piece) {
  long_piece_encode(h, command, piece);
  // Must follow long_piece_encode: the layout made there stays and only the kind is replaced.
  put_u16(h->bytes + KIND_OFFSET, REC_ROLLBACK_COMMAND);
}

// The fault of a word record's own fields, or null.
static const char* word_fault(const RecordHeader* h) {
  uint8_t word = h->bytes[ROLLBACK_WORD_OFFSET];
  // The words are numbered from 1 without a gap, so 0 and 3 are refused, and a new word has to
  // raise ROLLBACK_WORD_COUNT.
  if (word < ROLLBACK_WORD_ROLLBACK || word > ROLLBACK_WORD_COUNT)
    return "rollback word: no word of that number";
  if (h->bytes[ROLLBACK_WORD_OFFSET + 1] != 0)
    return "rollback word: its reserved byte is not zero";
  for (size_t i = NAME_OFFSET; i < NAME_OFFSET + NAME_FIELD_SIZE; i++)
    if (h->bytes[i] != 0) return "rollback word: its name field is not empty";
  return nullptr;
}

static const char* piece_fault_of(const RecordHeader* h, size_t expected) {
  static const PieceRules COMMAND = {
      1,
      ROLLBACK_COMMAND_MAX,
      "rollback command: its length is 0 or over 1024 bytes",
      "rollback command: a piece does not go on where the one before it ends",
      "rollback command: a piece holds a NUL, or fewer bytes than its length says",
      "rollback command: the bytes after a piece are not zero",
  };
  return piece_fault(h, expected, &COMMAND);
}

const char* rollback_walk_record(RollbackWalk* w, uint64_t pos, const RecordHeader* h,
                                 uint64_t* at) {
  const uint16_t kind = record_kind(h);
  *at = w->at;
  if (kind != REC_ROLLBACK_WORD && kind != REC_ROLLBACK_COMMAND) {
    // *at points to the first piece of the open command here, not to the record that interrupts
    // it.
    if (w->expected != 0) return "rollback command cut off by another record";
    if (!stands_in_front_of(kind, FRONT_ROLLBACK)) w->past_front = true;
    return nullptr;
  }
  // Stays put while a command is open, so a fault in its third piece is reported at its first.
  if (w->expected == 0) w->at = pos;
  *at = w->at;
  if (w->past_front) return "rollback word or command behind a record that acts";
  if (kind == REC_ROLLBACK_WORD) {
    if (w->expected != 0) return "rollback command cut off by another record";
    return word_fault(h);
  }
  if (const char* reason = piece_fault_of(h, w->expected)) return reason;
  const size_t remaining = long_piece_remaining(h);
  // With pieces of 21 bytes, a command of 50 leaves 29 after the first piece, 8 after the second
  // and 0 after the third, which closes it.
  w->expected = remaining - (remaining < LONG_PIECE_LENGTH ? remaining : LONG_PIECE_LENGTH);
  return nullptr;
}

const char* rollback_walk_end(const RollbackWalk* w) {
  return w->expected != 0 ? "rollback command cut off by the archive trailer" : nullptr;
}

struct RollbackWordsRead {
  RollbackWords* words;
  size_t expected;
};

static bool take_rollback_entry(const Entry* e, void* out) {
  RollbackWordsRead* read = static_cast<RollbackWordsRead*>(out);
  if (e->kind == REC_ROLLBACK_WORD) {
    const uint8_t word = e->header.bytes[ROLLBACK_WORD_OFFSET];
    if (word == ROLLBACK_WORD_ROLLBACK) read->words->rollback = true;
    if (word == ROLLBACK_WORD_KEEP_PREVIOUS) read->words->keep_previous = true;
    return true;
  }
  // Only a first piece finds 0 here and opens a new string; the later ones append to the last
  // string.
  if (read->expected == 0) read->words->commands.emplace_back();
  const size_t remaining = long_piece_remaining(&e->header);
  const size_t n = remaining < LONG_PIECE_LENGTH ? remaining : LONG_PIECE_LENGTH;
  read->words->commands.back().append((const char*)e->header.bytes + NAME_OFFSET, n);
  read->expected = remaining - n;
  return true;
}

int read_rollback_words(Archive* a, RollbackWords* words) {
  *words = RollbackWords{};
  // Has to start at 0, or the first piece would append to a command that does not exist.
  RollbackWordsRead read = {words, 0};
  return read_front(a, FRONT_ROLLBACK, take_rollback_entry, &read);
}
