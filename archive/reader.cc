/*
 * Reads an archive in two separate ways: a walk that moves the handle's position, and a window
 * filled by reads at given offsets. The walk starts with locate_archive; after each header that
 * has data, the caller must read exactly those bytes or call skip_member, or the next read_record
 * would take data for a header.
 */
#include "archive/reader.h"

#include <cerrno>

#include "platform/file.h"

void locate_archive(int handle) {
  long long length = file_length(handle);
  file_seek_set(handle, (uint64_t)(length - (long long)TRAILER_SIZE));
  uint8_t trailer[TRAILER_SIZE];
  if (file_read(handle, trailer, sizeof trailer) != (long long)sizeof trailer) return;
  // The trailer is unsigned: an offset of 2^31 or more is an offset, not a
  // backwards seek.
  file_seek_set(handle, get_u32(trailer));
}

bool read_record(int handle, RecordHeader* header) {
  return file_read(handle, header->bytes, RECORD_HEADER_SIZE) == (long long)RECORD_HEADER_SIZE;
}

void skip_member(int handle, const RecordHeader* header) {
  file_seek_cur(handle, (int64_t)record_size(header));
}

void read_ahead_begin(ReadAhead* r, int handle, uint8_t* buffer, size_t capacity) {
  r->handle = handle;
  r->bytes = buffer;
  r->capacity = capacity;
  r->start = 0;
  r->length = 0;
}

const uint8_t* read_ahead(ReadAhead* r, uint64_t offset, size_t count, ArchiveFault* fault) {
  // The first two tests keep the unsigned subtractions from wrapping. With start 100 and length
  // 50, 20 bytes at 130 come from the window; at 131 only 19 are left, so it is read anew.
  if (offset >= r->start && offset - r->start <= r->length &&
      r->length - (offset - r->start) >= count)
    return r->bytes + (offset - r->start);
  r->start = offset;
  // Emptied before the read, so that after a failure no later call takes old bytes for those at
  // the new start.
  r->length = 0;
  long long n = file_read_at(r->handle, r->bytes, r->capacity, offset);
  if (n < 0 && count < r->capacity) n = file_read_at(r->handle, r->bytes, count, offset);
  if (n < 0) {
    archive_read_fault(fault, offset, errno);
    return nullptr;
  }
  r->length = (size_t)n;
  if (r->length < count) {
    archive_read_fault(fault, offset, 0);
    return nullptr;
  }
  return r->bytes;
}
