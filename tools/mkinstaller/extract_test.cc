// mkinstaller extract: what an installer holds, laid out under a directory
// as a new installation would lay it out, with nothing deleted or run and
// nothing written outside that directory.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/format.h"
#include "archive/meta.h"
#include "platform/test_hooks.h"
#include "tests/support.h"
#include "tools/mkinstaller/extract.h"
#include "tools/mkinstaller/packer_test_support.h"

namespace {

// 1994-01-27 02:35:00, packed, and as seconds since 1970 in UTC.
constexpr uint16_t DATE = 0x1C3B, TIME = 0x1460;
// DATE holds 14 years since 1980, month 1 and day 27; TIME holds hour 2, minute 35 and second 0.
// The tree listings below spell the value out as 759638100, so the constants and those strings
// change together.
constexpr int64_t SECONDS = 759638100;

// Two routes to the same files are compared: the built installer run in one directory, and extract
// on the same SETUP into another. The trees must be equal, so extract is held to what the
// installer really does, not to a list kept here.
TEST(Extract, TheDemoPackageLaysOutAsANewInstallationInstallsIt) {
  Scratch s;
  RunResult r =
      run_mkinstaller({"build", "-o", "SETUP", "--stub", stub_path(), DEMO_MANIFEST}, s.dir);
  ASSERT_EQ(r.status, 0) << r.err;
  // The real installer, run in a directory without CONFIG.DAT.
  std::filesystem::create_directory(s.path("installed"));
  std::filesystem::copy_file(s.path("SETUP"), s.path("installed/SETUP"));
  // A packed date and time name no zone; TZ=UTC0 settles which one this run has, so the dates in
  // its tree are definite.
  r = run_process({s.path("installed/SETUP")}, s.path("installed"), {"TZ=UTC0"});
  ASSERT_EQ(r.status, 0) << r.err;

  r = run_mkinstaller({"extract", "SETUP", "extracted"}, s.dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0].rfind("extracted: 9 members (", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" and 0 stamps in 4 directories; 0 deletes and 0 commands not carried"),
            std::string::npos)
      << lines[0];

  std::map<std::string, std::string> installed = tree_of(s.path("installed"));
  EXPECT_EQ(installed.size(), 12u);  // 9 members, DATA, DATA/MSGS, LANG, and no SETUP
  EXPECT_EQ(tree_of(s.path("extracted")), installed);
}

