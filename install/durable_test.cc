// What the run wrote reaches the disk before it takes its place: every
// file written and every directory changed is synced, a file that replaces
// another (or a keep-section file) is renamed only once its data are
// synced, and one whose sync fails is a failure that leaves the old file.
// Seen through the platform's sync fault hook, in this process. And the
// points where the held files must be in place: a command, a delete, a
// stamp, the same path again, a directory of that name.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "install/run.h"
#include "platform/file.h"
#include "screen/screen.h"
#include "tests/support.h"

namespace {

uint64_t inode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (uint64_t)st.st_ino : 0;
}

// What the hook saw: the files and directories synced, by inode, and
// each file synced while a path that it is to replace already named it.
struct Seen {
  std::set<uint64_t> files, dirs;
  std::vector<std::string> watched;  // paths that get their file by a rename
  std::vector<std::string> early;    // those renamed before their sync
  off_t fail_size = -1;              // a file of this size fails its sync
  int fail_error = EIO;              // with this
} seen;

int watch_syncs(int handle) {
  struct stat st;
  if (fstat(handle, &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) {
    seen.dirs.insert(st.st_ino);
    return 0;
  }
  seen.files.insert(st.st_ino);
  for (const std::string& path : seen.watched)
    if (inode_of(path) == st.st_ino) seen.early.push_back(path);
  return st.st_size == seen.fail_size ? seen.fail_error : 0;
}

// One run of records in a fresh directory holding OLD.EXE, in this
// process with the hook set; standard error and the status.
struct InProcess {
  Scratch s;
  std::string err;
  int status = -1;
  void run(const Records& r) {
    write_file(s.path("OLD.EXE"), "old program");
    std::string installer = s.path("setup");
    write_installer(installer, r);
    char* old_dir = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(s.dir.c_str()), 0);
    setenv("TERM", "dumb", 1);
    init_console();
    file_set_sync_fault(watch_syncs);
    testing::internal::CaptureStderr();
    char* argv[] = {installer.data(), nullptr};
    status = run_installation(1, argv);
    err = testing::internal::GetCapturedStderr();
    file_set_sync_fault(nullptr);
    ASSERT_EQ(chdir(old_dir), 0);
    free(old_dir);
  }
};

void package(Records* r) {
  put(r, REC_DIR, ".");
  put(r, REC_FILE, "OLD.EXE", PACKED_TIME, PACKED_DATE, pattern(4321));  // replaces a file
  put(r, REC_FILE, "NEW.TXT", PACKED_TIME, PACKED_DATE, pattern(1234));  // where none was
  put(r, REC_KEEP_ON);
  put(r, REC_FILE, "USERS.DAT", PACKED_TIME, PACKED_DATE, "users");  // kept: whole or absent
  put(r, REC_KEEP_OFF);
  put(r, REC_DIR, "SUB");
  put(r, REC_FILE, "IN.TXT", PACKED_TIME, PACKED_DATE, "inside");
}

TEST(Durable, EveryFileAndDirectoryIsSyncedAndNothingIsRenamedBeforeItsData) {
  InProcess p;
  seen = Seen{};
  seen.watched = {p.s.path("OLD.EXE"), p.s.path("USERS.DAT")};
  Records r;
  package(&r);
  p.run(r);
  ASSERT_EQ(p.status, EXIT_DONE) << p.err;
  for (const char* name : {"OLD.EXE", "NEW.TXT", "USERS.DAT", "SUB/IN.TXT"})
    EXPECT_EQ(seen.files.count(inode_of(p.s.path(name))), 1u) << name << " never synced";
  EXPECT_EQ(seen.dirs.count(inode_of(p.s.dir)), 1u) << "the installation directory";
  EXPECT_EQ(seen.dirs.count(inode_of(p.s.path("SUB"))), 1u) << "the directory made";
  EXPECT_TRUE(seen.early.empty()) << seen.early[0] << " was renamed before its data were synced";
  EXPECT_EQ(read_file(p.s.path("OLD.EXE")), pattern(4321));
}

