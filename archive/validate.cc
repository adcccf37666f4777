#include "archive/validate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/elf.h"
#include "archive/paths.h"
#include "archive/digest.h"
#include "archive/reader.h"
#include "archive/same.h"
#include "archive/unpack.h"
#include "platform/file.h"

// Headers are read through a window of this size, many to a read.
constexpr size_t VALIDATE_WINDOW = 64u << 10;

static const char MARKER_ALONE[] = "compressed-member marker not followed by a member record";
static const char COPY_ALONE[] = "copy marker not followed by a member record";

// Where a member's first record stands (its REC_ZSTD marker, or its
// REC_FILE), and what it comes to unpacked: what a copy marker may name.
// In file order, so found by halving.
struct MemberStart {
  uint32_t offset;
  uint32_t length;
};

static const MemberStart* member_starting_at(const std::vector<MemberStart>& starts,
                                             uint64_t offset) {
  size_t low = 0, high = starts.size();
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    if (starts[mid].offset < offset)
      low = mid + 1;
    else
      high = mid;
  }
  return low < starts.size() && starts[low].offset == offset ? &starts[low] : nullptr;
}

// A copy marker's own fields, and the member it names: the first record of
// one that stands before it and is no copy itself.
static const char* copy_fault(const RecordHeader* h, const std::vector<MemberStart>& starts,
                              const MemberStart** copied, char* text, size_t size) {
  if (const char* reason = copy_marker_fault(h)) return reason;
  *copied = member_starting_at(starts, copy_marker_member(h));
  if (*copied) return nullptr;
  snprintf(text, size, "copy marker: offset %u is not the start of an earlier member",
           copy_marker_member(h));
  return text;
}
static const char DICTIONARY_ALONE[] =
    "dictionary marker not followed by a member record (or a compressed-member marker and one)";

// Where the walk stands in a dictionary's records: the marker, an optional
// compressed-member marker, the member.
constexpr int DICTIONARY_NONE = 0;
constexpr int DICTIONARY_MARKED = 1;      // the record before was the dictionary marker
constexpr int DICTIONARY_COMPRESSED = 2;  // ... and then a compressed-member marker

static int fault(ArchiveInfo* info, uint64_t offset, const char* text) {
  snprintf(info->fault, sizeof info->fault, "%s", text);
  info->fault_offset = offset;
  return -1;
}

static int read_fault(ArchiveInfo* info, uint64_t offset, const char* reason) {
  char text[120];
  snprintf(text, sizeof text, "cannot read: %s", reason);
  return fault(info, offset, text);
}

// All of count bytes at offset, the handle's position untouched. 0, or -1
// with a fault that tells a failed read from a file that ends too soon.
static int read_at(int handle, ArchiveInfo* info, uint64_t offset, void* buffer, size_t count) {
  long long n = file_read_at(handle, buffer, count, offset);
  if (n < 0) return read_fault(info, offset, strerror(errno));
  if ((size_t)n != count) return read_fault(info, offset, "file shorter than expected");
  return 0;
}