// The records mix what extract carries out (directories, members, a stamp) with what it must only
// count (a delete, a command) or pass over (an unknown kind). The summary's counts, the files left
// behind and the absence of RAN together show which was which.
TEST(Extract, LaysOutDirectoriesMembersAndStampsButNeverDeletesOrRuns) {
  Scratch s;
  Records records;
  put(&records, REC_KEEP_ON);
  put(&records, REC_DIR, ".");
  put(&records, REC_FILE, "CONFIG.DAT", TIME, DATE, "packaged settings");
  put(&records, REC_KEEP_OFF);
  put(&records, REC_DELETE, "OLD.TXT");
  // RAN is a relative name, so a command that did run could leave it in the working directory or
  // in out; both places are looked at below.
  put(&records, REC_EXEC, "touch RAN");
  // An empty directory name is the directory itself, never "/".
  put(&records, REC_DIR, "");
  put(&records, REC_FILE, "PROG", TIME, DATE, "#!/bin/sh\necho hi\n");
  put(&records, REC_DIR, "SUB");
  put(&records, REC_STAMP, "STAMP", TIME, DATE);
  put(&records, REC_FILE, "EMPTY", TIME, DATE, "");
  put(&records, 0x0102, "unknown kind");
  write_installer(s.path("setup"), records);
  // What a user already has there: kept rules do not apply, deletes do not.
  std::filesystem::create_directory(s.path("out"));
  write_file(s.path("out/CONFIG.DAT"), "the user's settings");
  write_file(s.path("out/OLD.TXT"), "to be deleted by the installer");

  RunResult r = run_mkinstaller({"extract", "setup", "out/"}, s.dir);
  ASSERT_EQ(r.status, 0) << r.err;
  // 17 bytes of CONFIG.DAT, 18 of PROG and 0 of EMPTY make the 35. Three directory records give 2
  // directories, since "." and the empty name both mean out itself. The trailing slash of "out/"
  // is gone from the report.
  EXPECT_EQ(r.out,
            "out: 3 members (35 bytes) and 1 stamp in 2 directories; 1 delete and 1 command not "
            "carried out\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(s.path("out/CONFIG.DAT")), "packaged settings");
  EXPECT_EQ(read_file(s.path("out/OLD.TXT")), "to be deleted by the installer");
  EXPECT_FALSE(exists(s.path("RAN")));
  EXPECT_FALSE(exists(s.path("out/RAN")));
  EXPECT_EQ(mode_of(s.path("out/PROG")), 0755u);  // a script, as the installer makes it
  EXPECT_EQ(mode_of(s.path("out/CONFIG.DAT")), 0644u);
  for (const char* path : {"out/CONFIG.DAT", "out/PROG", "out/SUB/STAMP", "out/SUB/EMPTY"})
    EXPECT_EQ(mtime_of(s.path(path)), SECONDS) << path;
  EXPECT_EQ(read_file(s.path("out/SUB/STAMP")), "");
  // CONFIG.DAT, OLD.TXT, PROG, SUB, SUB/STAMP and SUB/EMPTY make the 6; a directory counts as an
  // entry.
  EXPECT_EQ(tree_of(s.path("out")).size(), 6u);  // nothing else, no temporary file
}

TEST(Extract, CompressedMembersAreWrittenUnpacked) {
  Scratch s;
  std::string text;
  for (int i = 0; text.size() < 300000; i++) text += "line " + std::to_string(i) + "\n";
  const std::string script = "#!/bin/sh\n" + text.substr(0, 20000);
  Records records;
  put(&records, REC_DIR, ".");
  put_compressed(&records, "TEXT.TXT", TIME, DATE, text);
  // A program is known by its unpacked first bytes, not by the frame's.
  put_compressed(&records, "RUN.SH", TIME, DATE, script);
  put_compressed(&records, "EMPTY.DAT", TIME, DATE, "");
  put(&records, REC_FILE, "STORED.TXT", TIME, DATE, "as it is");
  write_installer(s.path("setup"), records);

  RunResult r = run_mkinstaller({"extract", "setup", "out"}, s.dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The total counts unpacked bytes: the text, the script, 0 for EMPTY.DAT and 8 for "as it is".
  const size_t bytes = text.size() + script.size() + 8;
  EXPECT_EQ(r.out, "out: 4 members (" + std::to_string(bytes) +
                       " bytes) and 0 stamps in 1 directory; 0 deletes and 0 commands not "
                       "carried out\n");
  std::map<std::string, std::string> tree = tree_of(s.path("out"));
  // Modes are listed in decimal: 420 is 0644 and 493 is 0755. EXPECT_TRUE on the comparison,
  // unlike EXPECT_EQ, does not print both long strings when they differ.
  EXPECT_TRUE(tree["TEXT.TXT"] == "file mode 420 mtime 759638100 data " + text);
  EXPECT_TRUE(tree["RUN.SH"] == "file mode 493 mtime 759638100 data " + script);
  EXPECT_EQ(tree["EMPTY.DAT"], "file mode 420 mtime 759638100 data ");
  EXPECT_EQ(tree["STORED.TXT"], "file mode 420 mtime 759638100 data as it is");
  // The lookups above add an entry for a name that is missing, so this size says something only
  // together with them: the four names are right and there is no fifth.
  EXPECT_EQ(tree.size(), 4u);

  // A damaged frame is found before anything is created.
  std::string damaged = read_file(s.path("setup"));
  // Compressing the same text again must give the bytes that put_compressed stored, since that is
  // how the frame is found in the file; the assertion stops the test where it does not.
  const std::string frame = zstd_frame(text);
  const size_t at = damaged.find(frame);
  ASSERT_NE(at, std::string::npos);
  // A zstd checksum stands at the end of its frame, so flipping a bit of the last byte leaves the
  // compressed blocks intact and spoils only the checksum.
  damaged[at + frame.size() - 1] ^= 1;
  write_file(s.path("damaged"), damaged);
  r = run_mkinstaller({"extract", "damaged", "again"}, s.dir);
  EXPECT_EQ(r.status, 2);
  // The offset reported is that of the record's header, which lies directly before the frame: at
  // less RECORD_HEADER_SIZE.
  EXPECT_EQ(r.err, "mkinstaller: damaged: damaged at offset " +
                       std::to_string(at - RECORD_HEADER_SIZE) +
                       ": member \"TEXT.TXT\": compressed data damaged: their checksum does not "
                       "match\n");
  EXPECT_FALSE(exists(s.path("again")));
}

// Each name in the package is already taken in out by something that is no regular file. A member
// replaces the link or the FIFO with a new file; a stamp would have to change what is there, so it
// refuses and is counted, hence status 1.
TEST(Extract, NeverFollowsALinkOrWritesIntoAFifoAtAMemberPath) {
  Scratch s;
  Records records;
  put(&records, REC_DIR, ".");
  put(&records, REC_FILE, "LINK.TXT", TIME, DATE, "new contents");
  put(&records, REC_FILE, "FIFO", TIME, DATE, "into the fifo?");
  put(&records, REC_STAMP, "STAMPED", TIME, DATE);
  write_installer(s.path("setup"), records);
  std::filesystem::create_directory(s.path("outside"));
  write_file(s.path("outside/victim"), "outside");
  write_file(s.path("outside/dated"), "outside");
  int64_t dated = mtime_of(s.path("outside/dated"));
  std::filesystem::create_directory(s.path("out"));
  ASSERT_EQ(symlink("../outside/victim", s.path("out/LINK.TXT").c_str()), 0);
  ASSERT_EQ(mkfifo(s.path("out/FIFO").c_str(), 0600), 0);
  ASSERT_EQ(symlink("../outside/dated", s.path("out/STAMPED").c_str()), 0);

  // A write into the FIFO would block: the run ending at all is the check.
  RunResult r = run_mkinstaller({"extract", "setup", "out"}, s.dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "mkinstaller: out/STAMPED: not a regular file; the stamp leaves it alone\n"
            "mkinstaller: 1 record not laid out as the package says\n");
  EXPECT_EQ(read_file(s.path("outside/victim")), "outside");
  EXPECT_EQ(read_file(s.path("outside/dated")), "outside");
  // The date is compared as well as the contents, since a stamp that followed the link could
  // change the date and leave the contents as they were.
  EXPECT_EQ(mtime_of(s.path("outside/dated")), dated);
  std::map<std::string, std::string> tree = tree_of(s.path("out"));
  EXPECT_EQ(tree["LINK.TXT"], "file mode 420 mtime 759638100 data new contents");
  EXPECT_EQ(tree["FIFO"], "file mode 420 mtime 759638100 data into the fifo?");
  EXPECT_EQ(tree["STAMPED"], "link mode 511");
  EXPECT_EQ(tree.size(), 3u);
}

// A link along a member's path leads out of the directory only where its
// owner, and the owner of each directory it leads through, is the user
// who runs extract or the superuser.
TEST(Extract, LeavesTheDirectoryOnlyThroughLinksOfTheUserOrTheSuperuser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the superuser, to give a link away";
  struct Case {
    const char* what;
    // The test runs as the superuser, so extract's own user and the superuser are both id 0: one
    // case covers the allowed owners, and 65534 is another user.
    unsigned owner;  // of the link DATA
    int status;
    const char* err;
  } cases[] = {
      {"the superuser's link", 0, 0, ""},
      {"another user's link", 65534, 1,
       "mkinstaller: out/DATA/NEW.CFG: the link DATA leads out of the directory and is owned "
       "by another user; not followed\n"
       "mkinstaller: out/DATA/STAMP.DAT: the link DATA leads out of the directory and is owned "
       "by another user; not followed\n"
       "mkinstaller: out/DATA/SUB: the link DATA leads out of the directory and is owned by "
       "another user; not followed\n"
       "mkinstaller: 3 records not laid out as the package says\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    Records records;
    put(&records, REC_DIR, "DATA");
    put(&records, REC_FILE, "NEW.CFG", TIME, DATE, "new");
    put(&records, REC_STAMP, "STAMP.DAT", TIME, DATE);
    // A directory record's path starts from the installation directory, not from the directory
    // before it, so this is out/DATA/SUB and not out/DATA/DATA/SUB. The backslash separates as "/"
    // does.
    put(&records, REC_DIR, "DATA\\SUB");
    write_installer(s.path("setup"), records);
    std::filesystem::create_directory(s.path("elsewhere"));
    std::filesystem::create_directory(s.path("out"));
    ASSERT_EQ(symlink(s.path("elsewhere").c_str(), s.path("out/DATA").c_str()), 0);
    // lchown changes the link itself; chown would follow it and give away the directory elsewhere.
    ASSERT_EQ(lchown(s.path("out/DATA").c_str(), c.owner, c.owner), 0);
    RunResult r = run_mkinstaller({"extract", "setup", "out"}, s.dir);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(exists(s.path("elsewhere/NEW.CFG")), c.status == 0);
    EXPECT_EQ(exists(s.path("elsewhere/SUB")), c.status == 0);
  }
}

TEST(Extract, AnUnsafeOrDamagedPackageIsRefusedBeforeAnythingIsCreated) {
  Scratch s;
  struct Case {
    uint16_t kind;
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {REC_DIR, "..\\UP", "path \"..\\UP\" leaves the installation directory"},
      {REC_FILE, "..\\X", "path \"..\\X\" leaves the installation directory"},
      {REC_STAMP, "\\ROOT", "path \"\\ROOT\" leaves the installation directory"},
      {REC_DIR, "C:\\", "path \"C:\\\" leaves the installation directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Records records;
    // Each bad package begins with a valid record, so extract would have something to create
    // before it came to the bad path. That out does not exist afterwards shows that the records
    // are checked first.
    put(&records, REC_DIR, ".");
    put(&records, c.kind, c.name, TIME, DATE, c.kind == REC_FILE ? "data" : "");
    write_installer(s.path("setup"), records);
    RunResult r = run_mkinstaller({"extract", "setup", "out"}, s.dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("mkinstaller: setup: damaged at offset ", 0), 0u) << r.err;
    EXPECT_FALSE(exists(s.path("out")));
  }
  write_file(s.path("text"), "no installer\n");
  RunResult r = run_mkinstaller({"extract", "text", "out"}, s.dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "mkinstaller: text: not an installer: no executable image at its start\n");
  EXPECT_FALSE(exists(s.path("out")));
}

// The directory extract works in, swapped for a link to a directory
// outside while it gives a file there its mode or date: what it still does
// at that path is done in the directory it opened, and nothing outside is
// touched, though a file planted there under the temporary's name waits
// to be renamed.
struct Swap {
  // An empty dir means that no swap is pending: so it is at the start, and again once the hook has
  // done its work.
  std::string dir, outside;
  int change;
} swap;

// Called at attribute changes, it waits for the kind that the case names, swaps the directory once
// and returns 0 on either path, as the extraction is to go on and succeed.
int swap_at_change(int, int change) {
  if (change != swap.change || swap.dir.empty()) return 0;
  std::filesystem::rename(swap.dir, swap.dir + ".moved");
  std::filesystem::create_directory_symlink(swap.outside, swap.dir);
  swap.dir.clear();
  return 0;
}

// extract_installer is called in this process, not run as a program, because the hook must be in
// place and the planted file must bear the process id that the temporary's name ends in. After the
// swap the path out/SUB leads to outside, so work done by path would show there.
TEST(Extract, ADirectorySwappedForALinkWhileAtWorkThereLeadsNothingOut) {
  struct Case {
    const char* what;
    int change;  // the swap comes just before it
    bool stamp;  // else the member is renamed onto its name afterwards
  } cases[] = {
      {"a stamp's date, after its mode", CHANGE_MODE, true},
      {"a member's rename, after its date", CHANGE_DATE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    Records records;
    put(&records, REC_DIR, "SUB");
    put(&records, REC_FILE, "FILE.DAT", TIME, DATE, "packaged");
    if (c.stamp) {
      RecordHeader h;
      // The marker's mode and date belong to the record after it, so the stamp dates the file
      // 1700000000 instead of DATE and TIME, which tells the stamp's work from the member's.
      FileMeta m = {META_MODE | META_DATE, 0640, 1700000000, 0};
      meta_marker_encode(&h, &m);
      put_header(&records, h);
      put(&records, REC_STAMP, "FILE.DAT", TIME, DATE);
    }
    write_installer(s.path("setup"), records);
    std::filesystem::create_directories(s.path("outside"));
    write_file(s.path("outside/FILE.DAT"), "outside");
    write_file(s.path("outside/.mkinstaller-partial-" + std::to_string(getpid())), "planted");
    const std::map<std::string, std::string> outside = tree_of(s.path("outside"));
    swap = Swap{s.path("out/SUB"), s.path("outside"), c.change};
    int status;
    {
      ScopedTestHooks hooks({.attribute_fault = swap_at_change});
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      status = extract_installer(s.path("setup").c_str(), s.path("out").c_str());
      std::string err = testing::internal::GetCapturedStderr();
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(status, 0) << err;
    }
    // The comparison of outside would also hold if no swap had taken place, so the swap itself is
    // checked first.
    EXPECT_TRUE(swap.dir.empty()) << "the hook never came";
    EXPECT_EQ(tree_of(s.path("outside")), outside);
    const std::string moved = s.path("out/SUB.moved/FILE.DAT");
    EXPECT_EQ(read_file(moved), "packaged");
    EXPECT_EQ(mtime_of(moved), c.stamp ? 1700000000 : SECONDS);
  }
}

}  // namespace
