// Symbolic links and hard links.
//
// A symbolic link is a record kind of its own, REC_LINK, in a run of
// pieces (name layout, no data) that carries one text: the link's name in
// the target directory, "/", and the link's target as written (relative or
// absolute, dangling or not). The name holds no "/", so the first "/" ends
// it; the target may hold any byte but NUL. Each piece:
//   0   2   kind       REC_LINK
//   2   2   remaining  the bytes of the text from this piece to its end
//   4  22   piece      the next min(21, remaining) bytes, then NUL; zeros
//                      after it
// as a long text's pieces (archive/long.h), but a run of its own kind with
// no record behind it: a reader that knows no REC_LINK passes over every
// piece as a record without data (every piece ends its field with a NUL),
// and so leaves the link out. A long text in front of an unknown kind is a
// damaged package to an earlier validator, which is why the name does not
// travel as one.
//
// A hard link: the second (and each further) name of one file is a member
// like any other (its data stored again, or a copy marker under
// --compress), behind a hard-link marker that names the first name's
// marker. The first name carries a marker too, whose offset is 0, so that
// the installer remembers where it put the members that others link to
// and nothing else:
//   0   2   kind       REC_HARDLINK
//   2   2   reserved   0
//   4   4   first      0: this member is a first name; else the offset of
//                      the first name's hard-link marker, earlier in the file
//   8  18   padding    0
// The marker stands in front of the member, behind its metadata marker
// (REC_META, which stands first) and ahead of its long-text pieces and its
// other markers (an earlier validator takes the first
// record behind the pieces that is none of its own markers for the record
// they name), and an earlier reader installs the member as it always did:
// a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/format.h"
#include "archive/long.h"

constexpr size_t LINK_REMAINING_OFFSET = RESERVED_OFFSET;
// The name, "/", and a target of at most LONG_TEXT_MAX bytes.
constexpr size_t LINK_TEXT_MAX = LONG_COMPONENT_MAX + 1 + LONG_TEXT_MAX;
constexpr size_t LINK_BUFFER_SIZE = LINK_TEXT_MAX + 1;
constexpr size_t LINK_PIECES_MAX = (LINK_TEXT_MAX + LONG_PIECE_LENGTH - 1) / LONG_PIECE_LENGTH;

// The text of a link's pieces.
std::string link_text(const std::string& name, const std::string& target);
size_t link_piece_count(const std::string& name, const std::string& target);
// The pieces of text (link_text), in order.
void link_piece_encode(RecordHeader* h, const std::string& text, size_t piece);
uint16_t link_piece_remaining(const RecordHeader* h);
// The fault of one piece, or null; expected as for long_piece_fault.
const char* link_piece_fault(const RecordHeader* h, size_t expected);
// Splits a whole text into its name and target (each buffer at least
// LINK_BUFFER_SIZE): the fault, or null. The name must be a member's name
// (no separator, not "." or "..", none of the installer's own files), the
// target neither empty nor over LONG_TEXT_MAX bytes.
const char* link_text_split(const char* text, char* name, char* target);

constexpr size_t HARD_FIRST_OFFSET = NAME_OFFSET;
constexpr size_t HARD_PADDING_OFFSET = HARD_FIRST_OFFSET + 4;
static_assert(HARD_PADDING_OFFSET + 18 == RECORD_HEADER_SIZE);

void hard_marker_encode(RecordHeader* h, uint32_t first);
uint32_t hard_marker_first(const RecordHeader* h);
// nullptr when h, a REC_HARDLINK header, holds zeros beside its offset.
const char* hard_marker_fault(const RecordHeader* h);
