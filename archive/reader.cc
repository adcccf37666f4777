#include "archive/reader.h"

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