static int walk_records(ReadAhead* window, ArchiveInfo* info, RecordVisitor visit,
                        void* context) {
  uint64_t trailer_at = info->file_length - TRAILER_SIZE;
  uint64_t pos = info->archive_offset;
  char text[sizeof info->fault];
  // A marker speaks for the record right after it, which must be a member.
  bool marked = false;
  uint64_t marker_at = 0, unpacked_length = 0;
  // A copy marker likewise, for a member without data; the members that
  // may be copied, by where they start.
  bool copying = false;
  uint64_t copy_at = 0, copied_length = 0;
  std::vector<MemberStart> starts;
  int dictionary = DICTIONARY_NONE;
  while (pos < trailer_at) {
    if (trailer_at - pos < RECORD_HEADER_SIZE)
      return fault(info, pos, "record header cut off by the archive trailer");
    RecordHeader h;
    const uint8_t* bytes = read_ahead(window, pos, RECORD_HEADER_SIZE);
    if (!bytes)
      return read_fault(info, pos, errno ? strerror(errno) : "file shorter than expected");
    memcpy(h.bytes, bytes, RECORD_HEADER_SIZE);
    uint16_t kind = record_kind(&h);
    if ((dictionary == DICTIONARY_MARKED && kind != REC_FILE && kind != REC_ZSTD) ||
        (dictionary == DICTIONARY_COMPRESSED && kind != REC_FILE))
      return fault(info, info->dictionary_offset, DICTIONARY_ALONE);
    if (marked && kind != REC_FILE) return fault(info, marker_at, MARKER_ALONE);
    if (kind == REC_ZDICT) {
      if (info->dictionary_offset)
        return fault(info, pos, "a second dictionary marker; a package has at most one");
      if (const char* reason = dictionary_marker_fault(&h)) return fault(info, pos, reason);
      info->dictionary_offset = pos;
    }
    if (kind == REC_ZSTD) {
      if (const char* reason = marker_fault(&h)) return fault(info, pos, reason);
    }
    if (copying && kind != REC_FILE) return fault(info, copy_at, COPY_ALONE);
    if (copying && record_size(&h) != 0) {
      snprintf(text, sizeof text, "copy marker: the member after it holds %u bytes of data, not 0",
               record_size(&h));
      return fault(info, pos, text);
    }
    if (kind == REC_SAME) {
      const MemberStart* copied = nullptr;
      if (const char* reason = copy_fault(&h, starts, &copied, text, sizeof text))
        return fault(info, pos, reason);
      copied_length = copied->length;
    }
    if (kind == REC_DIGEST) {
      if (const char* reason = digest_record_fault(&h, pos + RECORD_HEADER_SIZE == trailer_at))
        return fault(info, pos, reason);
      info->digest_offset = pos;
    }
    char name[NAME_BUFFER_SIZE];
    if (!record_name(&h, name)) {
      snprintf(text, sizeof text, "name of a kind %u record not terminated inside its field", kind);
      return fault(info, pos + NAME_OFFSET, text);
    }
    if (kind_names_path(kind) && name_leaves_directory(name)) {
      snprintf(text, sizeof text, "path \"%s\" leaves the installation directory",
               printable_name(name).c_str());
      return fault(info, pos + NAME_OFFSET, text);
    }
    if (kind == REC_FILE) {
      uint32_t size = record_size(&h);
      if (size > trailer_at - (pos + RECORD_HEADER_SIZE)) {
        snprintf(text, sizeof text, "member \"%s\" of %u bytes runs past the archive trailer",
                 printable_name(name).c_str(), size);
        return fault(info, pos, text);
      }
      if (dictionary != DICTIONARY_NONE) {
        info->dictionary_member = pos;
        info->dictionary_size = size;
        info->dictionary_length = marked ? unpacked_length : size;
        info->dictionary_compressed = marked;
        if (info->dictionary_length > DICTIONARY_LENGTH_MAX) {
          snprintf(text, sizeof text,
                   "dictionary \"%s\" of %llu bytes; a dictionary has at most %llu",
                   printable_name(name).c_str(), (unsigned long long)info->dictionary_length,
                   (unsigned long long)DICTIONARY_LENGTH_MAX);
          return fault(info, pos, text);
        }
      } else {
        info->members++;
        info->member_bytes += size;
        info->compressed += marked;
        info->unpacked_bytes += marked ? unpacked_length : copying ? copied_length : size;
        info->copies += copying;
        // A copy is never copied in turn: the copy names the member itself.
        uint64_t start = marked ? marker_at : pos;
        if (!copying && start <= UINT32_MAX)
          starts.push_back(MemberStart{(uint32_t)start, (uint32_t)(marked ? unpacked_length : size)});
      }
    }
    if (kind == REC_ZDICT)
      dictionary = DICTIONARY_MARKED;
    else if (kind == REC_ZSTD && dictionary == DICTIONARY_MARKED)
      dictionary = DICTIONARY_COMPRESSED;
    else
      dictionary = DICTIONARY_NONE;
    marked = kind == REC_ZSTD;
    copying = kind == REC_SAME;
    if (copying) copy_at = pos;
    if (marked) {
      marker_at = pos;
      unpacked_length = marker_unpacked_length(&h);
    }
    info->records++;
    if (visit) visit(context, pos, &h);
    pos = record_end(pos, &h);
  }
  if (dictionary != DICTIONARY_NONE) return fault(info, info->dictionary_offset, DICTIONARY_ALONE);
  if (marked) return fault(info, marker_at, MARKER_ALONE);
  if (copying) return fault(info, copy_at, COPY_ALONE);
  return 0;
}

int validate_archive(int handle, ArchiveInfo* info, RecordVisitor visit, void* context) {
  memset(info, 0, sizeof *info);
  long long length = file_length(handle);
  if (length < 0) return read_fault(info, 0, strerror(errno));
  info->file_length = (uint64_t)length;
  if (info->file_length < TRAILER_SIZE)
    return fault(info, 0, "file too short to hold an archive trailer");
  uint64_t trailer_at = info->file_length - TRAILER_SIZE;
  uint8_t trailer[TRAILER_SIZE];
  if (read_at(handle, info, trailer_at, trailer, TRAILER_SIZE) < 0) return -1;
  if (elf_image_length(handle, &info->image_length) < 0)
    return fault(info, 0, "no executable image at the start of the file");
  info->archive_offset = get_u32(trailer);
  char text[120];
  if (info->image_length > trailer_at)
    return fault(info, trailer_at, "no archive behind the executable image");
  if (info->archive_offset > trailer_at) {
    snprintf(text, sizeof text, "archive trailer points beyond the end of the file (to %llu)",
             (unsigned long long)info->archive_offset);
    return fault(info, trailer_at, text);
  }
  if (info->archive_offset != info->image_length) {
    snprintf(text, sizeof text, "archive trailer holds %llu, but the executable image ends at %llu",
             (unsigned long long)info->archive_offset, (unsigned long long)info->image_length);
    return fault(info, trailer_at, text);
  }
  uint8_t* buffer = static_cast<uint8_t*>(malloc(VALIDATE_WINDOW));
  if (!buffer) return fault(info, info->archive_offset, strerror(ENOMEM));
  ReadAhead window;
  read_ahead_begin(&window, handle, buffer, VALIDATE_WINDOW);
  int rc = walk_records(&window, info, visit, context);
  free(buffer);
  return rc;
}
