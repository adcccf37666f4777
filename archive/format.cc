/*
 * Converts between a record header's raw bytes and the values the program works with. Numbers are
 * put together byte by byte, low byte first, so the host's byte order and alignment don't matter.
 * The record's kind decides how long its name field is and whether time, date and size exist, so
 * encoding and name reading both ask for it first.
 */
#include "archive/format.h"

#include <cstring>

#include "platform/cp437.h"

uint16_t get_u16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

uint32_t get_u32(const uint8_t* p) {
  // Widened before the shift: a top byte of 0x80 or more would not fit a signed int.
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

void put_u16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

uint16_t record_kind(const RecordHeader* h) { return get_u16(h->bytes + KIND_OFFSET); }
uint16_t record_time(const RecordHeader* h) { return get_u16(h->bytes + TIME_OFFSET); }
uint16_t record_date(const RecordHeader* h) { return get_u16(h->bytes + DATE_OFFSET); }
uint32_t record_size(const RecordHeader* h) { return get_u32(h->bytes + SIZE_OFFSET); }

bool kind_has_member_layout(uint16_t kind) { return kind == REC_FILE || kind == REC_STAMP; }

size_t kind_name_field_size(uint16_t kind) {
  return kind_has_member_layout(kind) ? MEMBER_NAME_FIELD_SIZE : NAME_FIELD_SIZE;
}

// False when no zero ends the name within its field. out then still gets the whole field and a
// terminator, so it needs room for one byte more than the field.
bool record_name(const RecordHeader* h, char* out) {
  size_t field = kind_name_field_size(record_kind(h));
  const uint8_t* p = h->bytes + NAME_OFFSET;
  size_t n = 0;
  while (n < field && p[n] != 0) n++;
  memcpy(out, p, n);
  out[n] = 0;
  return n < field;
}

void record_encode(RecordHeader* h, uint16_t kind, const char* name, uint16_t time, uint16_t date,
                   uint32_t size) {
  // Zeroing first ends a shortened name and leaves unused fields zero.
  memset(h->bytes, 0, sizeof h->bytes);
  put_u16(h->bytes + KIND_OFFSET, kind);
  size_t field = kind_name_field_size(kind);
  size_t n = strlen(name);
  if (n > field - 1) n = field - 1;
  memcpy(h->bytes + NAME_OFFSET, name, n);
  if (kind_has_member_layout(kind)) {
    put_u16(h->bytes + TIME_OFFSET, time);
    put_u16(h->bytes + DATE_OFFSET, date);
    put_u32(h->bytes + SIZE_OFFSET, size);
  }
}

uint64_t record_end(uint64_t offset, const RecordHeader* h) {
  uint64_t end = offset + RECORD_HEADER_SIZE;
  // Only REC_FILE has data behind its header; a REC_STAMP's size moves nothing. The sum is 64-bit,
  // so a large size does not wrap.
  return record_kind(h) == REC_FILE ? end + record_size(h) : end;
}

std::string printable_name(const char* name, bool utf8) {
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char* p = (const unsigned char*)name; *p;) {
    uint32_t code_point;
    size_t shown = utf8 ? utf8_shown_character((const char*)p, &code_point) : 0;
    if (shown > 0) {
      out.append((const char*)p, shown);
      p += shown;
    } else if (*p >= 0x20 && *p < 0x7f) {
      out += (char)*p++;
    } else {
      // A byte that is neither shown UTF-8 nor printable ASCII is escaped alone: 0x1b becomes
      // \x1b.
      out += "\\x";
      out += HEX[*p >> 4];
      out += HEX[*p & 15];
      p++;
    }
  }
  return out;
}

std::string shown_name(const char* name) { return printable_name(name, locale_is_utf8()); }

bool kind_names_path(uint16_t kind) {
  return kind == REC_DIR || kind == REC_FILE || kind == REC_STAMP || kind == REC_DELETE ||
         kind == REC_DELTREE;
}

// Splits the bits without checking them: date 0x21 gives 1 January 1980, but date 0 gives month 0
// and day 0, which stamp_valid refuses.
void unpack_stamp(uint16_t date, uint16_t time, LocalTime* s) {
  s->second = (time & 0x1F) * 2;
  s->minute = (time >> 5) & 0x3F;
  s->hour = time >> 11;
  s->day = date & 0x1F;
  s->month = (date >> 5) & 0x0F;
  s->year = 1980 + (date >> 9);
}

static int days_in_month(int year, int month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return days[month - 1];
}

bool stamp_valid(const LocalTime* s) {
  if (s->year < 1980 || s->year > 2107) return false;
  if (s->month < 1 || s->month > 12) return false;
  // The month must be checked before this, as it indexes the table of days.
  if (s->day < 1 || s->day > days_in_month(s->year, s->month)) return false;
  if (s->hour < 0 || s->hour > 23 || s->minute < 0 || s->minute > 59) return false;
  return s->second >= 0 && s->second <= 59;
}

// Seconds are halved, so 59 is stored as 29 and reads back as 58. On false, date and time are left
// untouched.
bool pack_stamp(const LocalTime* s, uint16_t* date, uint16_t* time) {
  if (!stamp_valid(s)) return false;
  *date = (uint16_t)(((s->year - 1980) << 9) | (s->month << 5) | s->day);
  *time = (uint16_t)((s->hour << 11) | (s->minute << 5) | (s->second / 2));
  return true;
}
