/*
 * Writes and checks the headers that carry links: the pieces of a symbolic link's text and the
 * marker in front of a hard-linked member. Pieces reuse the long-text layout, so encoding and
 * checking go through archive/long.h with the kind and the rules changed. link_piece_fault judges
 * one piece at a time, while link_text_split needs the whole text, put together and NUL-ended.
 * hard_marker_fault looks at the bytes of one header and leaves the offset's meaning to its
 * caller.
 */
#include "archive/links.h"

#include <cstring>

#include "archive/paths.h"

std::string link_text(const std::string& name, const std::string& target) {
  return name + "/" + target;
}

size_t link_piece_count(const std::string& name, const std::string& target) {
  return long_piece_count(name.size() + 1 + target.size());
}

void link_piece_encode(RecordHeader* h, const std::string& text, size_t piece) {
  // This clears the header and writes REC_LONG, so the kind must be set after it.
  long_piece_encode(h, text, piece);
  put_u16(h->bytes + KIND_OFFSET, REC_LINK);
}

uint16_t link_piece_remaining(const RecordHeader* h) {
  return get_u16(h->bytes + LINK_REMAINING_OFFSET);
}

const char* link_piece_fault(const RecordHeader* h, size_t expected) {
  // The shortest text: a name of one byte, "/" and a target of one.
  static const PieceRules LINK = {
      3,
      LINK_TEXT_MAX,
      "link: its text is shorter than 3 or longer than 1280 bytes",
      "link: a piece does not go on where the one before it ends",
      "link: a piece holds a NUL, or fewer bytes than its length says",
      "link: the bytes after a piece are not zero",
  };
  return piece_fault(h, expected, &LINK);
}

const char* link_text_split(const char* text, char* name, char* target) {
  const char* slash = strchr(text, '/');
  if (!slash || slash == text) return "link: no name in front of its target";
  size_t n = (size_t)(slash - text);
  // Checked before the copy, which keeps name and its NUL inside the buffer.
  if (n > LONG_COMPONENT_MAX) return "link: a name of over 255 bytes";
  memcpy(name, text, n);
  name[n] = 0;
  // The name ends at the first "/", so a backslash is the one separator left to find.
  if (strchr(name, '\\')) return "link: its name holds a path separator";
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return "link: its name is \".\" or \"..\"";
  if (name_kept_by_installer(name))
    return "link: its name is a file the installer keeps for itself";
  size_t t = strlen(slash + 1);
  if (t == 0) return "link: an empty target";
  if (t > LONG_TEXT_MAX) return "link: a target of over 1024 bytes";
  memcpy(target, slash + 1, t + 1);
  return nullptr;
}

void hard_marker_encode(RecordHeader* h, uint32_t first) {
  // The zeros fill the reserved field and the padding, as hard_marker_fault demands.
  memset(h->bytes, 0, sizeof h->bytes);
  put_u16(h->bytes + KIND_OFFSET, REC_HARDLINK);
  put_u32(h->bytes + HARD_FIRST_OFFSET, first);
}

uint32_t hard_marker_first(const RecordHeader* h) { return get_u32(h->bytes + HARD_FIRST_OFFSET); }

const char* hard_marker_fault(const RecordHeader* h) {
  if (get_u16(h->bytes + RESERVED_OFFSET) != 0)
    return "hard-link marker: reserved field is not zero";
  for (size_t i = HARD_PADDING_OFFSET; i < RECORD_HEADER_SIZE; i++)
    if (h->bytes[i] != 0) return "hard-link marker: the bytes after the offset are not zero";
  return nullptr;
}
