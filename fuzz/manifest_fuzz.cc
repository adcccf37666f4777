// The input is a manifest. Every manifest the reader accepts must build an
// archive that validation accepts and that lists back to the same records,
// in the order the manifest names them.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/format.h"
#include "archive/identity.h"
#include "archive/links.h"
#include "archive/long.h"
#include "archive/validate.h"
#include "archive/writer.h"
#include "fuzz/support.h"
#include "platform/file.h"
#include "tools/mkinstaller/inspect.h"
#include "tools/mkinstaller/manifest.h"
#include "tools/mkinstaller/output.h"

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

// The archive the packer writes for entries, through its own routines:
// each member's records and its few bytes, stored; every other entry as
// output_entry writes it. starts receives where each entry's first record
// stands, and then where the trailer does.
int build(const std::vector<ManifestLine>& entries, std::vector<uint64_t>* starts) {
  const std::string& image = small_elf_image();
  int out = memory_file("built", image.data(), image.size());
  file_seek_set(out, image.size());
  Output o;
  o.path = "built";
  writer_begin(&o.writer, out, image.size());
  for (size_t i = 0; i < entries.size(); i++) {
    ManifestLine e = entries[i];
    if (!e.dated) e.date = SOME_DATE, e.time = SOME_TIME;
    starts->push_back(o.writer.position);
    int status;
    if (e.kind == REC_FILE) {
      std::string data = member_data(i);
      RecordHeader h;
      record_encode(&h, REC_FILE, stored_name(e).c_str(), e.time, e.date, (uint32_t)data.size());
      status = output_long_text(&o, e);
      if (status == 0) status = output_record(&o, &h);
      if (status == 0) status = output_data(&o, data.data(), data.size());
    } else {
      status = output_entry(&o, e);
    }
    if (status != 0) broken("cannot write line %d: %s", e.line, strerror(errno));
  }
  starts->push_back(o.writer.position);
  if (writer_finish(&o.writer) < 0) broken("cannot finish the archive: %s", strerror(errno));
  return out;
}

// The text of a run of pieces of one kind (a link, a requirement, the
// default target or the licence): kind, and the text the packer gave it.
bool piece_run(const ManifestLine& e, uint16_t* kind, std::string* text) {
  *kind = e.kind;
  if (e.kind == REC_LINK)
    *text = link_text(e.name, e.target);
  else if (e.kind == REC_REQUIRE || e.kind == REC_TARGET || e.kind == REC_LICENSE)
    *text = e.name;
  else
    return false;
  return true;
}

// The records of a run of pieces, which must spell its text whole.
void check_pieces(const ManifestLine& e, const Listed* r, size_t count) {
  uint16_t kind;
  std::string text, listed;
  piece_run(e, &kind, &text);
  for (size_t i = 0; i < count; i++) {
    if (record_kind(&r[i].header) == REC_META && i == 0) continue;
    char piece[NAME_BUFFER_SIZE];
    if (record_kind(&r[i].header) != kind || !record_name(&r[i].header, piece))
      broken("line %d: a piece of kind %u lists as kind %u", e.line, kind,
             record_kind(&r[i].header));
    listed += piece;
  }
  if (listed != text)
    broken("line %d: the pieces spell \"%s\", not \"%s\"", e.line, listed.c_str(), text.c_str());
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
  std::vector<uint64_t> starts;
  int handle = build(entries, &starts);
  ArchiveInfo info;
  ArchiveFault fault;
  std::vector<Listed> listed;
  if (validate_archive(handle, &info, &fault, remember, &listed) != ARCHIVE_OK)
    broken("an accepted manifest builds an archive that validation refuses at %llu: %s",
           (unsigned long long)fault.offset, fault.text);
  // Each entry's records are those between its start and the next one's.
  size_t at = 0;
  for (size_t i = 0; i < entries.size(); i++) {
    const ManifestLine& e = entries[i];
    size_t from = at;
    while (at < listed.size() && listed[at].offset < starts[i + 1]) at++;
    if (from == at || listed[from].offset != starts[i])
      broken("line %d: its records do not list where they were written", e.line);
    uint16_t kind;
    std::string text;
    if (piece_run(e, &kind, &text)) {
      check_pieces(e, &listed[from], at - from);
      continue;
    }
    // Markers in front of the pieces of a long text, then those pieces,
    // then the record itself.
    size_t p = from;
    while (p < at && (record_kind(&listed[p].header) == REC_META ||
                      record_kind(&listed[p].header) == REC_HARDLINK))
      p++;
    std::string long_text;
    for (; p < at && record_kind(&listed[p].header) == REC_LONG; p++) {
      char piece[NAME_BUFFER_SIZE];
      record_name(&listed[p].header, piece);
      long_text += piece;
    }
    if (e.checked && (p == at || record_kind(&listed[p++].header) != REC_CHECKED))
      broken("line %d: no marker of a command that must succeed", e.line);
    if (p + 1 != at) broken("line %d: %zu records behind its markers", e.line, at - p);
    check_record(e, i, listed[p], long_text);
  }
  if (at != listed.size())
    broken("%zu entries list back as %zu records", entries.size(), listed.size());
  file_close(handle);
  return 0;
}
