// Members of any size: a member of 4 GiB or more (a REC_FILE's size is
// 32-bit) is carried as parts, each a REC_FILE of its own under the
// scratch name BIG_SCRATCH_NAME behind a REC_BIG marker, and a REC_DELETE
// of that scratch name behind the last part. Its real name travels in
// front of the parts as a run of REC_BIG_NAME pieces, laid out as a long
// text's (archive/long.h) under a kind of their own: an installer that
// knows long texts but not this kind would take them for the name of the
// first part's record.
//
// The marker (REC_BIG) has the name layout and no data:
//   0   2   kind       REC_BIG
//   2   2   reserved   0
//   4   1   0          an empty name for an older reader
//   5   8   length     the whole member's length, 64-bit
//  13   4   part size  the length of every part but the last, which holds the rest
//  17   4   part       the part's number, from 0
//  21   5   padding    0
// Parts are stored, never compressed. A reader that does not know the
// kinds writes each part to the scratch name and then deletes it: it
// leaves the member out and writes nothing wrong.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/format.h"

constexpr size_t BIG_EMPTY_NAME_OFFSET = NAME_OFFSET;
constexpr size_t BIG_LENGTH_OFFSET = BIG_EMPTY_NAME_OFFSET + 1;
constexpr size_t BIG_PART_SIZE_OFFSET = BIG_LENGTH_OFFSET + 8;
constexpr size_t BIG_PART_OFFSET = BIG_PART_SIZE_OFFSET + 4;
constexpr size_t BIG_PADDING_OFFSET = BIG_PART_OFFSET + 4;
static_assert(BIG_PADDING_OFFSET + 5 == RECORD_HEADER_SIZE);

// The name of every part's record, in the target directory: a name the
// packer writes for nothing else (an alias has four hex digits behind its
// '~', and a member of the manifest may not take it).
constexpr const char BIG_SCRATCH_NAME[] = "~BIG~";
// The part size the packer takes for members of 4 GiB or more: the
// largest a REC_FILE's size holds, so that a member takes as few parts
// (and records) as it can. An earlier installer needs room for one part at
// a time beside what it installs.
constexpr uint32_t BIG_PART_SIZE = UINT32_MAX;
// Between two parts' data: the next part's marker and record header.
constexpr uint64_t BIG_PART_GAP = 2 * RECORD_HEADER_SIZE;

struct BigPart {
  uint64_t length;
  uint32_t part_size;
  uint32_t part;
};

void big_marker_encode(RecordHeader* h, const BigPart* p);
BigPart big_marker_decode(const RecordHeader* h);
// nullptr when h, a REC_BIG header, is well formed on its own; else why.
const char* big_marker_fault(const RecordHeader* h);
// The number of parts of a member of length bytes in parts of part_size.
uint64_t big_part_count(uint64_t length, uint32_t part_size);
// The size of part number part.
uint32_t big_part_length(uint64_t length, uint32_t part_size, uint64_t part);
