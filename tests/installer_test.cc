// The installer as its users run it: a real installer file in a scratch
// directory, started as a process with no terminal (so the screen runs in
// line mode on standard error).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "platform/file.h"
#include "tests/support.h"

namespace {

// Checks the installer from outside: a test lists records with put, write_setup places them behind
// the stub, and run or run_installer starts the file and keeps its status and output for
// comparison with the tree it leaves. Install holds the state that outlives a run, so a second run
// can meet the files of the first. Its installer path is empty until write_setup sets it, so rerun
// must come after run or write_setup. Status 0 means done and the installer gone; 1 means items
// failed, 2 a refused package, and 128 plus a number a signal, and all three leave the installer
// in place.
struct Install {
  Scratch dir;
  std::string installer;
  RunResult result;
  std::string at(const std::string& name) const { return dir.path(name); }
};

// Writes records behind the stub as "setup" in the installation directory.
void write_setup(Install* in, const Records& r) {
  in->installer = in->dir.path("setup");
  write_installer(in->installer, r);
}

// Writes "setup" and runs it there.
void run(Install* in, const Records& r, const std::vector<std::string>& env = {},
         long file_size_limit = -1) {
  // Writing is a step of its own so that a test can damage the file, link to it or set a limit
  // between writing and starting it.
  write_setup(in, r);
  in->result = run_installer(in->installer, in->dir.dir, env, file_size_limit);
}

// Writes the installer again at the same path before starting it, because a successful run has
// deleted it. The directory is left as it is, which is how a test gets from a new installation to
// an update.
void rerun(Install* in, const Records& r) {
  write_installer(in->installer, r);
  in->result = run_installer(in->installer, in->dir.dir);
}

TEST(Installer, NewInstallationLaysDownDirectoriesAndMembersAndDeletesItself) {
  Install in;
  Records r;
  put(&r, REC_DIR, "BIN");
  // Directory names count from the installation directory, not from the directory before:
  // "BIN\\SUB" after "BIN" makes BIN/SUB. The parent needs a record of its own first, and the
  // three members that follow go to BIN/SUB until the next REC_DIR.
  put(&r, REC_DIR, "BIN\\SUB");
  put(&r, REC_FILE, "EMPTY.DAT", PACKED_TIME, PACKED_DATE, "");
  // This size and the next differ by one byte, and with the empty member and the one of 5242897
  // bytes they cover none, some and very much data.
  put(&r, REC_FILE, "EXACT.DAT", PACKED_TIME, PACKED_DATE, pattern(12574, 2));
  put(&r, REC_FILE, "ONEMORE.DAT", PACKED_TIME, PACKED_DATE, pattern(12575, 3));
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "BIG.ZIP", PACKED_TIME, PACKED_DATE, pattern(5 * 1024 * 1024 + 17, 4));
  put(&r, REC_FILE, "RUN.SH", PACKED_TIME, PACKED_DATE, "#!/bin/sh\necho hi\n");
  run(&in, r);

  EXPECT_EQ(in.result.status, 0) << in.result.err;
  EXPECT_FALSE(exists(in.installer)) << "the installer deletes itself";
  EXPECT_NE(in.result.out.find("Installation complete. Type QUOR"), std::string::npos);
  EXPECT_EQ(read_file(in.at("BIN/SUB/EMPTY.DAT")), "");
  EXPECT_EQ(read_file(in.at("BIN/SUB/EXACT.DAT")), pattern(12574, 2));
  EXPECT_EQ(read_file(in.at("BIN/SUB/ONEMORE.DAT")), pattern(12575, 3));
  EXPECT_EQ(read_file(in.at("BIG.ZIP")), pattern(5 * 1024 * 1024 + 17, 4));
  for (const char* f : {"BIN/SUB/EMPTY.DAT", "BIN/SUB/EXACT.DAT", "BIG.ZIP", "RUN.SH"})
    EXPECT_EQ(mtime_of(in.at(f)), packed_moment()) << f;
  // No mode in the archive: a script or program must run, data need not.
  EXPECT_EQ(mode_of(in.at("RUN.SH")), 0755u);
  EXPECT_EQ(mode_of(in.at("BIG.ZIP")), 0644u);
  // Nothing of the temporary files is left.
  for (const char* d : {".", "BIN", "BIN/SUB"}) EXPECT_EQ(partial_files_in(in.at(d)), "") << d;
}

