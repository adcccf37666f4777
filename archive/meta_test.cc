// The metadata marker in strict mode: where it may stand, and each way its
// fields can be damaged, refused at the marker's own offset; and the
// entries it speaks for, which carry what it gives.
#include <string>

#include <gtest/gtest.h>

#include "archive/entry.h"
#include "archive/meta.h"
#include "archive/validate.h"
#include "platform/file.h"
#include "tests/support.h"

namespace {

// Where the records begin in the files write_installer makes.
uint64_t image_length() { return read_file(stub_path()).size(); }

const FileMeta GIVEN = {META_MODE | META_DATE, 0640, -86399, 5};

void put_meta(Records* r, const FileMeta& m = GIVEN) {
  RecordHeader h;
  meta_marker_encode(&h, &m);
  put_header(r, h);
}

// A marker of GIVEN with the byte at offset set to value.
void put_meta_with(Records* r, size_t offset, uint8_t value) {
  RecordHeader h;
  meta_marker_encode(&h, &GIVEN);
  h.bytes[offset] = value;
  put_header(r, h);
}

void put_meta_of(Records* r, uint8_t given, unsigned mode, int64_t seconds, uint32_t ns) {
  put_meta(r, FileMeta{given, (uint16_t)mode, seconds, ns});
}

// The fault strict mode finds in "dir ." followed by what build puts, or
// "" when it finds none; *offset where it stands, from the first record.
std::string strict_fault(void (*build)(Records*), int64_t* offset) {
  Records r;
  put(&r, REC_DIR, ".");
  build(&r);
  Scratch s;
  write_installer(s.path("setup"), r);
  int fd = file_open_read(s.path("setup").c_str());
  ArchiveInfo info;
  ArchiveFault fault{};
  int rc = validate_archive(fd, &info, &fault);
  file_close(fd);
  *offset = (int64_t)fault.offset - (int64_t)image_length();
  return rc == ARCHIVE_OK ? "" : fault.text;
}

struct Case {
  const char* what;
  void (*build)(Records*);
  const char* fault;  // "" where the package is well formed
};

// The marker stands at offset 26, right behind "dir .".
const Case CASES[] = {
    // Where it may stand: first in front of a directory, member or stamp,
    // ahead of the entry's long text and other markers.
    {"in front of a directory", [](Records* r) { put_meta(r), put(r, REC_DIR, "D"); }, ""},
    {"in front of a stamp", [](Records* r) { put_meta(r), put(r, REC_STAMP, "S"); }, ""},
    {"ahead of a long name and a compressed member",
     [](Records* r) {
       put_meta(r);
       put_long(r, "a-member-with-a-long-name.txt");
       put_compressed(r, "A~1234.TXT", 0, 0, "data");
     },
     ""},
    {"giving a date alone, before 1970",
     [](Records* r) { put_meta_of(r, META_DATE, 0, -1, 999999999), put(r, REC_FILE, "F"); }, ""},
    // Not followed by what it speaks for.
    {"in front of a command", [](Records* r) { put_meta(r), put(r, REC_EXEC, "true"); },
     "metadata marker not followed by a directory, member or stamp record"},
    {"in front of a delete", [](Records* r) { put_meta(r), put(r, REC_DELETE, "OLD"); },
     "metadata marker not followed by a directory, member or stamp record"},
    {"behind a long name, in front of a long command",
     [](Records* r) {
       put_meta(r);
       put_long(r, "echo a command longer than its field");
       put(r, REC_EXEC, "exit 0");
     },
     "metadata marker not followed by a directory, member or stamp record"},
    {"in front of the dictionary",
     [](Records* r) { put_meta(r), put(r, REC_ZDICT), put(r, REC_FILE, "D", 0, 0, "dict"); },
     "metadata marker not followed by a directory, member or stamp record"},
    {"last", [](Records* r) { put_meta(r); },
     "metadata marker not followed by a directory, member or stamp record"},
    {"a second one in front of one record",
     [](Records* r) { put_meta(r), put_meta(r), put(r, REC_FILE, "F"); },
     "metadata marker: a second one in front of one record"},
    // Damaged fields.
    {"a reserved byte set",
     [](Records* r) { put_meta_with(r, RESERVED_OFFSET, 1), put(r, REC_FILE, "F"); },
     "metadata marker: reserved field is not zero"},
    {"given nothing", [](Records* r) { put_meta_of(r, 0, 0, 0, 0), put(r, REC_FILE, "F"); },
     "it gives neither a mode nor a date, or a field it does not know"},
    {"given a field it does not know",
     [](Records* r) { put_meta_of(r, META_MODE | 4, 0644, 0, 0), put(r, REC_FILE, "F"); },
     "it gives neither a mode nor a date, or a field it does not know"},
    {"no NUL after given",
     [](Records* r) { put_meta_with(r, META_END_OF_NAME_OFFSET, 'x'), put(r, REC_FILE, "F"); },
     "metadata marker: the bytes after its fields are not zero"},
    {"padding set",
     [](Records* r) { put_meta_with(r, RECORD_HEADER_SIZE - 1, 1), put(r, REC_FILE, "F"); },
     "metadata marker: the bytes after its fields are not zero"},
    {"a mode beyond 07777",
     [](Records* r) { put_meta_of(r, META_MODE, 010000, 0, 0), put(r, REC_FILE, "F"); },
     "metadata marker: a mode beyond 07777"},
    {"a mode not given",
     [](Records* r) { put_meta_with(r, META_GIVEN_OFFSET, META_DATE), put(r, REC_FILE, "F"); },
     "metadata marker: a mode it does not give"},
    {"a whole second of nanoseconds",
     [](Records* r) { put_meta_of(r, META_DATE, 0, 0, 1000000000), put(r, REC_FILE, "F"); },
     "metadata marker: nanoseconds of a second or more"},
    {"a date not given",
     [](Records* r) { put_meta_with(r, META_GIVEN_OFFSET, META_MODE), put(r, REC_FILE, "F"); },
     "metadata marker: a date it does not give"},
};

TEST(MetaMarker, StrictModeRefusesEachMisplacedOrDamagedMarkerAtItsOffset) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.what);
    int64_t offset = 0;
    std::string fault = strict_fault(c.build, &offset);
    if (!*c.fault) {
      EXPECT_EQ(fault, "");
      continue;
    }
    EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    EXPECT_EQ(offset, (int64_t)RECORD_HEADER_SIZE);
  }
}

