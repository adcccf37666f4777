/*
 * Packs an entry's mode and last-write time into one record header, unpacks them again, and names
 * the first rule a header breaks. Encoding leaves every field without its flag at 0, and the check
 * relies on that: it decodes the header and refuses a value whose flag is clear. Decoding itself
 * judges nothing.
 */
#include "archive/meta.h"

#include <cstring>

static void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

static uint64_t get_u64(const uint8_t* p) {
  return (uint64_t)get_u32(p) | ((uint64_t)get_u32(p + 4) << 32);
}

void meta_marker_encode(RecordHeader* h, const FileMeta* m) {
  // Fields not given, the byte after given and the padding must all be 0, or meta_marker_fault
  // refuses the marker.
  memset(h->bytes, 0, sizeof h->bytes);
  put_u16(h->bytes + KIND_OFFSET, REC_META);
  h->bytes[META_GIVEN_OFFSET] = m->given;
  if (m->given & META_MODE) put_u16(h->bytes + META_MODE_OFFSET, m->mode);
  if (m->given & META_DATE) {
    // A time before 1970 survives the cast: -1 is stored as eight 0xff bytes and decodes to -1
    // again.
    put_u64(h->bytes + META_SECONDS_OFFSET, (uint64_t)m->seconds);
    put_u32(h->bytes + META_NANOSECONDS_OFFSET, m->nanoseconds);
  }
}

FileMeta meta_marker_decode(const RecordHeader* h) {
  FileMeta m;
  m.given = h->bytes[META_GIVEN_OFFSET];
  m.mode = get_u16(h->bytes + META_MODE_OFFSET);
  m.seconds = (int64_t)get_u64(h->bytes + META_SECONDS_OFFSET);
  m.nanoseconds = get_u32(h->bytes + META_NANOSECONDS_OFFSET);
  return m;
}

static bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

const char* meta_marker_fault(const RecordHeader* h) {
  if (get_u16(h->bytes + RESERVED_OFFSET) != 0)
    return "metadata marker: reserved field is not zero";
  FileMeta m = meta_marker_decode(h);
  // Passes given as 1, 2 or 3; 0 and anything with a higher bit, such as 5, is refused.
  if (m.given == 0 || (m.given & ~(META_MODE | META_DATE)))
    return "metadata marker: it gives neither a mode nor a date, or a field it does not know";
  if (h->bytes[META_END_OF_NAME_OFFSET] != 0 ||
      !all_zero(h->bytes + META_PADDING_OFFSET, RECORD_HEADER_SIZE - META_PADDING_OFFSET))
    return "metadata marker: the bytes after its fields are not zero";
  if (m.mode > META_MODE_MAX) return "metadata marker: a mode beyond 07777";
  if (!(m.given & META_MODE) && m.mode) return "metadata marker: a mode it does not give";
  if (m.nanoseconds >= META_NANOSECONDS_LIMIT)
    return "metadata marker: nanoseconds of a second or more";
  if (!(m.given & META_DATE) && (m.seconds || m.nanoseconds))
    return "metadata marker: a date it does not give";
  return nullptr;
}
