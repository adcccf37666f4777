// The entry reader: an entry's records, each at its own offset, and strict
// mode's walk, which is validation's.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/entry.h"
#include "archive/validate.h"
#include "platform/file.h"
#include "tests/support.h"

namespace {

struct Walked {
  int rc;
  std::vector<Entry> entries;  // the last one the entry that failed, if one did
};

Walked walk(const std::string& path, bool strict) {
  Walked w{};
  int fd = file_open_read(path.c_str());
  Archive a;
  archive_open(&a, fd);
  ArchiveInfo info;
  EntryReader reader;
  StrictWalk s;
  if (strict) {
    EXPECT_EQ(validate_frame_of(&a, &info), ARCHIVE_OK);
    entry_reader_strict(&reader, &a, &s, &info);
  } else {
    EXPECT_EQ(validate_archive(&a, &info), ARCHIVE_OK) << a.fault.text;
    entry_reader_begin(&reader, &a, a.start);
  }
  for (;;) {
    Entry e;
    w.rc = entry_read(&reader, &e);
    if (w.rc == ARCHIVE_END) break;
    w.entries.push_back(e);
    if (w.rc != ARCHIVE_OK) break;
  }
  archive_close(&a);
  file_close(fd);
  return w;
}

TEST(Entry, CarriesEachOfItsRecordsAtItsOwnOffsetInEitherMode) {
  Scratch s;
  Records r;
  put(&r, REC_DIR, ".");
  const uint64_t command_at = next_offset(r);
  const std::string command(30, 'c');  // two pieces
  put_long(&r, command);
  put(&r, REC_CHECKED);
  put(&r, REC_EXEC, "C~1");
  const uint64_t member_at = next_offset(r);
  put_compressed(&r, "PACKED.TXT", 0, 0x21, lines_of_text(1000));
  write_installer(s.path("setup"), r);
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    Walked w = walk(s.path("setup"), strict);
    ASSERT_EQ(w.rc, ARCHIVE_END);
    ASSERT_EQ(w.entries.size(), 3u);
    const Entry& exec = w.entries[1];
    EXPECT_EQ(exec.kind, REC_EXEC);
    EXPECT_EQ(exec.name, command);
    EXPECT_TRUE(exec.checked);
    ASSERT_EQ(exec.records, 4u);
    const uint16_t kinds[] = {REC_LONG, REC_LONG, REC_CHECKED, REC_EXEC};
    for (unsigned i = 0; i < exec.records; i++) {
      EXPECT_EQ(exec.record[i].offset, command_at + i * RECORD_HEADER_SIZE);
      EXPECT_EQ(record_kind(&exec.record[i].header), kinds[i]);
    }
    const Entry& member = w.entries[2];
    ASSERT_EQ(member.records, 2u);
    EXPECT_EQ(member.record[0].offset, member_at);
    EXPECT_EQ(record_kind(&member.record[0].header), REC_ZSTD);
    EXPECT_EQ(member.record[1].offset, member.record_at);
    EXPECT_EQ(member.length, 1000u);
  }
}

// Validation stops at the marker left without its record, and the entry
// that failed still holds what was read of it and accepted: what a
// listing shows in front of the fault.
TEST(Entry, StrictModeKeepsTheRecordsAcceptedInFrontOfTheFault) {
  Scratch s;
  Records r;
  put(&r, REC_DIR, ".");
  const uint64_t marker_at = next_offset(r);
  put(&r, REC_CHECKED);
  put(&r, REC_DIR, "NOT.CMD");
  write_installer(s.path("setup"), r);
  Walked w = walk(s.path("setup"), true);
  EXPECT_EQ(w.rc, ARCHIVE_DAMAGED);
  ASSERT_EQ(w.entries.size(), 2u);
  ASSERT_EQ(w.entries[1].records, 1u);
  EXPECT_EQ(w.entries[1].record[0].offset, marker_at);
  ArchiveInfo info;
  ArchiveFault fault;
  int fd = file_open_read(s.path("setup").c_str());
  EXPECT_EQ(validate_archive(fd, &info, &fault), ARCHIVE_DAMAGED);
  file_close(fd);
  EXPECT_EQ(fault.offset, marker_at);
  EXPECT_STREQ(fault.text, "checked-command marker not followed by a command record");
}

}  // namespace