// One package with something of every kind in a keep section, installed
// new and then as an update.
Records keep_package(const std::string& config) {
  // The order of these records is what the update test relies on. In a new installation the last
  // directory is ".", so PROG.EXE lands at the top; in an update the directories inside the
  // section don't count and it lands in PROG.
  Records r;
  put(&r, REC_DIR, "PROG");
  put(&r, REC_KEEP_ON);
  put(&r, REC_DIR, "DATA");
  put(&r, REC_FILE, "USERS.DAT", PACKED_TIME, PACKED_DATE, "shipped users");
  put(&r, REC_STAMP, "STAMP.DAT", PACKED_TIME, PACKED_DATE);
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "CONFIG.DAT", PACKED_TIME, PACKED_DATE, config);
  put(&r, REC_DELETE, "OBSOLETE.TMP");
  put(&r, REC_EXEC, "echo ran >> EXEC.LOG");
  put(&r, REC_KEEP_OFF);
  // No REC_DIR here: an update passed over the keep section's, so this
  // member goes to "PROG", the last one carried out before it.
  put(&r, REC_FILE, "PROG.EXE", PACKED_TIME, PACKED_DATE, "program v2");
  return r;
}

TEST(Installer, UpdateInstallationPassesOverKeepSectionsButDeletesAndRuns) {
  Install in;
  // A new installation carries out everything (this package's last member
  // lands under "." there).
  run(&in, keep_package("shipped config"));
  ASSERT_EQ(in.result.status, 0) << in.result.err;
  EXPECT_EQ(read_file(in.at("DATA/USERS.DAT")), "shipped users");
  EXPECT_TRUE(exists(in.at("DATA/STAMP.DAT")));
  EXPECT_EQ(read_file(in.at("CONFIG.DAT")), "shipped config");
  EXPECT_EQ(read_file(in.at("PROG.EXE")), "program v2");
  EXPECT_EQ(read_file(in.at("EXEC.LOG")), "ran\n");

  // The user's own data, and an empty CONFIG.DAT: still an update.
  write_file(in.at("CONFIG.DAT"), "");
  write_file(in.at("DATA/USERS.DAT"), "user's data");
  path_delete(in.at("DATA/STAMP.DAT").c_str());
  write_file(in.at("OBSOLETE.TMP"), "x");
  write_file(in.at("PROG.EXE"), "program v1");
  rerun(&in, keep_package("shipped config"));
  ASSERT_EQ(in.result.status, 0) << in.result.err;
  EXPECT_EQ(read_file(in.at("CONFIG.DAT")), "") << "passed over, not written";
  EXPECT_EQ(read_file(in.at("DATA/USERS.DAT")), "user's data");
  EXPECT_FALSE(exists(in.at("DATA/STAMP.DAT")));
  EXPECT_FALSE(exists(in.at("OBSOLETE.TMP"))) << "deletes run in keep sections too";
  EXPECT_EQ(read_file(in.at("EXEC.LOG")), "ran\nran\n") << "commands run in keep sections too";
  EXPECT_EQ(read_file(in.at("PROG/PROG.EXE")), "program v2")
      << "target dir kept across passed-over dirs";
  EXPECT_EQ(read_file(in.at("PROG.EXE")), "program v1");
}

