/*
 * Splits a text too long for a record's field into pieces, and checks the pieces and the text they
 * make up. An encoder asks long_piece_count how many there are and calls long_piece_encode for
 * each. On reading, piece_fault checks each piece against the bytes still due, and long_text_fault
 * judges the whole text once the kind of the record behind it is known. Links share the layout and
 * piece_fault, with rules of their own.
 */
#include "archive/long.h"

#include <cstring>

#include "archive/paths.h"

// Rounds up: 21 bytes take one piece, 22 take two, and an empty text takes none.
size_t long_piece_count(size_t length) {
  return (length + LONG_PIECE_LENGTH - 1) / LONG_PIECE_LENGTH;
}

void long_piece_encode(RecordHeader* h, const std::string& text, size_t piece) {
  // piece must be below long_piece_count, or the subtraction below wraps around. For 40 bytes,
  // piece 0 holds 21 with remaining 40, and piece 1 starts at 21 with remaining 19.
  size_t from = piece * LONG_PIECE_LENGTH;
  size_t remaining = text.size() - from;
  size_t n = remaining < LONG_PIECE_LENGTH ? remaining : LONG_PIECE_LENGTH;
  memset(h->bytes, 0, sizeof h->bytes);
  put_u16(h->bytes + KIND_OFFSET, REC_LONG);
  put_u16(h->bytes + LONG_REMAINING_OFFSET, (uint16_t)remaining);
  memcpy(h->bytes + NAME_OFFSET, text.data() + from, n);
}

uint16_t long_piece_remaining(const RecordHeader* h) {
  return get_u16(h->bytes + LONG_REMAINING_OFFSET);
}

const char* piece_fault(const RecordHeader* h, size_t expected, const PieceRules* rules) {
  size_t remaining = long_piece_remaining(h);
  if (expected == 0 && (remaining < rules->shortest || remaining > rules->longest))
    return rules->length;
  if (expected != 0 && remaining != expected) return rules->order;
  size_t want = remaining < LONG_PIECE_LENGTH ? remaining : LONG_PIECE_LENGTH;
  const uint8_t* p = h->bytes + NAME_OFFSET;
  size_t n = 0;
  while (n < NAME_FIELD_SIZE && p[n] != 0) n++;
  // The count stops at the first NUL, so an early NUL gives too few, and a field of 22 bytes
  // without any NUL gives one more than a piece may hold.
  if (n != want) return rules->held;
  for (size_t i = n; i < NAME_FIELD_SIZE; i++)
    if (p[i] != 0) return rules->after;
  return nullptr;
}

const char* long_piece_fault(const RecordHeader* h, size_t expected) {
  static const PieceRules LONG_TEXT = {
      1,
      LONG_TEXT_MAX,
      "long text: its length is 0 or over 1024 bytes",
      "long text: a piece does not go on where the one before it ends",
      "long text: a piece holds a NUL, or fewer bytes than its length says",
      "long text: the bytes after a piece are not zero",
  };
  return piece_fault(h, expected, &LONG_TEXT);
}

bool kind_takes_long_text(uint16_t kind) {
  return kind_names_path(kind) || kind == REC_EXEC || kind == REC_WORD || kind == REC_RECORD_WORD;
}

// Every component of a path: not empty, not ".", and not too long.
static const char* components_fault(const char* text) {
  const char* p = text;
  for (;;) {
    const char* end = path_component_end(p);
    size_t n = (size_t)(end - p);
    // Also catches a separator at the end, since the loop then starts again on the NUL.
    if (n == 0) return "long path: an empty component";
    if (n == 1 && p[0] == '.') return "long path: a \".\" component";
    if (n > LONG_COMPONENT_MAX) return "long path: a component of over 255 bytes";
    if (!*end) return nullptr;
    p = end + 1;
  }
}

static const char* member_name_fault(const char* text) {
  size_t n = strlen(text);
  if (n > LONG_COMPONENT_MAX) return "long member name of over 255 bytes";
  if (strpbrk(text, "\\/")) return "long member name holds a path separator";
  if (strcmp(text, ".") == 0 || strcmp(text, "..") == 0)
    return "long member name is \".\" or \"..\"";
  return nullptr;
}

// The installer's own files (archive/paths.h) are longer than any field:
// only a long text can name one.
static const char KEPT_BY_INSTALLER[] = "long path names a file the installer keeps for itself";

const char* long_text_fault(uint16_t kind, const char* text) {
  if (!kind_takes_long_text(kind)) return "long text in front of a record that holds no name";
  if (strlen(text) > LONG_TEXT_MAX) return "long text of over 1024 bytes";
  // These two kinds hold a bare member name, so they take the stricter check before the one for
  // paths.
  if (kind == REC_FILE || kind == REC_STAMP) {
    if (const char* fault = member_name_fault(text)) return fault;
    return name_kept_by_installer(text) ? KEPT_BY_INSTALLER : nullptr;
  }
  if (kind_names_path(kind)) {
    if (path_leaves_directory(text)) return "long path leaves the installation directory";
    if (const char* fault = components_fault(text)) return fault;
    return name_kept_by_installer(text) ? KEPT_BY_INSTALLER : nullptr;
  }
  // Commands and words are not paths, and their length is their one limit here.
  return nullptr;
}
