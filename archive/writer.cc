/*
 * Builds an installer file front to back: a begin call, then records and member data in file
 * order, then the digest record if wanted, and the trailer last. All output passes through
 * writer_data, which keeps position and the running digest in step with the bytes written. Nothing
 * seeks, so the order of calls is the file's layout.
 */
#include "archive/writer.h"

#include <cerrno>

#include "archive/digest.h"
#include "platform/file.h"

void writer_begin(ArchiveWriter* w, int out, uint64_t image_length) {
  w->out = out;
  w->position = image_length;
  w->archive_offset = image_length;
  w->digest = nullptr;
}

int writer_begin_image(ArchiveWriter* w, int out, int image, uint64_t image_length,
                       DigestStream* digest) {
  // Starts at 0, not image_length: writer_copy advances position itself, and the image would count
  // twice.
  writer_begin(w, out, 0);
  w->digest = digest;
  if (digest) digest_stream_begin(digest);
  if (writer_copy(w, image, image_length) < 0) return -1;
  w->archive_offset = image_length;
  return 0;
}

int writer_header(ArchiveWriter* w, const RecordHeader* header) {
  return writer_data(w, header->bytes, RECORD_HEADER_SIZE);
}

int writer_data(ArchiveWriter* w, const void* data, size_t count) {
  if (file_write(w->out, data, count) < 0) return -1;
  if (w->digest) digest_stream_add(w->digest, data, count);
  w->position += count;
  return 0;
}

int writer_copy(ArchiveWriter* w, int in, uint64_t count) {
  static uint8_t buffer[1u << 20];
  while (count > 0) {
    size_t want = (size_t)(count < sizeof buffer ? count : sizeof buffer);
    long long n = file_read(in, buffer, want);
    if (n < 0) return -1;
    if (n == 0) {
      // End of input sets no errno, so one is supplied for the caller.
      errno = EIO;
      return -1;
    }
    if (writer_data(w, buffer, (size_t)n) < 0) return -1;
    count -= (uint64_t)n;
  }
  return 0;
}

int writer_digest(ArchiveWriter* w, int in) {
  uint8_t digest[DIGEST_SIZE];
  ArchiveFault fault;
  // Taken before its own record is written, so it covers bytes 0 to position.
  if (w->digest) {
    digest_stream_end(w->digest, digest);
  } else if (digest_range(in, 0, w->position, digest, &fault) != ARCHIVE_OK) {
    errno = fault.error ? fault.error : EIO;
    return -1;
  }
  RecordHeader h;
  digest_record_encode(&h, digest);
  return writer_header(w, &h);
}

int writer_finish(ArchiveWriter* w) {
  // The trailer's field has 32 bits: 4294967295 still fits, 4294967296 is refused.
  if (w->archive_offset > UINT32_MAX) {
    errno = EFBIG;
    return -1;
  }
  uint8_t trailer[TRAILER_SIZE];
  put_u32(trailer, (uint32_t)w->archive_offset);
  return writer_data(w, trailer, sizeof trailer);
}
