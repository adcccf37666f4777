// Read faults of the installer's own file, injected through the platform's
// read fault hook, in the middle of a member whose data hold a command
// header and a delete header: at a step boundary of a large member, or
// inside a small one that is read together with the headers around it.
// Whatever becomes of the member, its data are never read as records, and
// the walk goes on at the next record; where the next header cannot be
// read, the walk stops. The
// same hook also stands for someone writing a keep-section file while its
// member is being copied.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "install/member.h"
#include "install/run.h"
#include "platform/file.h"
#include "platform/test_hooks.h"
#include "screen/screen.h"
#include "tests/support.h"

namespace {

// A bad spot of the installer file: the reads that cover it fail once the
// first `pass` of them have gone through (validation reads headers too):
// `fails` of them, or every one when it is -1 (a bad sector; 1 is a
// network file system's hiccup).
struct BadSpot {
  PathStat file;
  uint64_t at;
  int pass, fails;
  int seen;
} bad;

int fail_at_bad_spot(int handle, uint64_t offset, size_t count) {
  PathStat info;
  if (file_stat(handle, &info) != 0 || !same_file(info, bad.file)) return 0;
  if (bad.at < offset || bad.at >= offset + count) return 0;
  int n = bad.seen++;
  if (n < bad.pass || (bad.fails >= 0 && n >= bad.pass + bad.fails)) return 0;
  return EIO;
}

constexpr uint32_t MEMBER_SIZE = 3 * MEMBER_STEP;
// Far smaller than the window the walk reads ahead.
constexpr uint32_t SMALL_SIZE = 2000;
constexpr uint32_t SMALL_RECORDS_AT = 1000;

// Records that the walk must never see: at the start of the member's
// second step, or in the middle of a small member.
std::string member_data(uint32_t size = MEMBER_SIZE) {
  std::string data = pattern(size);
  const size_t at = size == MEMBER_SIZE ? MEMBER_STEP : SMALL_RECORDS_AT;
  RecordHeader h;
  record_encode(&h, REC_EXEC, "touch RAN");
  data.replace(at, RECORD_HEADER_SIZE, (const char*)h.bytes, RECORD_HEADER_SIZE);
  record_encode(&h, REC_DELETE, "VICTIM");
  data.replace(at + RECORD_HEADER_SIZE, RECORD_HEADER_SIZE, (const char*)h.bytes,
               RECORD_HEADER_SIZE);
  return data;
}

// Where a member goes: over an old file, where nothing was, or into a
// keep section where nothing was.
constexpr int OLD = 0, NEW = 1, KEEP = 2;

TEST(ReadFault, MemberDataAreNeverReadAsRecordsAndTheWalkGoesOnAtTheNextRecord) {
  const uint64_t image = read_file(stub_path()).size();
  // Behind the REC_DIR header and the member's own.
  const uint64_t data_at = image + 2 * RECORD_HEADER_SIZE;
  struct Case {
    const char* what;
    uint32_t size;  // of the member
    int place;      // where it goes
    uint64_t at;    // the bad spot, from the start of the member's data
    int pass, fails;
    bool installed;  // the member is whole afterwards
    bool after;      // the record behind it was carried out
    const char* reason;
  } cases[] = {
      {"first byte", MEMBER_SIZE, OLD, 0, 0, -1, false, true, "DATA.BIN: Input/output error"},
      {"inside the first step", MEMBER_SIZE, OLD, 100, 0, -1, false, true,
       "DATA.BIN: Input/output error"},
      {"last byte of the first step", MEMBER_SIZE, OLD, MEMBER_STEP - 1, 0, -1, false, true,
       "DATA.BIN: Input/output error"},
      {"the command header in the data", MEMBER_SIZE, OLD, MEMBER_STEP, 0, -1, false, true,
       "DATA.BIN: Input/output error"},
      {"one failed read at the command header", MEMBER_SIZE, OLD, MEMBER_STEP, 0, 1, false, true,
       "DATA.BIN: Input/output error"},
      {"the delete header in the data", MEMBER_SIZE, OLD, MEMBER_STEP + RECORD_HEADER_SIZE + 5, 0,
       -1, false, true, "DATA.BIN: Input/output error"},
      {"last byte of the member", MEMBER_SIZE, OLD, MEMBER_SIZE - 1, 0, -1, false, true,
       "DATA.BIN: Input/output error"},
      {"a new keep-section member", MEMBER_SIZE, KEEP, MEMBER_STEP, 0, -1, false, true,
       "DATA.BIN: Input/output error"},
      {"a member where nothing was, written at its path", MEMBER_SIZE, NEW, MEMBER_STEP, 0, -1,
       false, true, "DATA.BIN: Input/output error"},
      {"a small member, read ahead with the headers around it", SMALL_SIZE, OLD, SMALL_RECORDS_AT,
       0, -1, false, true, "DATA.BIN: Input/output error"},
      {"the next header, once validation has read it", MEMBER_SIZE, OLD, MEMBER_SIZE + 3, 1, -1,
       true, false, "the package cannot be read at offset "},
  };
  setenv("TERM", "dumb", 1);  // plain lines, whatever runs the test
  unsetenv("COMSPEC");
  char* old_dir = getcwd(nullptr, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    ASSERT_EQ(chdir(s.dir.c_str()), 0);
    if (c.place == OLD) write_file("DATA.BIN", "old program");
    write_file("VICTIM", "stays");
    Records r;
    if (c.place == KEEP) put(&r, REC_KEEP_ON);
    put(&r, REC_DIR, ".");
    put(&r, REC_FILE, "DATA.BIN", 0, 0x21, member_data(c.size));
    put(&r, REC_FILE, "AFTER.TXT", 0, 0x21, "after");
    std::string installer = s.path("setup");
    write_installer(installer, r);
    PathStat info;
    ASSERT_EQ(path_stat(installer.c_str(), FOLLOW, &info), 0);
    uint64_t shift = c.place == KEEP ? RECORD_HEADER_SIZE : 0;
    bad = BadSpot{info, data_at + shift + c.at, c.pass, c.fails, 0};

    std::string err;
    int status;
    {
      ScopedTestHooks hooks({.read_fault = fail_at_bad_spot});
      init_console();
      testing::internal::CaptureStderr();
      status = run_installation(installer.c_str(), nullptr);
      err = testing::internal::GetCapturedStderr();
    }

    EXPECT_EQ(status, EXIT_INCOMPLETE) << err;
    EXPECT_FALSE(exists("RAN")) << "a command from the member's data ran";
    EXPECT_EQ(read_file("VICTIM"), "stays");
    if (c.installed)
      EXPECT_EQ(read_file("DATA.BIN"), member_data(c.size));
    else if (c.place == OLD)
      EXPECT_EQ(read_file("DATA.BIN"), "old program");
    else
      EXPECT_FALSE(exists("DATA.BIN"));
    EXPECT_EQ(exists("AFTER.TXT"), c.after);
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    if (!c.after) {
      EXPECT_NE(err.find(std::to_string(data_at + c.size + shift) + ": Input/output error"),
                std::string::npos)
          << err;
    }
    EXPECT_EQ(err.find("Executing"), std::string::npos) << err;
    EXPECT_TRUE(exists(installer));
    RunResult ls = run_process({"/bin/ls", "-A", s.dir}, "/");
    EXPECT_EQ(ls.out.find(".installer-partial"), std::string::npos) << ls.out;
    ASSERT_EQ(chdir(old_dir), 0);
  }
  free(old_dir);
}

// A keep-section file that someone else writes while the member is being
// copied (the user, or another program) is theirs: the copy never replaces
// it, and its temporary goes. The hook fails no read here; at the member's
// second step it writes the file instead.
const char* appearing = nullptr;
int write_at_second_step(int handle, uint64_t offset, size_t count) {
  PathStat info;
  if (appearing && file_stat(handle, &info) == 0 && same_file(info, bad.file) && bad.at >= offset &&
      bad.at < offset + count) {
    write_file(appearing, "written meanwhile");
    appearing = nullptr;
  }
  return 0;
}

TEST(KeepSection, FileWrittenByOthersDuringTheCopyIsKept) {
  const uint64_t image = read_file(stub_path()).size();
  struct Case {
    const char* what;
    bool empty_before;
  } cases[] = {
      {"a file that appeared where none was", false},
      {"an empty file that got data", true},
  };
  setenv("TERM", "dumb", 1);
  char* old_dir = getcwd(nullptr, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    ASSERT_EQ(chdir(s.dir.c_str()), 0);
    if (c.empty_before) write_file("USERS.DAT", "");
    Records r;
    put(&r, REC_KEEP_ON);
    put(&r, REC_DIR, ".");
    put(&r, REC_FILE, "USERS.DAT", 0, 0x21, pattern(MEMBER_SIZE));
    std::string installer = s.path("setup");
    write_installer(installer, r);
    PathStat info;
    ASSERT_EQ(path_stat(installer.c_str(), FOLLOW, &info), 0);
    bad = BadSpot{info, image + 3 * RECORD_HEADER_SIZE + MEMBER_STEP, 0, 0, 0};
    appearing = "USERS.DAT";

    std::string err;
    int status;
    {
      ScopedTestHooks hooks({.read_fault = write_at_second_step});
      init_console();
      testing::internal::CaptureStderr();
      status = run_installation(installer.c_str(), nullptr);
      err = testing::internal::GetCapturedStderr();
    }

    EXPECT_EQ(appearing, nullptr) << "the hook never came";
    EXPECT_EQ(status, EXIT_DONE) << err;
    EXPECT_EQ(read_file("USERS.DAT"), "written meanwhile");
    RunResult ls = run_process({"/bin/ls", "-A", s.dir}, "/");
    EXPECT_EQ(ls.out, "USERS.DAT\n");
    ASSERT_EQ(chdir(old_dir), 0);
  }
  free(old_dir);
}

}  // namespace
