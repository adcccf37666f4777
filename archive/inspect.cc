#include "archive/inspect.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/validate.h"
#include "platform/file.h"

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

void print_record(void* context, uint64_t offset, const RecordHeader* header) {
  (void)context;
  printf("%s\n", record_line(offset, header).c_str());
}

// Whatever went to standard output comes first, as it was printed first.
void report_fault(const char* program, const char* path, const char* text) {
  fflush(stdout);
  fprintf(stderr, "%s: %s: %s\n", program, path, text);
}

int check(const char* path, const char* program, ArchiveInfo* info, RecordVisitor visit) {
  int handle = file_open_read(path);
  if (handle < 0) {
    char text[160];
    snprintf(text, sizeof text, "cannot open: %s", strerror(errno));
    report_fault(program, path, text);
    return INSPECT_CANNOT_OPEN;
  }
  int rc = validate_archive(handle, info, visit);
  file_close(handle);
  if (rc != 0) {
    char text[240];
    snprintf(text, sizeof text, "damaged at offset %llu: %s",
             (unsigned long long)info->fault_offset, info->fault);
    report_fault(program, path, text);
    return INSPECT_DAMAGED;
  }
  return INSPECT_OK;
}

const char* plural(uint64_t n) { return n == 1 ? "" : "s"; }

}  // namespace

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
    if (stamp_valid(&t))  // the manifest's form of a date
      snprintf(date_text, sizeof date_text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month,
               t.day, t.hour, t.minute, t.second);
    else  // the raw fields, since they hold no date
      snprintf(date_text, sizeof date_text, "invalid %04x %04x", record_date(header),
               record_time(header));
  }
  char name[NAME_BUFFER_SIZE];
  record_name(header, name);
  char line[160];
  snprintf(line, sizeof line, "%10llu  %-7s  %10s  %-19s  %s", (unsigned long long)offset,
           kind_text, size_text, date_text, printable(name).c_str());
  std::string s = line;
  // The blank columns of a record without a name do not trail the line.
  if (!name[0])
    while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

int inspect_list(const char* path, const char* program) {
  ArchiveInfo info;
  return check(path, program, &info, print_record);
}

int inspect_verify(const char* path, const char* program) {
  ArchiveInfo info;
  if (int status = check(path, program, &info, nullptr)) return status;
  printf("%s: ok: %u record%s, %u member%s, %llu byte%s of member data\n", path, info.records,
         plural(info.records), info.members, plural(info.members),
         (unsigned long long)info.member_bytes, plural(info.member_bytes));
  return INSPECT_OK;
}
