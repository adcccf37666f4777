#include "archive/writer.h"

#include <cerrno>

#include "archive/digest.h"
#include "platform/file.h"

void writer_begin(ArchiveWriter* w, int out, uint64_t image_length) {
  w->out = out;
  w->position = image_length;
  w->archive_offset = image_length;
}

int writer_header(ArchiveWriter* w, const RecordHeader* header) {
  return writer_data(w, header->bytes, RECORD_HEADER_SIZE);
}

int writer_data(ArchiveWriter* w, const void* data, size_t count) {
  if (file_write(w->out, data, count) < 0) return -1;
  w->position += count;
  return 0;
}

int writer_copy(ArchiveWriter* w, int in, uint64_t count) {
  long long n = file_copy(in, w->out, count);
  if (n < 0) return -1;
  w->position += (uint64_t)n;
  if ((uint64_t)n != count) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int writer_digest(ArchiveWriter* w, int in) {
  uint8_t digest[DIGEST_SIZE];
  if (digest_range(in, 0, w->position, digest) < 0) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  RecordHeader h;
  digest_record_encode(&h, digest);
  return writer_header(w, &h);
}

int writer_finish(ArchiveWriter* w) {
  if (w->archive_offset > UINT32_MAX) {
    errno = EFBIG;
    return -1;
  }
  uint8_t trailer[TRAILER_SIZE];
  put_u32(trailer, (uint32_t)w->archive_offset);
  return writer_data(w, trailer, sizeof trailer);
}
