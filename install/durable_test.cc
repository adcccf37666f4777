// What the run wrote reaches the disk before it takes its place: every
// file written and every directory changed is synced, a file that replaces
// another (or a keep-section file) is renamed only once its data are
// synced, and one whose sync fails is a failure that leaves the old file.
// Seen through the platform's sync fault hooks, in this process, both ways
// a settle syncs: each file on its own, and the whole file system at once
// where the system holds little unwritten data besides the run's. And the
// points where the held files must be in place: a command, a delete, a
// stamp, the same path again, a directory of that name.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "archive/meta.h"
#include "archive/paths.h"
#include "install/durable.h"
#include "install/run.h"
#include "platform/file.h"
#include "platform/test_hooks.h"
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
  int fail_error = EIO;              // with this, and so does a sync of the file system
  // What the system says it holds unwritten: -1 for nothing (no /proc).
  long long unwritten = -1;
  // At each sync of the whole file system, the inode at each watched path.
  std::vector<std::vector<uint64_t>> system_syncs;
  bool marker_synced = false;  // the next directory synced is the marker's
  bool marker_made = false;
  // Each directory's mode and date at its last sync, by inode.
  std::map<uint64_t, std::pair<unsigned, time_t>> dir_at_sync;
} seen;

int answer_unwritten(uint64_t* bytes) {
  if (seen.unwritten < 0) return -1;
  *bytes = (uint64_t)seen.unwritten;
  return 0;
}

int watch_system_syncs(int) {
  std::vector<uint64_t> at;
  for (const std::string& path : seen.watched) at.push_back(inode_of(path));
  seen.system_syncs.push_back(at);
  return seen.fail_size >= 0 ? seen.fail_error : 0;
}

// The type every handle's file system is said to have: the system's own
// where the name is null.
const char* fs_type_name = nullptr;
int answer_fs_type(int, FileSystemType* type) {
  type->magic = 0x65735546;  // FUSE's, which virtiofs shares
  type->name = fs_type_name;
  return 0;
}

// The two ways of a settle, as the system's answer and the file system
// choose them.
struct Way {
  const char* what;
  long long unwritten;
  bool whole;  // one sync of the file system, not one per file
  const char* fs_type = nullptr;
} ways[] = {
    {"the system does not say what it holds unwritten: each file synced", -1, false},
    {"others' data wait unwritten: each file synced", 1ll << 30, false},
    {"little unwritten: the file system synced whole", 0, true},
    // The kernel passes no whole sync on to a FUSE daemon: the data of a
    // directory on sshfs would reach no disk at all.
    {"little unwritten, but FUSE: each file synced", 0, false, "fuse.sshfs"},
    {"little unwritten on virtiofs, which passes it on: synced whole", 0, true, "virtiofs"},
};

