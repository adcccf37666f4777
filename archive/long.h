// Long texts: names, paths and commands longer than a record's field.
//
// The text travels in front of the record it belongs to, in a run of
// REC_LONG pieces (name layout, no data), ahead of that record's other
// markers (REC_SAME, REC_ZSTD, REC_CHECKED):
//   0   2   kind       REC_LONG
//   2   2   remaining  the bytes of the text from this piece to its end
//   4  22   piece      the next min(21, remaining) bytes, then NUL; zeros
//                      after it
// The first piece's remaining is the text's length; each piece after it
// holds 21 fewer; the last one is the piece whose remaining is at most 21.
// The record behind the run holds a plain alias in its own field: a
// reader that knows no REC_LONG passes over the pieces as records without
// data, and acts on the alias. Every piece ends its field with a NUL, as
// every record's name does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/format.h"

constexpr size_t LONG_REMAINING_OFFSET = RESERVED_OFFSET;
constexpr size_t LONG_PIECE_LENGTH = NAME_MAX_LENGTH;  // 21
// A path or a command: at most this many bytes; one component of a path:
// at most LONG_COMPONENT_MAX.
constexpr size_t LONG_TEXT_MAX = 1024;
constexpr size_t LONG_COMPONENT_MAX = 255;
// A member's place: the target directory, "\" and the member's name.
constexpr size_t LONG_PATH_BUFFER_SIZE = LONG_TEXT_MAX + 1 + LONG_COMPONENT_MAX + 1;
// Big enough for any text of an entry with its NUL.
constexpr size_t LONG_BUFFER_SIZE = LONG_TEXT_MAX + 1;

// How many pieces a text of length bytes takes.
size_t long_piece_count(size_t length);
// The pieces of text, in order; writes long_piece_count(text.size()).
void long_piece_encode(RecordHeader* h, const std::string& text, size_t piece);
uint16_t long_piece_remaining(const RecordHeader* h);

// The rules of one kind's pieces in this layout (a long text's, or those
// of a kind that travels in the same pieces under a kind of its own): the
// bounds of the whole text's length, and the fault each broken rule
// gives.
struct PieceRules {
  size_t shortest, longest;
  const char* length;  // the first piece's remaining is out of bounds
  const char* order;   // a piece does not go on where the one before it ends
  const char* held;    // a piece holds a NUL, or fewer bytes than its remaining says
  const char* after;   // the bytes after a piece are not zero
};
// The fault of one piece under rules, or null. expected is the remaining
// bytes the pieces before it leave (0 for the first piece of a run).
const char* piece_fault(const RecordHeader* h, size_t expected, const PieceRules* rules);
// The same under a long text's rules.
const char* long_piece_fault(const RecordHeader* h, size_t expected);
// The fault of a whole long text for the record of kind behind it, or
// null: a kind that holds no text, a text that leaves the installation
// directory, an empty component, one that holds "\" in a member's name,
// or one over the limits.
const char* long_text_fault(uint16_t kind, const char* text);
// True for the kinds that a long text may stand in front of.
bool kind_takes_long_text(uint16_t kind);