TEST(Installer, KeepSectionInNewInstallationKeepsFilesWithDataAndWritesEmptyOnes) {
  Install in;
  write_file(in.at("FULL.DAT"), "mine");
  write_file(in.at("EMPTY.DAT"), "");
  // The mode and the old time are set on the file with data only. The time of 1000 seconds would
  // change with any write, so finding it again shows that the file was not rewritten with the same
  // text either.
  chmod(in.at("FULL.DAT").c_str(), 0444);
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  utimensat(AT_FDCWD, in.at("FULL.DAT").c_str(), old, 0);
  Records r;
  put(&r, REC_KEEP_ON);
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "FULL.DAT", PACKED_TIME, PACKED_DATE, "shipped");
  put(&r, REC_FILE, "EMPTY.DAT", PACKED_TIME, PACKED_DATE, "shipped");
  put(&r, REC_FILE, "NEW.DAT", PACKED_TIME, PACKED_DATE, "shipped");
  run(&in, r);
  ASSERT_EQ(in.result.status, 0) << in.result.err;
  EXPECT_EQ(read_file(in.at("FULL.DAT")), "mine");
  EXPECT_EQ(mtime_of(in.at("FULL.DAT")), 1000);
  // Keeping the file still adds the owner's write permission: 0444 becomes 0644.
  EXPECT_EQ(mode_of(in.at("FULL.DAT")), 0644u) << "only the read-only state is lost";
  EXPECT_EQ(read_file(in.at("EMPTY.DAT")), "shipped");
  EXPECT_EQ(mtime_of(in.at("EMPTY.DAT")), packed_moment());
  EXPECT_EQ(read_file(in.at("NEW.DAT")), "shipped");
}

TEST(Installer, ReadOnlyFileIsReplacedAndLongDirectoryNamesWork) {
  Install in;
  // The old text is longer than the new, so a write over it that did not cut the file would leave
  // a tail behind "new".
  write_file(in.at("PROG.EXE"), "old contents, longer than the new ones");
  chmod(in.at("PROG.EXE").c_str(), 0444);
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "PROG.EXE", PACKED_TIME, PACKED_DATE, "new");
  put(&r, REC_DIR, "A_DIRECTORY_NAME_OF21");  // longer than 15 characters
  put(&r, REC_FILE, "IN.TXT", PACKED_TIME, PACKED_DATE, "inside");
  run(&in, r);
  ASSERT_EQ(in.result.status, 0) << in.result.err;
  EXPECT_EQ(read_file(in.at("PROG.EXE")), "new");
  EXPECT_EQ(mtime_of(in.at("PROG.EXE")), packed_moment());
  EXPECT_EQ(read_file(in.at("A_DIRECTORY_NAME_OF21/IN.TXT")), "inside");
}

TEST(Installer, UnknownKindsAndReservedFieldsChangeNothing) {
  Install in;
  Records r;
  put(&r, REC_DIR, ".");
  // 0x0102 would pass for kind 2 if only its low byte were looked at. These records stand between
  // "." and A.TXT, so one wrongly taken as a directory would also move A.TXT away from the top.
  for (uint16_t kind : {0, 1, 3, 10, 0x0102, 0xFFFF}) put(&r, kind, "IGNORED");
  RecordHeader h;
  // The header has to be encoded first and its reserved bytes changed afterwards. The size of 1
  // given here must agree with the one byte of data, "a", handed to put_header.
  record_encode(&h, REC_FILE, "A.TXT", PACKED_TIME, PACKED_DATE, 1);
  put_u16(h.bytes + RESERVED_OFFSET, 0xFFFF);
  h.bytes[RESERVED2_OFFSET] = 0xFF;
  put_header(&r, h, "a");
  run(&in, r);
  ASSERT_EQ(in.result.status, 0) << in.result.err;
  EXPECT_EQ(read_file(in.at("A.TXT")), "a");
  EXPECT_FALSE(exists(in.at("IGNORED")));
}