int watch_syncs(int handle) {
  struct stat st;
  if (fstat(handle, &st) != 0) return 0;
  // The marker of a new installation, and then its directory, are synced
  // before the first change, not by a settle.
  if (!S_ISDIR(st.st_mode) && st.st_ino == inode_of(INCOMPLETE_MARKER_NAME)) {
    seen.marker_synced = true;
    return 0;
  }
  if (S_ISDIR(st.st_mode) && seen.marker_synced) {
    seen.marker_synced = false;
    seen.marker_made = true;
    return 0;
  }
  // So is the directory once the marker is removed, after the last settle.
  if (S_ISDIR(st.st_mode) && seen.marker_made && inode_of(INCOMPLETE_MARKER_NAME) == 0) return 0;
  if (S_ISDIR(st.st_mode)) {
    seen.dirs.insert(st.st_ino);
    seen.dir_at_sync[st.st_ino] = {(unsigned)st.st_mode & 07777, st.st_mtime};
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
    {
      ScopedTestHooks hooks({.sync_fault = watch_syncs,
                             .system_sync_fault = watch_system_syncs,
                             .unwritten_source = answer_unwritten,
                             .file_system_type = fs_type_name ? answer_fs_type : nullptr});
      testing::internal::CaptureStderr();
      status = run_installation(installer.c_str(), nullptr);
      err = testing::internal::GetCapturedStderr();
    }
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
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    InProcess p;
    seen = Seen{};
    seen.unwritten = way.unwritten;
    seen.watched = {p.s.path("OLD.EXE"), p.s.path("USERS.DAT")};
    Records r;
    package(&r);
    fs_type_name = way.fs_type;
    p.run(r);
    fs_type_name = nullptr;
    ASSERT_EQ(p.status, EXIT_DONE) << p.err;
    EXPECT_EQ(read_file(p.s.path("OLD.EXE")), pattern(4321));
    const std::vector<uint64_t> installed = {inode_of(p.s.path("OLD.EXE")),
                                             inode_of(p.s.path("USERS.DAT"))};
    if (way.whole) {
      EXPECT_TRUE(seen.files.empty() && seen.dirs.empty()) << "synced one by one as well";
      // Synced before the renames (OLD.EXE still the old file, USERS.DAT
      // not there), and again after them, for the directories.
      ASSERT_GE(seen.system_syncs.size(), 2u);
      for (size_t i = 0; i < installed.size(); i++) {
        EXPECT_NE(seen.system_syncs.front()[i], installed[i])
            << seen.watched[i] << " renamed first";
        EXPECT_EQ(seen.system_syncs.back()[i], installed[i])
            << seen.watched[i] << " after the last";
      }
      continue;
    }
    EXPECT_TRUE(seen.system_syncs.empty());
    for (const char* name : {"OLD.EXE", "NEW.TXT", "USERS.DAT", "SUB/IN.TXT"})
      EXPECT_EQ(seen.files.count(inode_of(p.s.path(name))), 1u) << name << " never synced";
    EXPECT_EQ(seen.dirs.count(inode_of(p.s.dir)), 1u) << "the installation directory";
    EXPECT_EQ(seen.dirs.count(inode_of(p.s.path("SUB"))), 1u) << "the directory made";
    EXPECT_TRUE(seen.early.empty()) << seen.early[0] << " was renamed before its data were synced";
  }
}

// A directory's mode and date from its metadata marker are set once
// every member is in place, and reach the disk before the run removes the
// marker of an incomplete run: else a power loss leaves the directory
// with the mode it was made with, in an installation taken for complete.
TEST(Durable, ADirectorysModeAndDateAreSyncedAfterTheyAreSet) {
  InProcess p;
  seen = Seen{};
  Records r;
  put(&r, REC_DIR, ".");
  RecordHeader meta;
  FileMeta m = {META_MODE | META_DATE, 0750, 1700000000, 0};
  meta_marker_encode(&meta, &m);
  put_header(&r, meta);
  put(&r, REC_DIR, "SUB");
  put(&r, REC_FILE, "IN.TXT", PACKED_TIME, PACKED_DATE, "inside");
  p.run(r);
  ASSERT_EQ(p.status, EXIT_DONE) << p.err;
  struct stat st;
  ASSERT_EQ(stat(p.s.path("SUB").c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(seen.dir_at_sync.count(st.st_ino), 1u) << "never synced";
  EXPECT_EQ(seen.dir_at_sync[st.st_ino].first, 0750u) << "its mode was set after its last sync";
  EXPECT_EQ(seen.dir_at_sync[st.st_ino].second, 1700000000) << "so was its date";
}

// After the renames the directories need their own sync: through the
// handles the run holds them by, so that a process without a handle to
// spare then still syncs them, and never opens one by a name that may
// lead elsewhere by now.
int no_directory_after_first_whole_sync(const char*) {
  return seen.system_syncs.empty() ? 0 : EMFILE;
}

TEST(Durable, DirectoriesAreSyncedThroughTheHandlesTheRunHolds) {
  InProcess p;
  seen = Seen{};
  seen.unwritten = 0;
  Records r;
  package(&r);
  {
    ScopedTestHooks hooks({.dir_open_fault = no_directory_after_first_whole_sync});
    p.run(r);
  }
  EXPECT_EQ(p.status, EXIT_DONE) << p.err;
  EXPECT_GE(seen.system_syncs.size(), 2u) << "the second, after the renames";
  EXPECT_EQ(read_file(p.s.path("OLD.EXE")), pattern(4321)) << "the new one in place";
  EXPECT_EQ(read_file(p.s.path("SUB/IN.TXT")), "inside");
}

// New files only, nothing renamed: one sync of the file system at the end
// puts data and directories on the disk.
TEST(Durable, ANewInstallationSyncsTheFileSystemOnceWhereLittleIsUnwritten) {
  InProcess p;
  seen = Seen{};
  seen.unwritten = 0;
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "NEW.TXT", PACKED_TIME, PACKED_DATE, pattern(1234));
  put(&r, REC_DIR, "SUB");
  put(&r, REC_FILE, "IN.TXT", PACKED_TIME, PACKED_DATE, "inside");
  p.run(r);
  ASSERT_EQ(p.status, EXIT_DONE) << p.err;
  EXPECT_EQ(seen.system_syncs.size(), 1u);
  EXPECT_TRUE(seen.files.empty() && seen.dirs.empty());
}

// More files than are held at once, where little is unwritten: those
// written at their own paths are let go without a sync when the list is
// full, and one sync of the file system at the end puts them all on the
// disk. Where that sync fails, each is opened and synced again, and the
// one that fails is named and removed.
TEST(Durable, FilesLetGoWhenTheListIsFullAreSyncedWholeOrOneByOne) {
  const size_t count = HELD_FILES_MAX + 8;
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the whole sync fails" : "the whole sync succeeds");
    InProcess p;
    seen = Seen{};
    seen.unwritten = 0;
    if (fails) seen.fail_size = 103;  // F3.DAT, let go at the first full list
    Records r;
    put(&r, REC_DIR, ".");
    for (size_t i = 0; i < count; i++)
      put(&r, REC_FILE, ("F" + std::to_string(i) + ".DAT").c_str(), PACKED_TIME, PACKED_DATE,
          pattern(100 + i));
    p.run(r);
    if (!fails) {
      ASSERT_EQ(p.status, EXIT_DONE) << p.err;
      EXPECT_EQ(seen.system_syncs.size(), 1u);
      EXPECT_TRUE(seen.files.empty() && seen.dirs.empty());
    } else {
      EXPECT_EQ(p.status, EXIT_INCOMPLETE) << p.err;
      EXPECT_NE(p.err.find("F3.DAT: Input/output error"), std::string::npos) << p.err;
      EXPECT_FALSE(exists(p.s.path("F3.DAT")));
      EXPECT_EQ(seen.files.size(), count) << "each file synced on its own";
      EXPECT_EQ(seen.dirs.count(inode_of(p.s.dir)), 1u);
    }
    for (size_t i = 0; i < count; i++) {
      if (fails && i == 3) continue;
      EXPECT_EQ(read_file(p.s.path("F" + std::to_string(i) + ".DAT")), pattern(100 + i)) << i;
    }
  }
}

