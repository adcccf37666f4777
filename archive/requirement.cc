#include "archive/requirement.h"

#include <cstring>

#include "archive/entry.h"
#include "archive/front.h"
#include "archive/long.h"

constexpr size_t PIECE_LENGTH = LONG_PIECE_LENGTH;  // 21

// The pieces are a long text's (archive/long.h) under a kind of their own.
size_t require_piece_count(size_t length) { return long_piece_count(length); }

void require_piece_encode(RecordHeader* h, const std::string& command, size_t piece) {
  long_piece_encode(h, command, piece);
  put_u16(h->bytes + KIND_OFFSET, REC_REQUIRE);
}

static size_t piece_remaining(const RecordHeader* h) { return long_piece_remaining(h); }

// The fault of one piece's own fields, or null.
static const char* requirement_piece_fault(const RecordHeader* h, size_t expected) {
  static const PieceRules REQUIREMENT = {
      1,
      REQUIRE_TEXT_MAX,
      "requirement: its length is 0 or over 1024 bytes",
      "requirement: a piece does not go on where the one before it ends",
      "requirement: a piece holds a NUL, or fewer bytes than its length says",
      "requirement: the bytes after a piece are not zero",
  };
  return piece_fault(h, expected, &REQUIREMENT);
}

const char* require_walk_record(RequireWalk* w, uint64_t pos, const RecordHeader* h, uint64_t* at) {
  uint16_t kind = record_kind(h);
  *at = w->at;
  if (kind != REC_REQUIRE) {
    if (w->expected != 0) return "requirement cut off by another record";
    // The product's words, the long texts in front of them and the
    // default target stand at the front too.
    if (!stands_in_front_of(kind, FRONT_REQUIREMENTS)) w->past_front = true;
    return nullptr;
  }
  if (w->expected == 0) w->at = pos;
  *at = w->at;
  if (w->past_front) return "requirement behind a record that acts";
  if (const char* reason = requirement_piece_fault(h, w->expected)) return reason;
  size_t remaining = piece_remaining(h);
  w->expected = remaining - (remaining < PIECE_LENGTH ? remaining : PIECE_LENGTH);
  return nullptr;
}

const char* require_walk_end(const RequireWalk* w) {
  return w->expected != 0 ? "requirement cut off by the archive trailer" : nullptr;
}

// The commands read so far, and the bytes the last one still lacks.
struct RequirementsRead {
  std::vector<std::string>* commands;
  size_t expected;
};

// Validation has found every run whole: each piece goes on the last
// command, or begins the next one.
static bool take_requirement_piece(const Entry* e, void* out) {
  RequirementsRead* read = static_cast<RequirementsRead*>(out);
  if (read->expected == 0) read->commands->emplace_back();
  size_t remaining = piece_remaining(&e->header);
  size_t n = remaining < PIECE_LENGTH ? remaining : PIECE_LENGTH;
  read->commands->back().append((const char*)e->header.bytes + NAME_OFFSET, n);
  read->expected = remaining - n;
  return true;
}

int read_requirements(Archive* a, std::vector<std::string>* commands) {
  commands->clear();
  RequirementsRead read = {commands, 0};
  return read_front(a, FRONT_REQUIREMENTS, take_requirement_piece, &read);
}