// A file system that cannot sync at all (EINVAL) is no failure: there is
// nothing to wait for, and the file is installed.
TEST(Durable, AFileWhoseDataCannotBeSyncedFailsAndLeavesWhatWasThere) {
  struct Case {
    const char* what;
    off_t size;  // of the member whose sync fails
    int error;   // how
    const char* name;
    const char* after;  // what the path holds afterwards; nullptr: nothing
  } cases[] = {
      {"a file that replaces another", 4321, EIO, "OLD.EXE", "old program"},
      {"a file where none was", 1234, EIO, "NEW.TXT", nullptr},
      {"a file system that cannot sync", 4321, EINVAL, "OLD.EXE", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InProcess p;
    seen = Seen{};
    seen.fail_size = c.size;
    seen.fail_error = c.error;
    Records r;
    package(&r);
    p.run(r);
    if (c.error == EINVAL) {
      EXPECT_EQ(p.status, EXIT_DONE) << p.err;
      EXPECT_EQ(read_file(p.s.path(c.name)), pattern(4321));
      continue;
    }
    EXPECT_EQ(p.status, EXIT_INCOMPLETE) << p.err;
    EXPECT_NE(p.err.find(std::string(c.name) + ": Input/output error"), std::string::npos)
        << p.err;
    if (c.after)
      EXPECT_EQ(read_file(p.s.path(c.name)), c.after);
    else
      EXPECT_FALSE(exists(p.s.path(c.name)));
    EXPECT_EQ(read_file(p.s.path("SUB/IN.TXT")), "inside") << "the others are installed";
    EXPECT_EQ(partial_files_in(p.s.dir), "");
  }
}

// Each record that looks at the tree finds the files written before it in
// place, as if each had been renamed at once.
TEST(Durable, WhatComesAfterAFileFindsItInPlace) {
  struct Case {
    const char* what;
    void (*records)(Records*);
    int status;
    void (*check)(const Scratch& s);
  } cases[] = {
      {"a command",
       [](Records* r) {
         put(r, REC_DIR, ".");
         put(r, REC_FILE, "A.DAT", PACKED_TIME, PACKED_DATE, "new");
         put(r, REC_EXEC, "cat A.DAT > SEEN.TXT");
       },
       0, [](const Scratch& s) { EXPECT_EQ(read_file(s.path("SEEN.TXT")), "new"); }},
      {"a delete",
       [](Records* r) {
         put(r, REC_DIR, ".");
         put(r, REC_FILE, "A.DAT", PACKED_TIME, PACKED_DATE, "new");
         put(r, REC_DELETE, "A.DAT");
       },
       0, [](const Scratch& s) { EXPECT_FALSE(exists(s.path("A.DAT"))); }},
      {"a stamp",
       [](Records* r) {
         put(r, REC_DIR, ".");
         put(r, REC_FILE, "A.DAT", 0, 0x21, "new");  // 1 January 1980
         put(r, REC_STAMP, "A.DAT", PACKED_TIME, PACKED_DATE);
       },
       0,
       [](const Scratch& s) {
         EXPECT_EQ(read_file(s.path("A.DAT")), "new");
         EXPECT_EQ(mtime_of(s.path("A.DAT")), packed_moment());
       }},
      {"the same path again: the later member wins",
       [](Records* r) {
         put(r, REC_DIR, ".");
         put(r, REC_FILE, "A.DAT", PACKED_TIME, PACKED_DATE, "first");
         put(r, REC_FILE, "A.DAT", PACKED_TIME, PACKED_DATE, "second");
         put(r, REC_FILE, "B.DAT", PACKED_TIME, PACKED_DATE, "first");
         put(r, REC_FILE, "B.DAT", PACKED_TIME, PACKED_DATE, "second");
       },
       0,
       [](const Scratch& s) {
         EXPECT_EQ(read_file(s.path("A.DAT")), "second");
         EXPECT_EQ(read_file(s.path("B.DAT")), "second");
       }},
      {"a directory of a kept file's name fails: the file stands there",
       [](Records* r) {
         put(r, REC_KEEP_ON);
         put(r, REC_DIR, ".");
         put(r, REC_FILE, "X.DAT", PACKED_TIME, PACKED_DATE, "kept");
         put(r, REC_KEEP_OFF);
         put(r, REC_DIR, "X.DAT");
       },
       1, [](const Scratch& s) { EXPECT_EQ(read_file(s.path("X.DAT")), "kept"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    write_file(s.path("A.DAT"), "old");  // B.DAT is new
    Records r;
    c.records(&r);
    write_installer(s.path("setup"), r);
    RunResult res = run_installer(s.path("setup"), s.dir);
    EXPECT_EQ(res.status, c.status) << res.err;
    c.check(s);
    EXPECT_EQ(partial_files_in(s.dir), "");
  }
}

}  // namespace
