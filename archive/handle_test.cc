// The archive handle: a fault of the walk is sticky, a fault of one
// entry's data is not.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "archive/entry.h"
#include "archive/validate.h"
#include "platform/file.h"
#include "platform/test_hooks.h"
#include "tests/support.h"

namespace {

// Every read that covers bad_offset fails, as at a bad sector, while the
// seam is set.
uint64_t bad_offset;

int fail_at_bad_offset(int, uint64_t offset, size_t count) {
  return offset <= bad_offset && bad_offset < offset + count ? EIO : 0;
}

TEST(Handle, AWalkThatCannotReadARecordStaysStoppedThoughTheFileReadsAgain) {
  Scratch s;
  Records r;
  put(&r, REC_DIR, ".");
  // The second entry stands beyond the first read of the window: its
  // header is read on its own.
  put(&r, REC_FILE, "BIG.DAT", 0, 0x21, std::string(ARCHIVE_WINDOW_SIZE + 100, 'b'));
  const uint64_t after_at = next_offset(r);
  put(&r, REC_FILE, "AFTER.TXT", 0, 0x21, "after");
  write_installer(s.path("setup"), r);
  int fd = file_open_read(s.path("setup").c_str());
  Archive a;
  ASSERT_EQ(archive_open(&a, fd), ARCHIVE_OK);
  ArchiveInfo info;
  ASSERT_EQ(validate_archive(&a, &info), ARCHIVE_OK) << a.fault.text;

  bad_offset = after_at;
  EntryReader reader;
  entry_reader_begin(&reader, &a, a.start);
  Entry e;
  {
    ScopedTestHooks hooks({.read_fault = fail_at_bad_offset});
    EXPECT_EQ(entry_read(&reader, &e), ARCHIVE_OK);
    EXPECT_EQ(entry_read(&reader, &e), ARCHIVE_OK);
    EXPECT_EQ(entry_read(&reader, &e), ARCHIVE_UNREADABLE);
  }
  const ArchiveFault first = a.fault;
  EXPECT_EQ(first.offset, after_at);
  EXPECT_EQ(first.error, EIO);

  // The file reads again, but nothing is read through the handle: not the
  // record, not a member's data, not a new walk from the start.
  EXPECT_EQ(entry_read(&reader, &e), ARCHIVE_UNREADABLE);
  EXPECT_EQ(archive_view(&a, a.start, RECORD_HEADER_SIZE), nullptr);
  EntryReader again;
  entry_reader_begin(&again, &a, a.start);
  EXPECT_EQ(entry_read(&again, &e), ARCHIVE_UNREADABLE);
  EXPECT_EQ(a.fault.offset, first.offset);
  EXPECT_STREQ(a.fault.text, first.text);
  archive_close(&a);
  file_close(fd);
}

TEST(Handle, AMembersDataThatCannotBeReadFailThatEntryAlone) {
  Scratch s;
  Records r;
  put(&r, REC_DIR, ".");
  const uint64_t member_at = next_offset(r);
  put(&r, REC_FILE, "DATA.BIN", 0, 0x21, "the member's data");
  put_copy(&r, member_at, "COPY.BIN", 0, 0x21);
  put(&r, REC_FILE, "AFTER.TXT", 0, 0x21, "after");
  write_installer(s.path("setup"), r);
  int fd = file_open_read(s.path("setup").c_str());
  Archive a;
  ASSERT_EQ(archive_open(&a, fd), ARCHIVE_OK);
  ArchiveInfo info;
  ASSERT_EQ(validate_archive(&a, &info), ARCHIVE_OK) << a.fault.text;
  EntryReader reader;
  entry_reader_begin(&reader, &a, a.start);
  Entry e;
  ASSERT_EQ(entry_read(&reader, &e), ARCHIVE_OK);
  ASSERT_EQ(entry_read(&reader, &e), ARCHIVE_OK);
  // The copy's lookup of the member it copies is its own read.
  bad_offset = member_at;
  file_set_read_fault(fail_at_bad_offset);
  EXPECT_EQ(entry_read(&reader, &e), ARCHIVE_ENTRY_FAILED);
  file_set_read_fault(nullptr);
  EXPECT_EQ(a.fault.offset, member_at);
  EXPECT_EQ(entry_read(&reader, &e), ARCHIVE_OK);
  EXPECT_STREQ(e.name, "AFTER.TXT");
  EXPECT_EQ(entry_read(&reader, &e), ARCHIVE_END);
  archive_close(&a);
  file_close(fd);
}

}  // namespace
