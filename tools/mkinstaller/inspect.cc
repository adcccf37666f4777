#include "tools/mkinstaller/inspect.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/digest.h"
#include "archive/elf.h"
#include "archive/paths.h"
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
    default:
      return nullptr;
  }
}

void print_record(void* context, uint64_t offset, const RecordHeader* header) {
  (void)context;
  printf("%s\n", record_line(offset, header).c_str());
}

// The structure, and with every_byte the digest as well.
int check(const char* path, ArchiveInfo* info, RecordVisitor visit, bool every_byte) {
  int handle;
  int status = open_installer(path, info, visit, &handle);
  if (status != 0) return status;
  if (every_byte) status = check_whole_installer(path, handle, info);
  file_close(handle);
  return status;
}

const char* plural(uint64_t n) { return n == 1 ? "" : "s"; }

// Why a file that fails validation holds no archive at all, or null when
// it does and is damaged: a file with no ELF image at its start, or one
// that ends where its image does (a program, the bare stub), was never an
// installer. Anything behind an image is taken for an archive, so that a
// cut-off or overwritten installer is reported as damaged.
const char* no_archive(int handle, const ArchiveInfo* info) {
  uint64_t image_length;
  if (elf_image_length(handle, &image_length) < 0) return "no executable image at its start";
  if (info->file_length == image_length) return "nothing follows its executable image";
  return nullptr;
}

}  // namespace

int open_installer(const char* path, ArchiveInfo* info, RecordVisitor visit, int* handle) {
  *handle = file_open_read(path);
  if (*handle < 0) {
    report("%s: cannot open: %s", path, strerror(errno));
    return EXIT_SYSTEM_ERROR;
  }
  if (validate_archive(*handle, info, visit) != 0) {
    if (const char* reason = no_archive(*handle, info))
      report("%s: not an installer: %s", path, reason);
    else
      report("%s: damaged at offset %llu: %s", path, (unsigned long long)info->fault_offset,
             info->fault);
    file_close(*handle);
    *handle = -1;
    return EXIT_BAD_INPUT;
  }
  return 0;
}

int check_whole_installer(const char* path, int handle, ArchiveInfo* info) {
  int rc = check_digest(handle, info);
  if (rc == 0) return 0;
  if (rc == 1)  // a mismatch has no one offset: any byte in front of the record may be it
    report("%s: damaged: %s", path, info->fault);
  else
    report("%s: damaged at offset %llu: %s", path, (unsigned long long)info->fault_offset,
           info->fault);
  return EXIT_BAD_INPUT;
}

std::string record_line(uint64_t offset, const RecordHeader* header) {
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
  else
    record_name(header, name);
  char line[160];
  snprintf(line, sizeof line, "%10llu  %-7s  %10s  %-19s  %s", (unsigned long long)offset,
           kind_text, size_text, date_text, printable_name(name).c_str());
  std::string s = line;
  // The blank columns of a record without a name do not trail the line.
  if (!name[0])
    while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

int list_installer(const char* path) {
  ArchiveInfo info;
  return check(path, &info, print_record, false);
}

int verify_installer(const char* path) {
  ArchiveInfo info;
  if (int status = check(path, &info, nullptr, true)) return status;
  printf("%s: %s: %u record%s, %u member%s, %llu byte%s of member data\n",
         printable_name(path).c_str(), info.digest_offset ? "ok, digest matches" : "ok, no digest",
         info.records, plural(info.records), info.members,
         plural(info.members), (unsigned long long)info.member_bytes, plural(info.member_bytes));
  return 0;
}
