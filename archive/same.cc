/*
 * Writes and checks the marker that points a copy to an earlier member, and reads that member's
 * headers so that its content can be found, whether it is stored or compressed.
 */
#include "archive/same.h"

#include <cerrno>
#include <cstring>

#include "archive/unpack.h"
#include "platform/file.h"

void copy_marker_encode(RecordHeader* h, uint32_t member_at) {
  memset(h->bytes, 0, sizeof h->bytes);
  put_u16(h->bytes + KIND_OFFSET, REC_SAME);
  put_u32(h->bytes + COPY_OF_OFFSET, member_at);
}

uint32_t copy_marker_member(const RecordHeader* h) { return get_u32(h->bytes + COPY_OF_OFFSET); }

const char* copy_marker_fault(const RecordHeader* h) {
  if (get_u16(h->bytes + RESERVED_OFFSET) != 0) return "copy marker: reserved field is not zero";
  for (size_t i = COPY_PADDING_OFFSET; i < RECORD_HEADER_SIZE; i++)
    if (h->bytes[i] != 0) return "copy marker: the bytes after the offset are not zero";
  return nullptr;
}

int read_copied_member(Archive* a, uint64_t offset, CopiedMember* m) {
  if (int rc = archive_read(a, offset, m->file.bytes, RECORD_HEADER_SIZE)) return rc;
  m->file_at = offset;
  m->unpacked_length = -1;
  // With headers of 26 bytes, a stored member at 100 has its data at 126; a compressed one has its
  // marker at 100, its file header at 126 and its data at 152.
  if (record_kind(&m->file) == REC_ZSTD) {
    m->marker = m->file;
    m->unpacked_length = (int64_t)marker_unpacked_length(&m->file);
    m->file_at = offset + RECORD_HEADER_SIZE;
    if (int rc = archive_read(a, m->file_at, m->file.bytes, RECORD_HEADER_SIZE)) return rc;
  }
  m->data_at = m->file_at + RECORD_HEADER_SIZE;
  return ARCHIVE_OK;
}