TEST(Installer, DamagedPackageIsRefusedBeforeAnythingIsDone) {
  Install in;
  Records r;
  put(&r, REC_DIR, "MADE");
  put(&r, REC_FILE, "A.TXT", PACKED_TIME, PACKED_DATE, "data");
  write_setup(&in, r);
  std::string bytes = read_file(in.installer);
  // The trailer is the last four bytes, so the insertion leaves it intact at the end of the file
  // and puts the junk where the next record header would be read.
  bytes.insert(bytes.size() - 4, "JUNK");  // the chain no longer ends at the trailer
  write_file(in.installer, bytes);
  chmod(in.installer.c_str(), 0755);
  RunResult res = run_process({in.installer}, in.dir.dir);
  EXPECT_EQ(res.status, 2);
  EXPECT_TRUE(exists(in.installer));
  // The record for MADE is sound and stands before the damage, so its absence shows that the whole
  // chain is checked before the first record is carried out.
  EXPECT_FALSE(exists(in.at("MADE")));
  EXPECT_EQ(res.out, "");
  EXPECT_NE(res.err.find("damaged package at offset"), std::string::npos) << res.err;
  EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;

  // The bare installer carries no package at all.
  Scratch bare;
  std::string stub = bare.path("stub");
  write_file(stub, read_file(stub_path()));
  chmod(stub.c_str(), 0755);
  // A stub without records or trailer is refused with status 2, unlike an archive with no records,
  // which installs with status 0.
  res = run_process({stub}, bare.dir);
  EXPECT_EQ(res.status, 2);
  EXPECT_TRUE(exists(stub));

  // Nor is an unsafe path ever acted on.
  Records unsafe;
  put(&unsafe, REC_DIR, "OK");
  // The path leads out of the installation directory. It comes second on purpose: if names were
  // checked only as their records came up, OK would already have been made.
  put(&unsafe, REC_DELETE, "..\\VICTIM");
  run(&in, unsafe);
  EXPECT_EQ(in.result.status, 2);
  EXPECT_FALSE(exists(in.at("OK")));
}

TEST(Installer, FailuresAreCountedReportedAndKeepThePackage) {
  Install in;
  write_file(in.at("KEEP.DAT"), "");
  Records r;
  put(&r, REC_DIR, "MISSING\\NESTED");  // its parent was never made
  // The failed directory still becomes the target, so this member fails too instead of landing in
  // the directory before it. That makes the 2 failed items, and the record for "." then lets
  // AFTER.TXT succeed.
  put(&r, REC_FILE, "LOST.TXT", PACKED_TIME, PACKED_DATE, pattern(30000));
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "AFTER.TXT", PACKED_TIME, PACKED_DATE, "still installed");
  run(&in, r);
  EXPECT_EQ(in.result.status, 1);
  EXPECT_TRUE(exists(in.installer)) << "kept for another run";
  EXPECT_EQ(read_file(in.at("AFTER.TXT")), "still installed");
  EXPECT_NE(in.result.err.find("MISSING/NESTED: No such file or directory"), std::string::npos)
      << in.result.err;
  EXPECT_NE(in.result.err.find("MISSING/NESTED/LOST.TXT: No such file or directory"),
            std::string::npos);
  EXPECT_NE(in.result.err.find("2 items failed"), std::string::npos);
  EXPECT_EQ(in.result.out.find("Installation complete"), std::string::npos) << in.result.out;
  EXPECT_NE(in.result.out.find("incomplete"), std::string::npos) << in.result.out;
}

// A write that fails part-way (the file size limit) must leave the old
// file as it was and no partial file behind.
TEST(Installer, WriteFailingPartWayLeavesTheOldFile) {
  Install in;
  write_file(in.at("PROG.EXE"), "old program");
  write_file(in.at("EMPTY.DAT"), "");
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "PROG.EXE", PACKED_TIME, PACKED_DATE, pattern(100000));
  // A small member between the failing ones shows that the run goes on after a failed write.
  put(&r, REC_FILE, "SMALL.TXT", PACKED_TIME, PACKED_DATE, "fits");
  put(&r, REC_KEEP_ON);
  // In a keep section a file with data counts as the user's, so a partial write left here would be
  // kept by later runs as if it were complete.
  put(&r, REC_FILE, "EMPTY.DAT", PACKED_TIME, PACKED_DATE, pattern(100000));
  put(&r, REC_FILE, "NEWKEEP.DAT", PACKED_TIME, PACKED_DATE, pattern(100000));
  write_setup(&in, r);
  // The installer itself is larger than the limit, but it only reads itself.
  in.result = run_installer(in.installer, in.dir.dir, {}, 50000);
  // Going over a file size limit raises SIGXFSZ, which ends a process by default. Status 1 shows
  // that the installer lives on and counts the failed write like other errors.
  EXPECT_EQ(in.result.status, 1) << in.result.err;
  EXPECT_EQ(read_file(in.at("PROG.EXE")), "old program");
  EXPECT_EQ(read_file(in.at("SMALL.TXT")), "fits");
  EXPECT_EQ(read_file(in.at("EMPTY.DAT")), "") << "left empty, so a later run writes it";
  EXPECT_FALSE(exists(in.at("NEWKEEP.DAT"))) << "a half-written new file is removed";
  EXPECT_NE(in.result.err.find("PROG.EXE: File too large"), std::string::npos) << in.result.err;
  EXPECT_NE(in.result.err.find("3 items failed"), std::string::npos) << in.result.err;
  EXPECT_EQ(partial_files_in(in.dir.dir), "");
}

