// The modes of replaced files, as the real installer leaves them: a file
// that replaces one keeps what its user gave the old one.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "tests/support.h"

namespace {

const std::string DATA = "plain data";
const std::string SCRIPT = "#!/bin/sh\necho new\n";
const std::string PROGRAM = std::string(
                                "\x7f"
                                "ELF",
                                4) +
                            "rest of a program";

struct ModeCase {
  const char* name;   // the member, and the file or link it replaces
  unsigned old_mode;  // of the old file; of the link's target for a link
  bool link;          // the old name is a symbolic link to a file beside it
  const std::string* contents;
  unsigned want;
};

// The installer runs with umask 022 (run_process), so new programs get 0755.
const ModeCase CASES[] = {
    {"U600.DAT", 0600, false, &DATA, 0600},      // was 0644
    {"U750.SH", 0750, false, &SCRIPT, 0750},     // was 0755
    {"U700.SH", 0700, false, &SCRIPT, 0700},     // not widened to a new program's bits
    {"SUID.EXE", 04755, false, &PROGRAM, 0755},  // the set-ID bits are never carried over
    {"SGID.EXE", 02750, false, &PROGRAM, 0750},
    {"RO.DAT", 0444, false, &DATA, 0644},       // the owner can write it again
    {"U644.SH", 0644, false, &SCRIPT, 0755},    // a script becomes runnable
    {"U600.EXE", 0600, false, &PROGRAM, 0711},  // the umask's execute bits added
    {"LINK.DAT", 0600, true, &DATA, 0644},      // a link is replaced as a new file is
    {"LINK.SH", 0700, true, &SCRIPT, 0755},
};

TEST(ReplacedFile, KeepsTheOldPermissionsWithinTheRules) {
  Scratch s;
  Records r;
  put(&r, REC_DIR, ".");
  for (const ModeCase& c : CASES) {
    std::string old = s.path(c.name);
    if (c.link) {
      std::string target = std::string("TARGET.") + c.name;
      write_file(s.path(target), "the link's target");
      chmod(s.path(target).c_str(), c.old_mode);
      ASSERT_EQ(symlink(target.c_str(), old.c_str()), 0);
    } else {
      write_file(old, "old contents");
      chmod(old.c_str(), c.old_mode);
    }
    put(&r, REC_FILE, c.name, PACKED_TIME, PACKED_DATE, *c.contents);
  }
  write_installer(s.path("setup"), r);
  RunResult res = run_installer(s.path("setup"), s.dir);
  ASSERT_EQ(res.status, 0) << res.err;
  for (const ModeCase& c : CASES) {
    struct stat st;
    ASSERT_EQ(lstat(s.path(c.name).c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.want)
        << c.name << std::oct << ": got 0" << (st.st_mode & 07777);
    EXPECT_EQ(read_file(s.path(c.name)), *c.contents) << c.name;
    if (c.link) {
      std::string target = s.path(std::string("TARGET.") + c.name);
      EXPECT_EQ(read_file(target), "the link's target") << c.name;
      EXPECT_EQ(mode_of(target), c.old_mode) << c.name;
    }
  }
}

TEST(ReplacedFile, RootRunKeepsTheOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file away takes root";
  Scratch s;
  const unsigned owner = 4321, group = 4322;  // need not name an account
  write_file(s.path("USER.DAT"), "the user's file");
  ASSERT_EQ(chown(s.path("USER.DAT").c_str(), owner, group), 0);
  ASSERT_EQ(chmod(s.path("USER.DAT").c_str(), 0640), 0);
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "USER.DAT", PACKED_TIME, PACKED_DATE, "replaced");
  put(&r, REC_FILE, "NEW.DAT", PACKED_TIME, PACKED_DATE, "new");
  write_installer(s.path("setup"), r);
  RunResult res = run_installer(s.path("setup"), s.dir);
  ASSERT_EQ(res.status, 0) << res.err;
  struct stat st;
  ASSERT_EQ(stat(s.path("USER.DAT").c_str(), &st), 0);
  EXPECT_EQ(read_file(s.path("USER.DAT")), "replaced");
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A new file is the running user's, as before.
  ASSERT_EQ(stat(s.path("NEW.DAT").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, getegid());
}

}  // namespace
