// The input is a manifest. Every manifest the reader accepts must build an
// archive that validation accepts and that lists back to the same records,
// in the order the manifest names them.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/format.h"
#include "archive/identity.h"
#include "archive/long.h"
#include "archive/validate.h"
#include "archive/writer.h"
#include "fuzz/support.h"
#include "platform/file.h"
#include "tools/mkinstaller/inspect.h"
#include "tools/mkinstaller/manifest.h"

namespace {

// Member data are not the point here: each member gets a few bytes of its
// own, so that sizes differ from record to record.
std::string member_data(size_t index) {
  return std::string(index % 7 * 3, (char)('a' + index % 26));
}

// 2001-02-03 04:05:06: the date of members, and of stamps that name none.
constexpr uint16_t SOME_DATE = (21 << 9) | (2 << 5) | 3;
constexpr uint16_t SOME_TIME = (4 << 11) | (5 << 5) | 3;

struct Listed {
  uint64_t offset;
  RecordHeader header;
};

void remember(void* context, uint64_t offset, const RecordHeader* header) {
  static_cast<std::vector<Listed>*>(context)->push_back(Listed{offset, *header});
}

int build(const std::vector<ManifestLine>& entries) {
  const std::string& image = small_elf_image();
  int out = memory_file("built", image.data(), image.size());
  file_seek_set(out, image.size());
  ArchiveWriter w;
  writer_begin(&w, out, image.size());
  for (size_t i = 0; i < entries.size(); i++) {
    const ManifestLine& e = entries[i];
    std::string data = e.kind == REC_FILE ? member_data(i) : "";
    uint16_t date = e.dated ? e.date : SOME_DATE, time = e.dated ? e.time : SOME_TIME;
    RecordHeader h;
    // A long name's pieces in front of its record, as the packer writes them.
    for (size_t p = 0; e.long_name && p < long_piece_count(e.name.size()); p++) {
      long_piece_encode(&h, e.name, p);
      if (writer_header(&w, &h) < 0) broken("cannot write record %zu: %s", i, strerror(errno));
    }
    if (e.kind == REC_WORD)
      word_record_encode(&h, e.word, e.name.c_str());
    else if (e.kind == REC_RECORD_WORD)
      record_word_encode(&h, e.word, e.name.c_str());
    else
      record_encode(&h, e.kind, stored_name(e).c_str(), time, date, (uint32_t)data.size());
    if (writer_header(&w, &h) < 0 || writer_data(&w, data.data(), data.size()) < 0)
      broken("cannot write record %zu: %s", i, strerror(errno));
  }
  if (writer_finish(&w) < 0) broken("cannot finish the archive: %s", strerror(errno));
  return out;
}

// The record of entry e, with the long text of the pieces in front of it.
void check_record(const ManifestLine& e, size_t index, const Listed& r,
                  const std::string& long_text) {
  char name[NAME_BUFFER_SIZE];
  std::string stored = stored_name(e);
  if (!record_name(&r.header, name) || stored != name)
    broken("line %d: the record holds the name \"%s\", not \"%s\"", e.line, name, stored.c_str());
  if (long_text != (e.long_name ? e.name : ""))
    broken("line %d: the long text is \"%s\", not \"%s\"", e.line, long_text.c_str(),
           e.name.c_str());
  uint16_t kind = record_kind(&r.header);
  if (kind != e.kind) broken("line %d: kind %u listed as kind %u", e.line, e.kind, kind);
  if (kind == REC_FILE && record_size(&r.header) != member_data(index).size())
    broken("line %d: the member lists %u bytes", e.line, record_size(&r.header));
  if (kind == REC_STAMP && e.dated &&
      (record_date(&r.header) != e.date || record_time(&r.header) != e.time))
    broken("line %d: the stamp lists another date", e.line);
  // `list` ends the line with the name as the manifest gave it, shown as
  // shown_name shows it (a tab, the one control byte a manifest line may
  // hold, and bytes from 0x7f escaped; where the locale is UTF-8, its
  // characters as they are).
  std::string line = record_line(r.offset, &r.header);
  std::string shown = shown_name(stored.c_str());
  bool ends_with_name = line.size() >= shown.size() &&
                        line.compare(line.size() - shown.size(), shown.size(), shown) == 0;
  if (has_control_bytes(line) || !ends_with_name)
    broken("line %d: listed as \"%s\"", e.line, line.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<ManifestLine> entries;
  ManifestError error;
  if (!parse_manifest(text, &entries, &error)) {
    if (error.line < 1 || error.reason.empty()) broken("refused without a line and a reason");
    if (has_control_bytes(error.reason)) broken("the reason holds control bytes");
    return 0;
  }
  int handle = build(entries);
  ArchiveInfo info;
  ArchiveFault fault;
  std::vector<Listed> listed;
  if (validate_archive(handle, &info, &fault, remember, &listed) != ARCHIVE_OK)
    broken("an accepted manifest builds an archive that validation refuses at %llu: %s",
           (unsigned long long)fault.offset, fault.text);
  size_t at = 0;
  for (size_t i = 0; i < entries.size(); i++) {
    std::string long_text;
    while (at < listed.size() && record_kind(&listed[at].header) == REC_LONG) {
      char piece[NAME_BUFFER_SIZE];
      record_name(&listed[at++].header, piece);
      long_text += piece;
    }
    if (at == listed.size()) broken("%zu entries list back as %zu records", entries.size(), at);
    check_record(entries[i], i, listed[at++], long_text);
  }
  if (at != listed.size())
    broken("%zu entries list back as %zu records", entries.size(), listed.size());
  file_close(handle);
  return 0;
}
