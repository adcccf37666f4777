#include "archive/license.h"

#include <cstring>

#include "archive/entry.h"
#include "archive/front.h"

constexpr size_t AFTER_OFFSET = RESERVED_OFFSET;
constexpr size_t PIECE_LENGTH = NAME_MAX_LENGTH;  // 21

constexpr char CONTROL[] = "licence: a control character other than a line feed or a tab";
constexpr char NOT_UTF8[] = "licence: not UTF-8 text";

size_t license_piece_count(size_t length) { return (length + PIECE_LENGTH - 1) / PIECE_LENGTH; }

void license_piece_encode(RecordHeader* h, const std::string& text, size_t piece) {
  size_t from = piece * PIECE_LENGTH;
  size_t remaining = text.size() - from;
  size_t n = remaining < PIECE_LENGTH ? remaining : PIECE_LENGTH;
  memset(h->bytes, 0, sizeof h->bytes);
  put_u16(h->bytes + KIND_OFFSET, REC_LICENSE);
  put_u16(h->bytes + AFTER_OFFSET, (uint16_t)(license_piece_count(text.size()) - piece - 1));
  memcpy(h->bytes + NAME_OFFSET, text.data() + from, n);
}

// One byte of the text on top of those before it: the fault, or null.
// *pending and *lead carry a character that is not yet whole. The second
// byte of a character rules out what its first leaves open: the longer
// forms of shorter characters, the surrogates, the code points over
// U+10FFFF and the controls from U+0080 to U+009F.
static const char* text_byte_fault(uint8_t c, unsigned* pending, uint8_t* lead) {
  if (*pending) {
    uint8_t low = 0x80, high = 0xBF;
    if (*lead == 0xC2) low = 0xA0;
    if (*lead == 0xE0) low = 0xA0;
    if (*lead == 0xED) high = 0x9F;
    if (*lead == 0xF0) low = 0x90;
    if (*lead == 0xF4) high = 0x8F;
    if (c < low || c > high) return *lead == 0xC2 && c >= 0x80 && c < 0xA0 ? CONTROL : NOT_UTF8;
    (*pending)--;
    *lead = 0;
    return nullptr;
  }
  *lead = c;
  if (c < 0x80) return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7F ? CONTROL : nullptr;
  if (c >= 0xC2 && c <= 0xDF)
    *pending = 1;
  else if (c >= 0xE0 && c <= 0xEF)
    *pending = 2;
  else if (c >= 0xF0 && c <= 0xF4)
    *pending = 3;
  else
    return NOT_UTF8;
  return nullptr;
}

const char* license_text_fault(const std::string& text, size_t* at) {
  if (at) *at = 0;
  if (text.empty()) return "licence: the text is empty";
  if (text.size() > LICENSE_TEXT_MAX) return "licence: over 256 KiB";
  unsigned pending = 0;
  uint8_t lead = 0;
  // A fault is the character's where it begins.
  for (size_t i = 0; i < text.size(); i++) {
    if (at && !pending) *at = i;
    if (const char* reason = text_byte_fault((uint8_t)text[i], &pending, &lead)) return reason;
  }
  return pending ? NOT_UTF8 : nullptr;
}

// The fault of one piece's own fields, or null; the text it holds goes on
// the walk's.
static const char* piece_fault(LicenseWalk* w, const RecordHeader* h, bool first) {
  size_t after = get_u16(h->bytes + AFTER_OFFSET);
  if (first && after + 1 > license_piece_count(LICENSE_TEXT_MAX)) return "licence: over 256 KiB";
  if (!first && after + 1 != w->after)
    return "licence: a piece does not go on where the one before it ends";
  const uint8_t* p = h->bytes + NAME_OFFSET;
  size_t n = 0;
  while (n < NAME_FIELD_SIZE && p[n] != 0) n++;
  if (n == 0 || n > PIECE_LENGTH || (after != 0 && n != PIECE_LENGTH))
    return "licence: a piece holds a NUL, or fewer bytes than a piece holds";
  for (size_t i = n; i < NAME_FIELD_SIZE; i++)
    if (p[i] != 0) return "licence: the bytes after a piece are not zero";
  for (size_t i = 0; i < n; i++)
    if (const char* reason = text_byte_fault(p[i], &w->pending, &w->lead)) return reason;
  w->length += n;
  if (w->length > LICENSE_TEXT_MAX) return "licence: over 256 KiB";
  if (after == 0 && w->pending) return NOT_UTF8;
  w->after = after;
  return nullptr;
}

const char* license_walk_record(LicenseWalk* w, uint64_t pos, const RecordHeader* h, uint64_t* at) {
  uint16_t kind = record_kind(h);
  *at = w->at;
  if (kind != REC_LICENSE) {
    if (w->open) return "licence cut off by another record";
    // The product's words with their long texts, the default target and
    // the requirements stand in front of it.
    if (!stands_in_front_of(kind, FRONT_LICENSE)) w->past_front = true;
    return nullptr;
  }
  const bool first = !w->open;
  if (first) {
    w->at = pos;
    *at = pos;
    if (w->past_front) return "licence behind a record that acts";
    if (w->read) return "a second licence";
  }
  w->open = true;
  if (const char* reason = piece_fault(w, h, first)) return reason;
  if (w->after == 0) {
    w->open = false;
    w->read = true;
  }
  return nullptr;
}

const char* license_walk_end(const LicenseWalk* w) {
  return w->open ? "licence cut off by the archive trailer" : nullptr;
}

// Validation has found the run whole: each piece holds its bytes up to
// the NUL that ends them, and the last one says that none follows.
static bool take_license_piece(const Entry* e, void* out) {
  const char* piece = (const char*)e->header.bytes + NAME_OFFSET;
  static_cast<std::string*>(out)->append(piece, strnlen(piece, PIECE_LENGTH));
  return get_u16(e->header.bytes + AFTER_OFFSET) != 0;
}

int read_license(Archive* a, std::string* text) {
  text->clear();
  return read_front(a, FRONT_LICENSE, take_license_piece, text);
}
