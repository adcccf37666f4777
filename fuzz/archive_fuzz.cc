// The input is a whole installer file. Validation must decide on it without
// allocating beyond what the file can hold; when it accepts the file, the
// reader's walk must meet exactly the records validation accepted and end
// at the trailer, and every name must be terminated and stay inside the
// installation directory. `list` formats every record validation visited.
#include <sanitizer/allocator_interface.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "archive/big.h"
#include "archive/entry.h"
#include "archive/format.h"
#include "archive/paths.h"
#include "archive/reader.h"
#include "archive/validate.h"
#include "fuzz/support.h"
#include "platform/file.h"
#include "tools/mkinstaller/inspect.h"

namespace {

struct Visited {
  uint64_t offset;
  RecordHeader header;
};

void remember(void* context, uint64_t offset, const RecordHeader* header) {
  static_cast<std::vector<Visited>*>(context)->push_back(Visited{offset, *header});
}

// Validation's allocations are watched: none may be larger than the file
// (with room for small fixed buffers), since every size it reads from the
// file must be bounded by the file's length before anything is allocated.
constexpr size_t ALLOCATION_SLACK = 65536;
bool watching = false;
size_t watched_file_length = 0;

void watch_allocation(const volatile void* pointer, size_t size) {
  (void)pointer;
  if (watching && size > watched_file_length + ALLOCATION_SLACK) {
    watching = false;  // broken() itself may allocate
    broken("validation allocated %zu bytes for a file of %zu", size, watched_file_length);
  }
}

void watch_free(const volatile void* pointer) { (void)pointer; }

// e_shnum 0 with a section table: the count comes from section 0, and the
// table is allocated before the count is held against the file's length.
bool section_count_in_section_zero(const uint8_t* data, size_t size) {
  if (size < 64 || memcmp(data, "\177ELF", 4) != 0) return false;
  bool wide = data[4] == 2;
  bool has_table =
      wide ? (get_u32(data + 0x28) | get_u32(data + 0x2C)) != 0 : get_u32(data + 0x20) != 0;
  return has_table && get_u16(data + (wide ? 0x3C : 0x30)) == 0;
}

void check_names(const Visited& v) {
  char name[NAME_BUFFER_SIZE];
  uint16_t kind = record_kind(&v.header);
  if (!record_name(&v.header, name))
    broken("record at %llu: accepted with its name not terminated", (unsigned long long)v.offset);
  if (kind_names_path(kind) && name_leaves_directory(name))
    broken("record at %llu: accepted with the path \"%s\" leaving the directory",
           (unsigned long long)v.offset, name);
}

// The walk the installer makes over an accepted file.
void walk(int handle, const ArchiveInfo& info, const std::vector<Visited>& visited) {
  uint64_t trailer_at = info.file_length - TRAILER_SIZE;
  locate_archive(handle);
  uint64_t members = 0, member_bytes = 0;
  // A member in parts is one member of the package, however many member
  // records its parts take: only the record behind its first part marker
  // counts.
  bool later_part = false;
  for (const Visited& v : visited) {
    long long at = file_position(handle);
    if (at != (long long)v.offset)
      broken("the walk reads a header at %lld, validation accepted one at %llu", at,
             (unsigned long long)v.offset);
    RecordHeader h;
    if (!read_record(handle, &h))
      broken("the walk cannot read the header validation accepted at %llu",
             (unsigned long long)v.offset);
    if (memcmp(h.bytes, v.header.bytes, RECORD_HEADER_SIZE) != 0)
      broken("the walk reads another header at %llu than validation", (unsigned long long)v.offset);
    check_names(v);
    if (record_kind(&h) == REC_FILE) {
      skip_member(handle, &h);
      if (!later_part) members++;
      member_bytes += record_size(&h);
    }
    later_part = record_kind(&h) == REC_BIG && big_marker_decode(&h).part != 0;
  }
  long long end = file_position(handle);
  if (end != (long long)trailer_at)
    broken("the walk ends at %lld, the trailer stands at %llu", end,
           (unsigned long long)trailer_at);
  RecordHeader h;
  if (read_record(handle, &h)) broken("a header read past the last record succeeds");
  // The dictionary's member record is no member of the package.
  if (info.dictionary_offset) {
    members--;
    member_bytes -= info.dictionary_size;
  }
  if (info.records != visited.size() || info.members != members ||
      info.member_bytes != member_bytes)
    broken("validation counts %u records, %u members, %llu bytes; the walk met %zu, %llu, %llu",
           info.records, info.members, (unsigned long long)info.member_bytes, visited.size(),
           (unsigned long long)members, (unsigned long long)member_bytes);
}

// The entries the run, the room check and extract read over an accepted
// file: each begins at a record validation accepted, they end at the
// trailer, and together they hold every member but the dictionary's.
void walk_entries(int handle, const ArchiveInfo& info, const std::vector<Visited>& visited) {
  Archive a;
  archive_open(&a, handle);
  a.file_length = info.file_length;
  EntryReader reader;
  entry_reader_begin(&reader, &a, info.archive_offset);
  size_t next = 0;  // the first visited record of the next entry
  uint64_t members = 0;
  for (;;) {
    Entry e;
    int rc = entry_read(&reader, &e);
    if (rc == ARCHIVE_END) break;
    if (rc != ARCHIVE_OK)
      broken("entry at %llu of an accepted file: %s", (unsigned long long)reader.at, a.fault.text);
    if (next >= visited.size() || visited[next].offset != e.offset)
      broken("an entry begins at %llu, where validation accepted no next record",
             (unsigned long long)e.offset);
    while (next < visited.size() && visited[next].offset < e.end) next++;
    if (e.kind == REC_FILE && !e.dictionary) members++;
    if (e.kind == REC_ZSTD || e.kind == REC_SAME || e.kind == REC_ZDICT)
      broken("an entry of marker kind %u at %llu", e.kind, (unsigned long long)e.offset);
  }
  archive_close(&a);
  if (next != visited.size() || members != info.members)
    broken("entries cover %zu of %zu records and %llu of %u members", next, visited.size(),
           (unsigned long long)members, info.members);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
  __sanitizer_install_malloc_and_free_hooks(watch_allocation, watch_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool table_size_known = known_fault("elf-table-size");
  if (table_size_known && section_count_in_section_zero(data, size)) return -1;
  int handle = memory_file("installer", data, size);
  std::vector<Visited> visited;
  visited.reserve(size / RECORD_HEADER_SIZE + 1);
  ArchiveInfo info;
  ArchiveFault fault;
  watched_file_length = size;
  watching = !table_size_known;
  int rc = validate_archive(handle, &info, &fault, remember, &visited);
  watching = false;
  if (file_position(handle) != 0) broken("validation moved the handle's position");

  if (rc == ARCHIVE_OK) {
    if (fault.text[0]) broken("accepted with a fault: %s", fault.text);
    if (info.file_length != size || info.archive_offset != info.image_length)
      broken("accepted: length %llu of %zu, archive at %llu, image ends at %llu",
             (unsigned long long)info.file_length, size, (unsigned long long)info.archive_offset,
             (unsigned long long)info.image_length);
    walk(handle, info, visited);
    walk_entries(handle, info, visited);
  } else {
    if ((rc != ARCHIVE_DAMAGED && rc != ARCHIVE_UNREADABLE) || !fault.text[0] ||
        !memchr(fault.text, 0, sizeof fault.text))
      broken("refused with status %d and no fault text", rc);
    if (fault.offset > size)
      broken("fault at offset %llu of a %zu-byte file: %s", (unsigned long long)fault.offset, size,
             fault.text);
    if (!known_fault("raw-name-in-fault") && has_control_bytes(fault.text))
      broken("fault text holds control bytes: %s", fault.text);
  }
  // What `list` prints for every record it meets.
  for (const Visited& v : visited) {
    std::string line = record_line(v.offset, &v.header);
    if (line.empty() || has_control_bytes(line))
      broken("list line for the record at %llu is empty or holds control bytes",
             (unsigned long long)v.offset);
  }
  file_close(handle);
  return 0;
}
