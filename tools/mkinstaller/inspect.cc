#include "tools/mkinstaller/inspect.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/digest.h"
#include "archive/unpack.h"
#include "archive/validate.h"
#include "platform/file.h"
#include "tools/mkinstaller/dates.h"
#include "tools/mkinstaller/report.h"

namespace {

// The same words as the manifest's directives.
const char* kind_word(uint16_t kind) {
  switch (kind) {
    case REC_DIR:
      return "dir";
    case REC_KEEP_ON:
      return "keep";
    case REC_KEEP_OFF:
      return "endkeep";
    case REC_DELETE:
      return "delete";
    case REC_FILE:
      return "file";
    case REC_EXEC:
      return "exec";
    case REC_STAMP:
      return "stamp";
    case REC_DIGEST:
      return "digest";
    case REC_ZSTD:
      return "zstd";
    default:
      return nullptr;
  }
}

// Names go to the terminal: control characters are shown as "?".
std::string printable(const char* name) {
  std::string s = name;
  for (char& c : s)
    if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
  return s;
}

// The walk's memory for list: a member's line tells its marker's length.
struct Listing {
  bool marked;
  RecordHeader marker;
};

void print_record(void* context, uint64_t offset, const RecordHeader* header) {
  Listing* l = static_cast<Listing*>(context);
  printf("%s\n", record_line(offset, header, l->marked ? &l->marker : nullptr).c_str());
  l->marked = record_kind(header) == REC_ZSTD;
  l->marker = *header;
}

int open_installer(const char* path) {
  int handle = file_open_read(path);
  if (handle < 0) report("%s: cannot open: %s", path, strerror(errno));
  return handle;
}

// The structure, and with every_byte the digest and the compressed members
// as well.
int check(const char* path, ArchiveInfo* info, RecordVisitor visit, void* context,
          bool every_byte) {
  int handle = open_installer(path);
  if (handle < 0) return EXIT_SYSTEM_ERROR;
  int rc = validate_archive(handle, info, visit, context);
  if (rc == 0 && every_byte) rc = check_digest(handle, info);
  const bool mismatch = rc == 1;
  // A damaged member has its offset, like a fault of the structure.
  if (rc == 0 && every_byte && check_compressed_members(handle, info) != 0) rc = -1;
  file_close(handle);
  if (mismatch) {  // a mismatch has no one offset: any byte in front of the record may be it
    report("%s: damaged: %s", path, info->fault);
    return EXIT_BAD_INPUT;
  }
  if (rc != 0) {
    report("%s: damaged at offset %llu: %s", path, (unsigned long long)info->fault_offset,
           info->fault);
    return EXIT_BAD_INPUT;
  }
  return 0;
}

const char* plural(uint64_t n) { return n == 1 ? "" : "s"; }

}  // namespace

std::string record_line(uint64_t offset, const RecordHeader* header, const RecordHeader* marker) {
  uint16_t kind = record_kind(header);
  char kind_text[16], size_text[16] = "", date_text[32] = "";
  const char* word = kind_word(kind);
  if (word)
    snprintf(kind_text, sizeof kind_text, "%s", word);
  else
    snprintf(kind_text, sizeof kind_text, "kind %u", kind);
  if (kind == REC_FILE) snprintf(size_text, sizeof size_text, "%u", record_size(header));
  if (kind_has_member_layout(kind)) {
    LocalTime t;
    unpack_stamp(record_date(header), record_time(header), &t);
    if (stamp_valid(&t))
      snprintf(date_text, sizeof date_text, "%s", format_time(&t).c_str());
    else  // the raw fields, since they hold no date
      snprintf(date_text, sizeof date_text, "invalid %04x %04x", record_date(header),
               record_time(header));
  }
  char name[DIGEST_HEX_SIZE > NAME_BUFFER_SIZE ? DIGEST_HEX_SIZE : NAME_BUFFER_SIZE];
  if (kind == REC_DIGEST)
    digest_record_hex(header, name);
  else if (kind == REC_ZSTD)
    snprintf(name, sizeof name, "unpacked %llu",
             (unsigned long long)marker_unpacked_length(header));
  else
    record_name(header, name);
  std::string shown = printable(name);
  if (kind == REC_FILE && marker) {
    uint64_t unpacked = marker_unpacked_length(marker);
    char text[64];
    snprintf(text, sizeof text, "  unpacked %llu", (unsigned long long)unpacked);
    shown += text;
    if (unpacked > 0) {
      snprintf(text, sizeof text, ", %.1f%%", 100.0 * record_size(header) / (double)unpacked);
      shown += text;
    }
  }
  char line[160];
  snprintf(line, sizeof line, "%10llu  %-7s  %10s  %-19s  %s", (unsigned long long)offset,
           kind_text, size_text, date_text, shown.c_str());
  std::string s = line;
  // The blank columns of a record without a name do not trail the line.
  if (!name[0])
    while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

int list_installer(const char* path) {
  ArchiveInfo info;
  Listing listing = {};
  return check(path, &info, print_record, &listing, false);
}

int verify_installer(const char* path) {
  ArchiveInfo info;
  if (int status = check(path, &info, nullptr, nullptr, true)) return status;
  // Compressed members said only where there are any: the line of a
  // package without stays as it always was.
  char compressed[32] = "", unpacked[48] = "";
  if (info.compressed) {
    snprintf(compressed, sizeof compressed, " (%u compressed)", info.compressed);
    snprintf(unpacked, sizeof unpacked, ", %llu unpacked", (unsigned long long)info.unpacked_bytes);
  }
  printf("%s: %s: %u record%s, %u member%s%s, %llu byte%s of member data%s\n", path,
         info.digest_offset ? "ok, digest matches" : "ok, no digest", info.records,
         plural(info.records), info.members, plural(info.members), compressed,
         (unsigned long long)info.member_bytes, plural(info.member_bytes), unpacked);
  return 0;
}
