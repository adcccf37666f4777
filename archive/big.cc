/*
 * Packs a part's marker into a record header and unpacks it, and does the arithmetic that cuts a
 * length into parts. Encoder and decoder go through the same offsets, so they must change
 * together. The fault check decodes the header and holds the result against the part count.
 */
#include "archive/big.h"

#include <cstring>

static void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

static uint64_t get_u64(const uint8_t* p) {
  return (uint64_t)get_u32(p) | ((uint64_t)get_u32(p + 4) << 32);
}

void big_marker_encode(RecordHeader* h, const BigPart* p) {
  memset(h->bytes, 0, sizeof h->bytes);
  put_u16(h->bytes + KIND_OFFSET, REC_BIG);
  put_u64(h->bytes + BIG_LENGTH_OFFSET, p->length);
  put_u32(h->bytes + BIG_PART_SIZE_OFFSET, p->part_size);
  put_u32(h->bytes + BIG_PART_OFFSET, p->part);
}

BigPart big_marker_decode(const RecordHeader* h) {
  return BigPart{get_u64(h->bytes + BIG_LENGTH_OFFSET), get_u32(h->bytes + BIG_PART_SIZE_OFFSET),
                 get_u32(h->bytes + BIG_PART_OFFSET)};
}

const char* big_marker_fault(const RecordHeader* h) {
  if (get_u16(h->bytes + RESERVED_OFFSET) != 0 || h->bytes[BIG_EMPTY_NAME_OFFSET] != 0)
    return "large-member marker: reserved field is not zero";
  for (size_t i = BIG_PADDING_OFFSET; i < RECORD_HEADER_SIZE; i++)
    if (h->bytes[i] != 0) return "large-member marker: the bytes after its fields are not zero";
  BigPart p = big_marker_decode(h);
  // Must come before the count below, which divides by part_size.
  if (p.length == 0 || p.part_size == 0) return "large-member marker: a length or part size of 0";
  if (big_part_count(p.length, p.part_size) > UINT32_MAX)
    return "large-member marker: more parts than a marker can number";
  if (p.part >= big_part_count(p.length, p.part_size))
    return "large-member marker: a part beyond the member's length";
  return nullptr;
}

uint64_t big_part_count(uint64_t length, uint32_t part_size) {
  // The remainder test rounds up without a sum that could overflow: 10 bytes in parts of 4 give 2
  // + 1 = 3.
  return length / part_size + (length % part_size != 0);
}

uint32_t big_part_length(uint64_t length, uint32_t part_size, uint64_t part) {
  // part must be below big_part_count, or the subtraction wraps. For 10 bytes in parts of 4, part
  // 2 has 10 - 8 = 2 left.
  uint64_t left = length - part * part_size;
  return left < part_size ? (uint32_t)left : part_size;
}