TEST(Installer, InterruptDuringACommandStopsTheRunAndKeepsThePackage) {
  Install in;
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "FIRST.TXT", PACKED_TIME, PACKED_DATE, "1");
  // The shell's parent is the installer.
  put(&r, REC_EXEC, "kill -TERM $PPID");
  put(&r, REC_FILE, "SECOND.TXT", PACKED_TIME, PACKED_DATE, "2");
  run(&in, r);
  // SIGTERM is 15, so the status is 143, as a shell reports it. What was installed before the
  // signal stays; nothing is rolled back.
  EXPECT_EQ(in.result.status, 128 + 15);
  EXPECT_TRUE(exists(in.installer));
  EXPECT_EQ(read_file(in.at("FIRST.TXT")), "1");
  EXPECT_FALSE(exists(in.at("SECOND.TXT")));
  EXPECT_NE(in.result.err.find("interrupted by SIGTERM"), std::string::npos) << in.result.err;
}

TEST(Installer, PackedValueThatIsNoDateLeavesTheFileTimeAsWritten) {
  Install in;
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "NODATE.TXT", 0, 0, "month 0, day 0");
  // Here the date is good and only the time is out of range; the whole packed value must be
  // dropped, not just its bad half.
  put(&r, REC_FILE, "NOTIME.TXT", 0xFFFF, PACKED_DATE, "25:63:62");
  // Taken before the run, so that a time left as written falls between this moment and the check,
  // with a second to spare at both ends.
  int64_t before = (int64_t)time(nullptr);
  run(&in, r);
  ASSERT_EQ(in.result.status, 0) << in.result.err;
  for (const char* f : {"NODATE.TXT", "NOTIME.TXT"}) {
    EXPECT_GE(mtime_of(in.at(f)), before - 1) << f;
    EXPECT_LE(mtime_of(in.at(f)), (int64_t)time(nullptr) + 1) << f;
  }
}

TEST(Installer, ReadsTheFileItRunsFromWhateverNameStartedIt) {
  Install in;
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "A.TXT", PACKED_TIME, PACKED_DATE, "a");
  write_setup(&in, r);
  // The link lies in another directory than the installer, so a run that read or deleted by the
  // name it was started with would act on the wrong entry.
  Scratch elsewhere;
  std::string link = elsewhere.path("install-me");
  ASSERT_EQ(symlink(in.installer.c_str(), link.c_str()), 0);
  in.result = run_installer(link, in.dir.dir);
  EXPECT_EQ(in.result.status, 0) << in.result.err;
  EXPECT_EQ(read_file(in.at("A.TXT")), "a");
  EXPECT_FALSE(exists(in.installer)) << "the file itself is deleted, not the name typed";
}

TEST(Installer, EmptyArchiveInstallsNothingAndDeletesItself) {
  Install in;
  // No records at all is still a valid package, so the run counts as a success and the installer
  // goes as after any other.
  run(&in, Records{});
  EXPECT_EQ(in.result.status, 0) << in.result.err;
  EXPECT_FALSE(exists(in.installer));
}

}  // namespace

// A scratch directory gives back the write bits a test took away before it
// goes; a link in it to a directory outside (a test's link to "/", say)
// must not hand that directory's modes to the scratch's owner.
TEST(Scratch, GoingLeavesWhatItsLinksPointAtAsItWas) {
  Scratch outside;
  ASSERT_EQ(chmod(outside.dir.c_str(), 0755), 0);
  {
    Scratch s;
    ASSERT_EQ(symlink(outside.dir.c_str(), s.path("out").c_str()), 0);
  }
  EXPECT_EQ(mode_of(outside.dir) & 07777, 0755u);
}
