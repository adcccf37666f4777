// Writing an installer file: the executable image, the records, the trailer.
// Used by the packer and by the tests that build their fixtures.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/digest.h"
#include "archive/format.h"

struct ArchiveWriter {
  int out;
  uint64_t position;        // bytes written to out so far
  uint64_t archive_offset;  // where the first record begins
  DigestStream* digest;     // every byte written goes into it; nullptr: none
};

// out is positioned right after an executable image of image_length bytes.
void writer_begin(ArchiveWriter* w, int out, uint64_t image_length);
// out is empty: writes the image_length bytes of the executable image from
// the current position of image, and keeps the digest of everything
// written in *digest (nullptr: no digest) for writer_digest.
int writer_begin_image(ArchiveWriter* w, int out, int image, uint64_t image_length,
                       DigestStream* digest);
// Each returns 0, or -1 with errno kept.
int writer_header(ArchiveWriter* w, const RecordHeader* header);
int writer_data(ArchiveWriter* w, const void* data, size_t count);
// Member data from the current position of in; -1 with errno EIO when in
// ends before count bytes. The bytes go through a buffer of 1 MiB: the
// digest needs them in hand, and a copy in the kernel is no faster here,
// the data standing at offsets that are no multiple of a page.
int writer_copy(ArchiveWriter* w, int in, uint64_t count);
// The digest record of everything written so far: from the digest kept
// since writer_begin_image, or else read back through in, a handle open
// for reading on the same file.
int writer_digest(ArchiveWriter* w, int in);
// The trailer; -1 with errno EFBIG when the first record lies at 4 GiB or
// beyond, where the trailer cannot reach it.
int writer_finish(ArchiveWriter* w);
