// File metadata: the permission bits and the exact last-write time of the
// directory, member or stamp entry right behind the marker.
//
// The marker (REC_META) has the name layout and no data:
//   0   2   kind         REC_META
//   2   2   reserved     0
//   4   1   given        META_MODE | META_DATE: which fields hold a value
//   5   1   0            ends the field as a name for an older reader
//   6   2   mode         the permission bits, at most 07777
//   8   8   seconds      since 1970-01-01 00:00:00 UTC, signed
//  16   4   nanoseconds  below 1,000,000,000
//  20   6   padding      0
// It stands first in front of its entry, ahead of the entry's long text
// and other markers: a reader that knows long names but not this marker
// takes the first record behind the pieces that is none of its markers for
// the record the text names. A field not given is 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/format.h"

constexpr size_t META_GIVEN_OFFSET = NAME_OFFSET;
constexpr size_t META_END_OF_NAME_OFFSET = META_GIVEN_OFFSET + 1;
constexpr size_t META_MODE_OFFSET = META_END_OF_NAME_OFFSET + 1;
constexpr size_t META_SECONDS_OFFSET = META_MODE_OFFSET + 2;
constexpr size_t META_NANOSECONDS_OFFSET = META_SECONDS_OFFSET + 8;
constexpr size_t META_PADDING_OFFSET = META_NANOSECONDS_OFFSET + 4;
static_assert(META_PADDING_OFFSET + 6 == RECORD_HEADER_SIZE);

constexpr uint8_t META_MODE = 1;
constexpr uint8_t META_DATE = 2;
constexpr unsigned META_MODE_MAX = 07777;
constexpr uint32_t META_NANOSECONDS_LIMIT = 1000000000;

// What a marker says; given 0 where no marker stood.
struct FileMeta {
  uint8_t given;
  uint16_t mode;
  int64_t seconds;
  uint32_t nanoseconds;
};

void meta_marker_encode(RecordHeader* h, const FileMeta* m);
FileMeta meta_marker_decode(const RecordHeader* h);
// nullptr when h, a REC_META header, is well formed; else the reason.
const char* meta_marker_fault(const RecordHeader* h);