// What the system holds unwritten, less the run's own, against the limit;
// the others' data found at the first hold count when the system has
// written out the run's own since.
TEST(Durable, TheWholeFileSystemIsSyncedOnlyWhereOthersHaveLittleWaiting) {
  const uint64_t PER = OTHERS_UNWRITTEN_PER_FILE, MiB = 1u << 20;
  struct Case {
    const char* what;
    size_t files;
    bool known;
    uint64_t unwritten, held, others_before;
    bool others_known;
    bool whole;
  } cases[] = {
      {"the system does not say", 10, false, 0, 0, 0, false, false},
      {"nothing unwritten", 1, true, 0, 0, 0, false, true},
      {"all of it the run's own", 64, true, 900 * MiB, 1000 * MiB, 0, true, true},
      {"others' just at the limit", 10, true, 10 * PER + 5 * MiB, 5 * MiB, 0, true, true},
      {"others' beyond it", 10, true, 10 * PER + 5 * MiB + 1, 5 * MiB, 0, true, false},
      {"the same for more files", 100, true, 10 * PER + 5 * MiB + 1, 5 * MiB, 0, true, true},
      {"others' found at the first hold", 10, true, 0, 5 * MiB, 10 * PER + 1, true, false},
      {"the first hold not measured", 10, true, 0, 5 * MiB, 10 * PER + 1, false, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(
        whole_sync_chosen(c.files, c.known, c.unwritten, c.held, c.others_known, c.others_before),
        c.whole)
        << c.what;
}

// A file system that cannot sync at all (EINVAL) is no failure: there is
// nothing to wait for, and the file is installed. Where the file system
// was to be synced whole, that sync fails too, and the syncs one by one
// name the file.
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
  for (const Way& way : ways)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(way.what) + ", " + c.what);
      InProcess p;
      seen = Seen{};
      seen.unwritten = way.unwritten;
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
