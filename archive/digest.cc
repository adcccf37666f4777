#include "archive/digest.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <sodium.h>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/threads.h"

// Header-only: the installer carries the hash in its own image and needs
// no library at run time.
#define XXH_INLINE_ALL
#include <xxhash.h>

const char DIGEST_MISMATCH[] = "the digest does not match";

// The file is read through read-only views of this size: no copy, so the
// check runs at memory speed, and no more address space than this is used
// for a file of any length. The pages of a view count as the installer's
// memory while it is mapped, so it stays small: with 1 MiB the check of a
// 100 MB package takes the same time as with 64 MiB, and the installer's
// peak stays a few MiB instead of growing with the package.
constexpr uint64_t DIGEST_WINDOW = 1u << 20;

int hash_mapped_range(int handle, uint64_t offset, uint64_t count, const MappedHash& hash,
                      ArchiveFault* fault) {
  while (count > 0) {
    size_t want = (size_t)(count < hash.view ? count : hash.view);
    const uint8_t* view;
    if (file_map_read(handle, offset, want, &view) < 0)
      return archive_read_fault(fault, offset, errno);
    hash.add(hash.state, view, want);
    file_unmap(view, want);
    offset += want;
    count -= want;
  }
  return ARCHIVE_OK;
}

static void add_to_digest(void* state, const uint8_t* data, size_t count) {
  XXH3_128bits_update(static_cast<XXH3_state_t*>(state), data, count);
}

int digest_range(int handle, uint64_t offset, uint64_t count, uint8_t* digest,
                 ArchiveFault* fault) {
  ArchiveFault ignored;
  if (!fault) fault = &ignored;
  long long length = file_length(handle);
  if (length < 0) return archive_read_fault(fault, offset, errno);
  // A view past the end of the file cannot be read at all.
  if ((uint64_t)length < offset || (uint64_t)length - offset < count)
    return archive_read_fault(fault, (uint64_t)length > offset ? (uint64_t)length : offset, 0);
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_128bits_reset(&state);
  if (int rc =
          hash_mapped_range(handle, offset, count, {add_to_digest, &state, DIGEST_WINDOW}, fault))
    return rc;
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&state));
  static_assert(sizeof canonical.digest == DIGEST_SIZE);
  memcpy(digest, canonical.digest, DIGEST_SIZE);
  return ARCHIVE_OK;
}

// The work of digest_range_and_parts: task 0 the whole, task i the part
// i - 1, each taken from the shared counter by whichever thread is free.
struct PartsHashing {
  int handle;
  uint64_t offset, count;
  uint8_t* digest;
  ArchiveFault* fault;
  int rc = ARCHIVE_OK;
  std::vector<DigestPart>* parts;
  std::atomic<size_t> next{0};
};

static void hash_whole_and_parts(void* context, unsigned) {
  PartsHashing* h = static_cast<PartsHashing*>(context);
  for (;;) {
    size_t task = h->next.fetch_add(1);
    if (task == 0) {
      h->rc = digest_range(h->handle, h->offset, h->count, h->digest, h->fault);
      continue;
    }
    if (task > h->parts->size()) return;
    DigestPart& p = (*h->parts)[task - 1];
    p.taken = digest_range(h->handle, p.offset, p.count, p.digest) == ARCHIVE_OK;
  }
}

int digest_range_and_parts(int handle, uint64_t offset, uint64_t count, uint8_t* digest,
                           std::vector<DigestPart>* parts, ArchiveFault* fault) {
  ArchiveFault ignored;
  PartsHashing h;
  h.handle = handle;
  h.offset = offset;
  h.count = count;
  h.digest = digest;
  h.fault = fault ? fault : &ignored;
  h.parts = parts;
  // Two threads at most: one pass over the parts keeps pace with the
  // whole's, and each thread maps a view of its own.
  unsigned workers = parts->empty() || processor_count() < 2 ? 1 : 2;
  run_parallel(workers, hash_whole_and_parts, &h);
  return h.rc;
}

static_assert(sizeof(XXH3_state_t) <= DIGEST_STREAM_STATE_SIZE);
static_assert(alignof(XXH3_state_t) <= alignof(DigestStream));

static XXH3_state_t* stream_state(DigestStream* s) {
  return reinterpret_cast<XXH3_state_t*>(s->state);
}

void digest_stream_begin(DigestStream* s) {
  XXH3_state_t* state = new (s->state) XXH3_state_t;
  XXH3_INITSTATE(state);
  XXH3_128bits_reset(state);
}

void digest_stream_add(DigestStream* s, const void* data, size_t count) {
  XXH3_128bits_update(stream_state(s), data, count);
}

void digest_stream_end(DigestStream* s, uint8_t* digest) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(stream_state(s)));
  memcpy(digest, canonical.digest, DIGEST_SIZE);
}

void digest_record_encode(RecordHeader* h, const uint8_t* digest) {
  memset(h->bytes, 0, sizeof h->bytes);
  put_u16(h->bytes + KIND_OFFSET, REC_DIGEST);
  memcpy(h->bytes + DIGEST_OFFSET, digest, DIGEST_SIZE);
}

const char* digest_record_fault(const RecordHeader* h, bool last) {
  // Everything in front of the record is covered; the record's own bytes
  // beside the digest are known, so they are checked by value.
  if (!last) return "digest record stands in front of another record; it must be the last";
  if (get_u16(h->bytes + RESERVED_OFFSET) != 0) return "digest record: reserved field is not zero";
  for (size_t i = DIGEST_PADDING_OFFSET; i < RECORD_HEADER_SIZE; i++)
    if (h->bytes[i] != 0) return "digest record: the six bytes after the digest are not zero";
  return nullptr;
}

void digest_record_hex(const RecordHeader* h, char* out) {
  sodium_bin2hex(out, DIGEST_HEX_SIZE, h->bytes + DIGEST_OFFSET, DIGEST_SIZE);
}

static int compare_digest(Archive* a, const ArchiveInfo* info, std::vector<DigestPart>* parts) {
  RecordHeader h;
  if (archive_read(a, info->digest_offset, h.bytes, RECORD_HEADER_SIZE, "cannot read: ") !=
      ARCHIVE_OK)
    return ARCHIVE_UNREADABLE;
  uint8_t digest[DIGEST_SIZE];
  int rc = parts
               ? digest_range_and_parts(a->handle, 0, info->digest_offset, digest, parts, &a->fault)
               : digest_range(a->handle, 0, info->digest_offset, digest, &a->fault);
  if (rc != ARCHIVE_OK) return archive_fault_within(&a->fault, ARCHIVE_UNREADABLE, "cannot read: ");
  if (memcmp(digest, h.bytes + DIGEST_OFFSET, DIGEST_SIZE) != 0)
    return archive_fault(&a->fault, ARCHIVE_DAMAGED, info->digest_offset, "%s", DIGEST_MISMATCH);
  return ARCHIVE_OK;
}

int check_digest(Archive* a, const ArchiveInfo* info, std::vector<DigestPart>* parts) {
  if (parts)
    for (DigestPart& p : *parts) p.taken = false;
  if (info->digest_offset == 0) return ARCHIVE_OK;
  int rc = compare_digest(a, info, parts);
  return rc == ARCHIVE_OK ? rc : archive_stop(a, rc);
}

int check_digest(Archive* a, const ArchiveInfo* info) { return check_digest(a, info, nullptr); }
