// Rollback: an update of a record package that fails, is interrupted or
// killed puts back the version before it, tree for tree (modes, sizes,
// dates, links and contents); --keep-previous keeps the backup for a later
// --rollback. Through the real programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/rollback_words.h"
#include "tests/support.h"

namespace {

// The manifest text built into src as out.
void build(const Scratch& src, const char* out, const std::string& manifest) {
  write_file(src.path("manifest"), manifest);
  build_in(MKINSTALLER, src, out, {}, {});
}

const char* const PLACE = ".installer-previous-version";

// Version 1 and 2 of one product. Version 2 changes the program and both
// keep-section defaults, adds a program, a keep file and a directory,
// drops OLD.EXE and the directory OLD, deletes GONE.TXT, removes the tree
// TREE and re-dates the stamp; HOOK stands where a line of the case goes.
void build_versions(const Scratch& src, const std::string& hook, const std::string& big = "") {
  write_file(src.path("CONFIG.DAT"), "colour=blue\n");
  write_file(src.path("USERS.DAT"), "users 1\n");
  write_file(src.path("PROG.EXE"), "#!/bin/sh\necho one\n");
  write_file(src.path("OLD.EXE"), "old\n");
  write_file(src.path("GONE.TXT"), "gone\n");
  write_file(src.path("HELP.TXT"), "help 1\n");
  build(src, "SETUP1",
        "product Quor\nversion 1.0\nrecord\nkeep\ndir .\nfile CONFIG.DAT\nfile USERS.DAT\n"
        "endkeep\ndir .\nfile PROG.EXE\nfile OLD.EXE\nfile GONE.TXT\nstamp LOG.TXT\n"
        "dir OLD\nfile HELP.TXT\ndir TREE\nfile HELP.TXT\ndir TREE/SUB\nfile HELP.TXT\n"
        "dir DOC\nfile HELP.TXT\n");
  write_file(src.path("CONFIG.DAT"), "colour=green\n");
  write_file(src.path("USERS.DAT"), "users 2\n");
  write_file(src.path("NEW.CFG"), "new\n");
  write_file(src.path("PROG.EXE"), "#!/bin/sh\necho two\n");
  write_file(src.path("NEW.EXE"), "new program\n");
  write_file(src.path("HELP2.TXT"), "help 2\n");
  write_file(src.path("BIG.DAT"), big);
  write_file(src.path("v2"),
             "product Quor\nversion 2.0\nrecord\nkeep\ndir .\nfile CONFIG.DAT\n"
             "file USERS.DAT\nfile NEW.CFG\nendkeep\ndir .\nfile PROG.EXE\n" +
                 std::string(hook.find("@1") == 0 ? hook.substr(2) + "\n" : "") +
                 "file NEW.EXE\ndelete GONE.TXT\ndeltree TREE\nstamp LOG.TXT\n" +
                 (big.empty() ? "" : "file BIG.DAT\n") +
                 "dir DOC\nfile HELP2.TXT HELP.TXT\ndir NEWDIR\nfile HELP.TXT\n" +
                 (hook.find("@1") == 0 ? "" : hook + "\n"));
  build(src, "SETUP2", read_file(src.path("v2")));
}

// The tree as `find -printf '%p %M %s %T@ %l'` gives it, with every
// file's contents; the directory itself is left out (its lock file comes
// and goes with every run, and dates it).
std::string tree_of(const std::string& dir) {
  RunResult r = run_process({"/bin/sh", "-c",
                             "find . -mindepth 1 -printf '%p %M %s %T@ %l\\n' | LC_ALL=C sort && "
                             "find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r md5sum"},
                            dir);
  return r.out;
}

RunResult run_setup(const Scratch& src, const char* setup, const std::string& dir,
                    const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {src.path(setup), "--quiet", "--keep", "--target", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> all = INSTALLER_ENV;
  all.insert(all.end(), env.begin(), env.end());
  return run_process(argv, src.dir, all);
}

// Version 1 installed in dir, then the user's changes: CONFIG.DAT edited,
// USERS.DAT deleted, a file of the user's own. A second passes before the
// update, so that a date it changed would show.
void install_version_1(const Scratch& src, const std::string& dir) {
  ASSERT_EQ(run_setup(src, "SETUP1", dir, {}).status, 0);
  write_file(dir + "/CONFIG.DAT", "colour=red\n");
  unlink((dir + "/USERS.DAT").c_str());
  write_file(dir + "/MINE.TXT", "mine\n");
  run_process({"/bin/sh", "-c", "touch -d '2001-02-03 04:05:06' MINE.TXT DOC && sleep 1.1"}, dir);
}

}  // namespace

// Each way an update fails puts back the tree before it, exactly, and
// says so; the installer is kept, the status 1.
TEST(Rollback, AFailedUpdateLeavesTheTreeAsItWas) {
  struct Case {
    const char* what;
    const char* hook;  // the line in version 2; "@1" in front puts it after PROG.EXE
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"a checked command at the end",
       "exec-checked false",
       {"--rollback-on-failure"},
       "failed: 1 item; rolled back to Quor 1.0"},
      {"a checked command after the first member",
       "@1exec-checked false",
       {"--rollback-on-failure"},
       "failed: 1 item; rolled back to Quor 1.0"},
      {"SIGINT in the middle",
       "@1exec kill -INT $PPID; sleep 1",
       {"--rollback-on-failure"},
       "failed: interrupted by SIGINT; rolled back to Quor 1.0"},
      {"SIGTERM at the end",
       "exec kill -TERM $PPID; sleep 1",
       {"--rollback-on-failure"},
       "failed: interrupted by SIGTERM; rolled back to Quor 1.0"},
      {"SIGHUP at the end",
       "exec kill -HUP $PPID; sleep 1",
       {"--rollback-on-failure"},
       "failed: interrupted by SIGHUP; rolled back to Quor 1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch src, dir;
    build_versions(src, c.hook);
    install_version_1(src, dir.dir);
    const std::string before = tree_of(dir.dir);
    RunResult r = run_setup(src, "SETUP2", dir.dir, c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(std::string("installer: update to Quor 2.0 ") + c.says), std::string::npos)
        << r.err;
    EXPECT_EQ(tree_of(dir.dir), before);
    EXPECT_EQ(r.err.find("Restoring: "), std::string::npos) << r.err;
    EXPECT_TRUE(exists(src.path("SETUP2")));
  }
}

// A disk that fills half-way (a command fills a small tmpfs, then a member
// does not fit): the update goes back. Only where a tmpfs can be mounted.
struct SmallTmpfs {
  Scratch at;
  bool mounted = mount("tmpfs", at.dir.c_str(), "tmpfs", 0, "size=2m") == 0;
  ~SmallTmpfs() {
    if (mounted) umount2(at.dir.c_str(), MNT_DETACH);
  }
};

TEST(Rollback, AFullDiskRollsBack) {
  Scratch src;
  SmallTmpfs mount_point;
  if (!mount_point.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
  const std::string dir = mount_point.at.path("app");
  build_versions(src, "", pattern(256 << 10));
  // The filler goes in front of the big member, after the room check.
  std::string v2 = read_file(src.path("v2"));
  v2.replace(v2.find("file BIG.DAT"), 0, "exec head -c 1900000 /dev/zero > ../filler; true\n");
  build(src, "SETUP2", v2);
  install_version_1(src, dir);
  const std::string before = tree_of(dir);
  RunResult r = run_setup(src, "SETUP2", dir, {"--rollback-on-failure"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("BIG.DAT: No space left on device"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; rolled back to Quor 1.0"), std::string::npos) << r.err;
  EXPECT_EQ(tree_of(dir), before);
}

// The backup keeps what the update replaces: no room comes back while it
// runs, and the room check counts so. A file that only fits where its old
// version's room came back is refused before anything changes.
TEST(Rollback, TheRoomCheckCountsWhatTheBackupKeeps) {
  Scratch src;
  SmallTmpfs mount_point;
  if (!mount_point.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
  const std::string dir = mount_point.at.path("app");
  write_file(src.path("BIG.DAT"), pattern(1200 << 10, 1));
  build(src, "SETUP1", "product Quor\nversion 1.0\nrecord\ndir .\nfile BIG.DAT\n");
  write_file(src.path("BIG.DAT"), pattern(1200 << 10, 2));
  build(src, "SETUP2", "product Quor\nversion 2.0\nrecord\ndir .\nfile BIG.DAT\n");
  ASSERT_EQ(run_setup(src, "SETUP1", dir, {}).status, 0);
  const std::string before = tree_of(dir);
  RunResult r = run_setup(src, "SETUP2", dir, {"--rollback-on-failure"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(": not enough room: "), std::string::npos) << r.err;
  EXPECT_EQ(tree_of(dir), before);
}

// A record package without "CONFIG.DAT": its update makes the marker of a
// run begun, which going back takes away with the rest.
TEST(Rollback, AnUpdateWithoutConfigDatTakesItsMarkerBack) {
  Scratch src, dir;
  write_file(src.path("A.EXE"), "one\n");
  build(src, "SETUP1", "product Quor\nversion 1.0\nrecord\ndir .\nfile A.EXE\n");
  write_file(src.path("A.EXE"), "two\n");
  build(src, "SETUP2",
        "product Quor\nversion 2.0\nrecord\ndir .\nfile A.EXE\nexec-checked false\n");
  ASSERT_EQ(run_setup(src, "SETUP1", dir.dir, {}).status, 0);
  const std::string before = tree_of(dir.dir);
  RunResult r = run_setup(src, "SETUP2", dir.dir, {"--rollback-on-failure"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(tree_of(dir.dir), before);
}

// A data directory on another file system (a mount below the installation
// directory): no hard link reaches it, so the backup keeps a copy, and
// going back copies it home. Only where a tmpfs can be mounted.
TEST(Rollback, AFileBelowAMountIsKeptAsACopy) {
  Scratch src, dir;
  mkdir(dir.path("DATA").c_str(), 0755);
  if (mount("tmpfs", dir.path("DATA").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here";
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{dir.path("DATA")};
  write_file(src.path("A.DAT"), "one\n");
  const std::string head = "product Quor\nversion ";
  const std::string tail = "\nrecord\nkeep\ndir .\nfile A.DAT CONFIG.DAT\nendkeep\ndir DATA\n";
  build(src, "SETUP1", head + "1.0" + tail + "file A.DAT\n");
  write_file(src.path("A.DAT"), "two\n");
  build(src, "SETUP2", head + "2.0" + tail + "file A.DAT\nexec-checked false\n");
  ASSERT_EQ(run_setup(src, "SETUP1", dir.dir, {}).status, 0);
  run_process({"/bin/sh", "-c", "sleep 1.1"}, dir.dir);
  const std::string before = tree_of(dir.dir);
  RunResult r = run_process(
      {src.path("SETUP2"), "--verbose", "--keep", "--rollback-on-failure", "--target", dir.dir},
      src.dir, INSTALLER_ENV);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Backing up: DATA/A.DAT"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir.path("DATA/A.DAT")), "one\n");
  EXPECT_EQ(tree_of(dir.dir), before);
}

// Without --rollback-on-failure a failed update stays as today, its backup
// kept: --rollback goes back, by either installer of the product.
TEST(Rollback, AFailedOrKilledUpdateGoesBackWithRollback) {
  struct Case {
    const char* what;
    const char* hook;
    const char* setup;  // the installer that rolls back
  };
  const std::vector<Case> cases = {
      {"a failed command", "exec-checked false", "SETUP2"},
      {"SIGKILL in the middle", "@1exec kill -KILL $PPID", "SETUP1"},
      {"SIGKILL at the end", "exec kill -KILL $PPID", "SETUP2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch src, dir;
    build_versions(src, c.hook);
    install_version_1(src, dir.dir);
    const std::string before = tree_of(dir.dir);
    EXPECT_NE(run_setup(src, "SETUP2", dir.dir, {}).status, 0);
    EXPECT_NE(tree_of(dir.dir), before);
    RunResult status = run_setup(src, "SETUP2", dir.dir, {"--status"});
    EXPECT_NE(status.out.find("did not complete: run it again to finish it, or --rollback to go "
                              "back to Quor 1.0"),
              std::string::npos)
        << status.out;
    RunResult r = run_setup(src, c.setup, dir.dir, {"--rollback"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(": rolled back from Quor 2.0 to Quor 1.0"), std::string::npos) << r.out;
    EXPECT_EQ(tree_of(dir.dir), before);
    r = run_setup(src, c.setup, dir.dir, {"--rollback"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nothing to roll back in "), std::string::npos) << r.err;
  }
}

// A killed update run again finishes as today: the tree an uninterrupted
// update leaves, and no backup left behind.
TEST(Rollback, AKilledUpdateRunAgainFinishes) {
  Scratch src, dir, reference;
  build_versions(src, "@1exec test -e KILLED || { touch KILLED; kill -KILL $PPID; }");
  install_version_1(src, reference.dir);
  write_file(reference.path("KILLED"), "");
  ASSERT_EQ(run_setup(src, "SETUP2", reference.dir, {}).status, 0);
  install_version_1(src, dir.dir);
  EXPECT_EQ(run_setup(src, "SETUP2", dir.dir, {}).status, 128 + SIGKILL);
  // A kill between a backup and its journal line leaves a backup no line
  // names, under a number the run again takes next: it is no backup.
  for (int n = 1; n <= 40; n++)
    if (!exists(dir.path(PLACE) + "/" + std::to_string(n)))
      write_file(dir.path(PLACE) + "/" + std::to_string(n), "left by a kill\n");
  RunResult r = run_setup(src, "SETUP2", dir.dir, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(dir.path(PLACE)));
  // Dates differ between two runs; names, modes, sizes and contents not.
  auto without_dates = [](const std::string& dir) {
    return run_process({"/bin/sh", "-c",
                        "find . -mindepth 1 -printf '%p %M %s %l\\n' | LC_ALL=C sort; find . "
                        "-type f ! -name .installer-installation-record | LC_ALL=C sort | "
                        "xargs md5sum"},
                       dir)
        .out;
  };
  EXPECT_EQ(without_dates(dir.dir), without_dates(reference.dir));
}

// --keep-previous: the backup stays after the update, --status names it,
// --rollback returns to the tree before; without it the backup goes.
TEST(Rollback, KeepPreviousThenRollback) {
  Scratch src, dir;
  build_versions(src, "");
  install_version_1(src, dir.dir);
  const std::string before = tree_of(dir.dir);
  // Line mode names what is kept and what is put back; --quiet (the
  // other cases) names neither.
  auto verbose = [&](const char* setup, const std::string& option) {
    return run_process({src.path(setup), "--verbose", "--keep", "--target", dir.dir, option},
                       src.dir, INSTALLER_ENV);
  };
  RunResult r = verbose("SETUP2", "--keep-previous");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\nBacking up: PROG.EXE\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nBacking up: DOC/HELP.TXT\n"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir.path("PROG.EXE")), "#!/bin/sh\necho two\n");
  EXPECT_EQ(read_file(dir.path("CONFIG.DAT")), "colour=red\n");
  r = run_setup(src, "SETUP2", dir.dir, {"--status"});
  EXPECT_EQ(r.status, 0) << r.out;  // the keep-section files are the user's
  EXPECT_NE(r.out.find("the previous version, Quor 1.0, is kept: --rollback returns to it\n"),
            std::string::npos)
      << r.out;
  // A third version that fails and goes back leaves the kept backup: the
  // step back is still to version 1.
  const std::string two = tree_of(dir.dir);
  std::string v3 = read_file(src.path("v2"));
  v3.replace(v3.find("version 2.0"), 11, "version 3.0");
  build(src, "SETUP3", v3 + "exec-checked false\n");
  r = run_setup(src, "SETUP3", dir.dir, {"--rollback-on-failure"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(tree_of(dir.dir), two);
  r = verbose("SETUP1", "--rollback");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(": rolled back from Quor 2.0 to Quor 1.0"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("rolling back Quor v1.0 in "), 0u) << r.err;
  EXPECT_NE(r.err.find("\nRestoring: PROG.EXE\n"), std::string::npos) << r.err;
  EXPECT_EQ(tree_of(dir.dir), before);

  // Updated again without it: nothing is kept.
  ASSERT_EQ(run_setup(src, "SETUP2", dir.dir, {}).status, 0);
  EXPECT_FALSE(exists(dir.path(PLACE)));
  EXPECT_EQ(run_setup(src, "SETUP2", dir.dir, {"--rollback"}).status, 1);
}

// An installer of another product touches nothing of it.
TEST(Rollback, OnlyAnInstallerOfTheProductRollsBack) {
  Scratch src, other, dir;
  build_versions(src, "exec-checked false");
  install_version_1(src, dir.dir);
  EXPECT_EQ(run_setup(src, "SETUP2", dir.dir, {}).status, 1);
  const std::string after = tree_of(dir.dir);
  write_file(other.path("A.TXT"), "a\n");
  write_file(other.path("manifest"), "product Other\nrecord\ndir .\nfile A.TXT\n");
  build_in(MKINSTALLER, other, "SETUP", {}, {});
  RunResult r = run_setup(other, "SETUP", dir.dir, {"--rollback"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("holds Quor 2.0, not this installer's product; nothing was done"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(tree_of(dir.dir), after);
}

// A journal whose head a kill cut short names no change: the place is no
// backup, and --rollback and the next update take it away.
TEST(Rollback, AJournalCutShortInItsHeadIsNoBackup) {
  for (const char* next : {"--rollback", ""}) {
    SCOPED_TRACE(next);
    Scratch src, dir;
    build_versions(src, "");
    install_version_1(src, dir.dir);
    const std::string before = tree_of(dir.dir);
    mkdir(dir.path(PLACE).c_str(), 0700);
    write_file(dir.path(PLACE) + "/journal", "installer-backup 1\nfrom Quor\\x201.0\n");
    RunResult r = run_setup(src, "SETUP2", dir.dir,
                            *next ? std::vector<std::string>{next} : std::vector<std::string>{});
    if (*next) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("nothing to roll back in "), std::string::npos) << r.err;
      EXPECT_EQ(tree_of(dir.dir), before);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(read_file(dir.path("PROG.EXE")), "#!/bin/sh\necho two\n");
      EXPECT_FALSE(exists(dir.path(PLACE)));
    }
  }
}

// The manifest's words: rollback goes back without the option, and the
// exec-rollback commands run then, the last first, in INSTALL_MODE
// rollback, also when another installer of the product goes back;
// keep-previous keeps the backup. A completed update runs none of them.
TEST(Rollback, TheManifestWords) {
  Scratch src, dir, kept;
  const std::string rolled = src.path("ROLLED");
  const std::string commands = "exec-rollback echo first $INSTALL_MODE $VERSION >> " + rolled +
                               "\nexec-rollback echo second >> " + rolled + "\n";
  build_versions(src, "exec-checked test -z \"$FAIL\"");
  std::string v2 = read_file(src.path("v2"));
  v2.replace(v2.find("record\n"), 7, "record\nrollback\nkeep-previous\n" + commands);
  build(src, "SETUP2", v2);
  install_version_1(src, dir.dir);
  const std::string before = tree_of(dir.dir);
  RunResult r = run_setup(src, "SETUP2", dir.dir, {}, {"FAIL=1"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("; rolled back to Quor 1.0"), std::string::npos) << r.err;
  EXPECT_EQ(tree_of(dir.dir), before);
  EXPECT_EQ(read_file(rolled), "second\nfirst rollback 2.0\n");
  unlink((rolled).c_str());

  install_version_1(src, kept.dir);
  const std::string one = tree_of(kept.dir);
  ASSERT_EQ(run_setup(src, "SETUP2", kept.dir, {}).status, 0);
  EXPECT_FALSE(exists(rolled));
  EXPECT_TRUE(exists(kept.path(PLACE)));
  r = run_setup(src, "SETUP1", kept.dir, {"--rollback"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree_of(kept.dir), one);
  EXPECT_EQ(read_file(rolled), "second\nfirst rollback\n");
  unlink((rolled).c_str());
}

// A rollback killed before its end (here by its own exec-rollback
// command, once every file is back) is never taken for a finished one:
// --status says so, and the next run of an installer finishes it first,
// then does what it was asked.
TEST(Rollback, AHalfDoneRollbackIsFinishedFirst) {
  Scratch src, dir;
  build_versions(src, "");
  std::string v2 = read_file(src.path("v2"));
  v2.replace(v2.find("record\n"), 7,
             "record\nkeep-previous\nexec-rollback test -e " + src.path("ONCE") + " || { touch " +
                 src.path("ONCE") + "; kill -KILL $PPID; }\n");
  build(src, "SETUP2", v2);
  install_version_1(src, dir.dir);
  const std::string before = tree_of(dir.dir);
  ASSERT_EQ(run_setup(src, "SETUP2", dir.dir, {}).status, 0);
  EXPECT_EQ(run_setup(src, "SETUP2", dir.dir, {"--rollback"}).status, 128 + SIGKILL);
  RunResult r = run_setup(src, "SETUP2", dir.dir, {"--status"});
  EXPECT_NE(r.out.find("a rollback to Quor 1.0 did not complete: --rollback finishes it"),
            std::string::npos)
      << r.out;
  r = run_setup(src, "SETUP1", dir.dir, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("the rollback to Quor 1.0 that did not complete is finished"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(tree_of(dir.dir), before) << "version 1 again changes nothing";
}

// Strict validation of the rollback's records: each fault refused before
// anything is done, where an earlier installer would walk past.
TEST(Rollback, DamagedRollbackRecordsAreRefused) {
  struct Case {
    const char* what;
    void (*put)(Records* r);
    const char* reason;
  };
  const Case cases[] = {
      {"a word of no number",
       [](Records* r) {
         RecordHeader h;
         rollback_word_encode(&h, 3);
         put_header(r, h);
       },
       "rollback word: no word of that number"},
      {"a reserved byte",
       [](Records* r) {
         RecordHeader h;
         rollback_word_encode(&h, ROLLBACK_WORD_ROLLBACK);
         h.bytes[ROLLBACK_WORD_OFFSET + 1] = 1;
         put_header(r, h);
       },
       "rollback word: its reserved byte is not zero"},
      {"a command cut off",
       [](Records* r) {
         RecordHeader h;
         rollback_command_piece_encode(&h, std::string(30, 'x'), 0);
         put_header(r, h);
       },
       "rollback command cut off by another record"},
      {"a word behind a record that acts",
       [](Records* r) {
         put(r, REC_DIR, ".");
         RecordHeader h;
         rollback_word_encode(&h, ROLLBACK_WORD_ROLLBACK);
         put_header(r, h);
       },
       "rollback word or command behind a record that acts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    Records r;
    c.put(&r);
    put(&r, REC_DIR, ".");
    write_installer(s.path("SETUP"), r);
    RunResult result = run_process({s.path("SETUP"), "--verify"}, s.dir, INSTALLER_ENV);
    EXPECT_EQ(result.status, 2) << result.out << result.err;
    EXPECT_NE((result.out + result.err).find(c.reason), std::string::npos)
        << result.out << result.err;
  }
}

// A damaged journal whose backup name leads out of the backup place (a
// name with a slash, "..") moves nothing into the tree and deletes
// nothing: the name is only ever a number the update gave, and a journal
// with any other is no backup.
TEST(Rollback, AJournalNameLeadingOutOfThePlaceIsRefused) {
  // The backup's name, then its mode, seconds and nanoseconds, damaged: a
  // mode or a date that is not the number written is no step to act on
  // (the old reader took "4755x" for a set-user-id mode, "12abc" for 12).
  const struct {
    int field;
    const char* value;
  } cases[] = {{0, "../../VICTIM"},
               {0, "../MINE.TXT"},
               {0, ".."},
               {0, "x"},
               {1, "4755x"},
               {1, "17777"},
               {1, "-644"},
               {2, "12abc"},
               {2, ""},
               {3, "1000000000"},
               {3, "-1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.field) + " " + c.value);
    Scratch src, top;
    const std::string dir = top.path("inst");
    mkdir(dir.c_str(), 0755);
    build_versions(src, "");
    install_version_1(src, dir);
    ASSERT_EQ(run_setup(src, "SETUP2", dir, {"--keep-previous"}).status, 0);
    write_file(top.path("VICTIM"), "the user's\n");
    const std::string journal = dir + "/" + PLACE + "/journal";
    std::string text = read_file(journal);
    // The backup of PROG.EXE: "f N MODE SECONDS NANOSECONDS PROG.EXE".
    size_t end = text.find(" PROG.EXE\n");
    ASSERT_NE(end, std::string::npos) << text;
    size_t line = text.rfind('\n', end) + 1;
    ASSERT_EQ(text.compare(line, 2, "f "), 0) << text;
    size_t from = line + 2;
    for (int i = 0; i < c.field; i++) from = text.find(' ', from) + 1;
    size_t blank = text.find(' ', from);
    text.replace(from, blank - from, c.value);
    write_file(journal, text);
    RunResult r = run_setup(src, "SETUP1", dir, {"--rollback"});
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_EQ(read_file(top.path("VICTIM")), "the user's\n");
    EXPECT_EQ(read_file(dir + "/MINE.TXT"), "mine\n");
    EXPECT_EQ(read_file(dir + "/PROG.EXE"), "#!/bin/sh\necho two\n");
  }
}

// An uninstall finds an update that a kill stopped half-way: it removes
// nothing (the record names the version before, and the update's files
// and backup would be left or lost) and says what to run; once the update
// is gone back, the uninstall removes everything.
TEST(Rollback, AnUninstallWaitsForAKilledUpdate) {
  Scratch src, dir;
  build_versions(src, "@1exec kill -KILL $PPID");
  install_version_1(src, dir.dir);
  EXPECT_EQ(run_setup(src, "SETUP2", dir.dir, {}).status, 128 + SIGKILL);
  // The lock file the killed run left goes with the next run's lock.
  unlink(dir.path(".installer-directory-lock").c_str());
  const std::string killed = tree_of(dir.dir);
  RunResult r = run_setup(src, "SETUP1", dir.dir, {"--uninstall"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(": the update to Quor 2.0 did not complete: run it again to finish it, or "
                       "--rollback to go back to Quor 1.0; nothing was removed\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(tree_of(dir.dir), killed);
  ASSERT_EQ(run_setup(src, "SETUP1", dir.dir, {"--rollback"}).status, 0);
  r = run_setup(src, "SETUP1", dir.dir, {"--uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names_in(dir.dir), (std::set<std::string>{"CONFIG.DAT", "MINE.TXT"}));
}
