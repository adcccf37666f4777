// Members stored once: the copy marker in front of a member whose content
// is byte for byte that of an earlier member, which is then written
// without data.
//
// The marker (REC_SAME) has the name layout and no data:
//   0   2   kind       REC_SAME
//   2   2   reserved   0
//   4   4   offset     the file offset of the earlier member's first
//                      record: its REC_ZSTD marker when it is compressed,
//                      else its REC_FILE record
//   8  18   padding    0
// The record right after it must be a REC_FILE of size 0: the copy's own
// name, date and time. The copy is installed with the earlier member's
// content, read from the archive there (a stored member's data, or its
// frame unpacked). The padding ends the field as a name, so a reader that
// does not know the kind passes over the marker like any record without
// data (and would install the copy empty).
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/archive.h"
#include "archive/fault.h"
#include "archive/format.h"

constexpr size_t COPY_OF_OFFSET = NAME_OFFSET;
constexpr size_t COPY_PADDING_OFFSET = COPY_OF_OFFSET + 4;
static_assert(COPY_PADDING_OFFSET + 18 == RECORD_HEADER_SIZE);

void copy_marker_encode(RecordHeader* h, uint32_t member_at);
// The offset of the first record of the member copied.
uint32_t copy_marker_member(const RecordHeader* h);
// nullptr when h, a REC_SAME header, holds zeros beside its offset; else
// the reason. Whether the offset is an earlier member's is the walk's.
const char* copy_marker_fault(const RecordHeader* h);

// The member whose first record stands at an offset that validation has
// found to be a member's start.
struct CopiedMember {
  RecordHeader file;        // its REC_FILE header
  uint64_t file_at;         // that header's offset
  uint64_t data_at;         // where its data begin
  int64_t unpacked_length;  // the REC_ZSTD marker's length; -1 when stored
  RecordHeader marker;      // that marker, when it is compressed
};
// Reads the records of that member at offset. ARCHIVE_OK, or
// ARCHIVE_UNREADABLE with the handle's fault (which it does not stop).
int read_copied_member(Archive* a, uint64_t offset, CopiedMember* m);
