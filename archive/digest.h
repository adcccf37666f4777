// The digest record: an XXH3-128 digest of every byte in front of it, so
// that a damaged byte anywhere in the image or the records is found before
// anything is installed.
//
// Layout (the name layout, no data):
//   0   2   kind       REC_DIGEST
//   2   2   reserved   0
//   4  16   digest     XXH3-128, canonical form (big-endian), of bytes 0 .. D-1,
//                      D the record's own offset
//  20   6   padding    0
// It stands last, directly in front of the trailer. A reader that does not
// know the kind takes it for a record with no action and no data; the zero
// padding ends the field as a name, so the record keeps every rule of the
// name layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/archive.h"
#include "archive/fault.h"
#include "archive/format.h"
#include "archive/validate.h"

constexpr size_t DIGEST_SIZE = 16;
constexpr size_t DIGEST_OFFSET = NAME_OFFSET;
constexpr size_t DIGEST_PADDING_OFFSET = DIGEST_OFFSET + DIGEST_SIZE;
static_assert(DIGEST_PADDING_OFFSET + 6 == RECORD_HEADER_SIZE);
// Two hexadecimal digits a byte and the NUL.
constexpr size_t DIGEST_HEX_SIZE = 2 * DIGEST_SIZE + 1;

// The reason check_digest gives for a digest that does not match.
extern const char DIGEST_MISMATCH[];

// The digest of count bytes of handle from offset, read through read-only
// views of the file in large windows (the handle's position is not moved).
// ARCHIVE_OK, or ARCHIVE_UNREADABLE with fault, when given, saying where
// reading failed and why.
int digest_range(int handle, uint64_t offset, uint64_t count, uint8_t* digest,
                 ArchiveFault* fault = nullptr);

// A range of the file whose own digest is wanted beside that of a larger
// range holding it (a stored member's data in the package).
struct DigestPart {
  uint64_t offset, count;
  bool taken;  // digest holds the range's digest
  uint8_t digest[DIGEST_SIZE];
};

// digest_range's digest of count bytes of handle from offset, and beside
// it the digest of each of parts, taken on a second thread while the
// first hashes the whole: the bytes are read once from the disk and are
// in memory for both, and the parts cost no time of the whole's where a
// second processor is free (one thread does it all where none is). A part
// that cannot be read is left not taken; only the whole's fault is
// reported, as digest_range reports it.
int digest_range_and_parts(int handle, uint64_t offset, uint64_t count, uint8_t* digest,
                           std::vector<DigestPart>* parts, ArchiveFault* fault);

// count bytes of handle from offset handed to a hash, through read-only
// views of at most view bytes (the handle's position is not moved): no
// copy, and no more address space than a view for a range of any length.
// ARCHIVE_OK, or ARCHIVE_UNREADABLE with the fault where a view failed.
struct MappedHash {
  void (*add)(void* state, const uint8_t* data, size_t count);
  void* state;
  size_t view;
};
int hash_mapped_range(int handle, uint64_t offset, uint64_t count, const MappedHash& hash,
                      ArchiveFault* fault);

// The same digest of bytes as they go by, for a writer that has them in
// hand: begin, add the bytes in any pieces, end.
constexpr size_t DIGEST_STREAM_STATE_SIZE = 640;
struct DigestStream {
  alignas(64) unsigned char state[DIGEST_STREAM_STATE_SIZE];
};
void digest_stream_begin(DigestStream* s);
void digest_stream_add(DigestStream* s, const void* data, size_t count);
void digest_stream_end(DigestStream* s, uint8_t* digest);

void digest_record_encode(RecordHeader* h, const uint8_t* digest);
// nullptr when h, a REC_DIGEST header, is a well-formed digest record at
// its place (last: directly in front of the trailer); else the reason.
const char* digest_record_fault(const RecordHeader* h, bool last);
// Lower-case hexadecimal of the digest field; out holds DIGEST_HEX_SIZE.
void digest_record_hex(const RecordHeader* h, char* out);

// After validate_archive has accepted the file: reads every byte the
// digest covers and compares. ARCHIVE_OK when the archive has no digest
// record or the digest matches; ARCHIVE_DAMAGED when it does not match
// (the fault is DIGEST_MISMATCH, at the record's offset: any byte in front
// of it may be the damaged one); ARCHIVE_UNREADABLE when the file cannot be
// read (the fault says why and where). A failure stops the handle.
int check_digest(Archive* a, const ArchiveInfo* info);
// The same, each of parts digested beside it (digest_range_and_parts).
// Where the archive has no digest record, no part is taken.
int check_digest(Archive* a, const ArchiveInfo* info, std::vector<DigestPart>* parts);