// The entry behind the marker carries what it gives, its long name and its
// compressed data as without it.
TEST(MetaMarker, TheEntryBehindItCarriesWhatItGives) {
  Records r;
  put(&r, REC_DIR, ".");
  put_meta(&r);
  put_long(&r, "a-member-with-a-long-name.txt");
  put_compressed(&r, "A~1234.TXT", 0, 0, "data");
  put(&r, REC_FILE, "PLAIN");
  Scratch s;
  write_installer(s.path("setup"), r);
  int fd = file_open_read(s.path("setup").c_str());
  Archive a;
  archive_open(&a, fd);
  a.file_length = (uint64_t)file_length(fd);
  EntryReader reader;
  entry_reader_begin(&reader, &a, image_length());
  Entry e;
  ASSERT_EQ(entry_read(&reader, &e), ARCHIVE_OK);
  EXPECT_EQ(e.meta.given, 0);
  ASSERT_EQ(entry_read(&reader, &e), ARCHIVE_OK);
  EXPECT_STREQ(e.name, "a-member-with-a-long-name.txt");
  EXPECT_TRUE(e.compressed);
  EXPECT_EQ(e.length, 4u);
  EXPECT_EQ(e.offset, image_length() + RECORD_HEADER_SIZE);
  EXPECT_EQ(e.meta.given, META_MODE | META_DATE);
  EXPECT_EQ(e.meta.mode, 0640);
  EXPECT_EQ(e.meta.seconds, -86399);
  EXPECT_EQ(e.meta.nanoseconds, 5u);
  ASSERT_EQ(entry_read(&reader, &e), ARCHIVE_OK);
  EXPECT_EQ(e.meta.given, 0) << "a marker speaks for one entry alone";
  archive_close(&a);
  file_close(fd);
}

}  // namespace
