// The packer as the user runs it: the real mkinstaller binary on manifests
// and source files in a scratch directory, and the files it writes read
// back through the archive's own validation.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "archive/format.h"
#include "archive/validate.h"
#include "platform/file.h"
#include "platform/process.h"
#include "tests/support.h"
#include "tools/mkinstaller/build.h"
#include "tools/mkinstaller/packer_test_support.h"

namespace {

// Local time is UTC in every run unless a test says otherwise, so the
// dates taken from files are known.
const char* const UTC = "TZ=UTC0";

// Runs the binary with cwd as its current directory, so relative names in args, and in the
// messages that repeat them, are relative to it.
RunResult mkinstaller(const std::vector<std::string>& args, const std::string& cwd,
                      std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {MKINSTALLER};
  argv.insert(argv.end(), args.begin(), args.end());
  // The defaults go in front of the caller's entries, so that a test can still replace them, as
  // the runs with TZ=XST-5 or SOURCE_DATE_EPOCH=0 do. The bare name SOURCE_DATE_EPOCH, without
  // "=", stands for a run that has no epoch, whatever the environment of the tests holds; dates
  // then come from the files.
  env.insert(env.begin(), {UTC, "SOURCE_DATE_EPOCH"});
  return run_process(argv, cwd, env);
}

// The manifest and the output are named relative to the scratch directory. That keeps messages
// free of its changing path, and tests can compare them as a whole.
RunResult build(const Scratch& s, const std::string& manifest = "manifest",
                const std::string& out = "out", std::vector<std::string> env = {}) {
  return mkinstaller({"build", "-o", out, "--stub", stub_path(), manifest}, s.dir, env);
}

// A failed ASSERT here leaves this helper but not the test that called it; the test goes on and
// fails at its own checks.
void write_dated(const std::string& path, const std::string& data, time_t mtime) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  write_file(path, data);
  // The date is set through a descriptor opened after the write, since writing would move the date
  // again.
  int fd = file_open_read(path.c_str());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(file_set_mtime(fd, mtime), 0);
  file_close(fd);
}

// Counts line ends, so text without a final newline gives one less than the lines a reader sees. A
// message expected as one line must therefore end its line as well.
size_t count_lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// With the date in the upper half, comparing two values compares the moments: 1994-01-27 02:35:00
// is 0x1C3B1460, and any later packed moment is a larger number.
uint32_t packed(uint16_t date, uint16_t time) { return (uint32_t)date << 16 | time; }

uint32_t packed_now() {
  LocalTime t;
  seconds_to_local_time(time(nullptr), &t);
  uint16_t date, tm;
  pack_stamp(&t, &date, &tm);
  return packed(date, tm);
}

// The list and the verify of the package RecordsDecodeAsTheManifestWritesThem
// builds, whose records validation found as f.
void expect_sample_listed_and_verified(const Scratch& s, const std::vector<FoundRecord>& f) {
  // Both commands run on the "out" that the calling test has just built, and f must come from that
  // same file, since the expected offsets are taken from it.
  RunResult list = mkinstaller({"list", "out"}, s.dir);
  ASSERT_EQ(list.status, 0) << list.err;
  // The digest record that the build adds has a line too, so the count is that of f and not of the
  // manifest's lines.
  EXPECT_EQ(count_lines(list.out), f.size());
  // Offsets right-aligned in 10 columns, then kind, size, date and the
  // path each directory, member and stamp installs, as unzip -l shows it.
  auto listed = [&](size_t i, const char* rest) {
    // The offset must have at most ten digits: the subtraction is unsigned and would wrap for a
    // longer one.
    std::string offset = std::to_string(f[i].offset);
    return std::string(10 - offset.size(), ' ') + offset + rest + "\n";
  };
  // The numbers are indexes into f, the same as in expected[] of the test below. The stored names
  // of 4 and 7 are "empty.dat" and "PROG.EXE"; list puts the directory in force in front, so one
  // reads DATA/SUB/empty.dat, and the other, under ".", stays bare. Separators are shown as "/",
  // though the records hold "\". STAMP.TXT is left out, as its date is the time of the build.
  const std::pair<size_t, const char*> lines[] = {
      {2, "  file           8192  1994-01-27 02:35:00  DATA/CONFIG.DAT"},
      {3, "  dir                                       DATA/SUB"},
      {4, "  file              0  2007-06-30 23:59:58  DATA/SUB/empty.dat"},
      {5, "  endkeep"},
      {7, "  file        3145728  2107-12-31 23:59:58  PROG.EXE"},
      {10, "  delete                                    OLD/GONE.EXE"},
      {11, "  exec                                      echo  hi"},
  };
  for (const auto& [i, rest] : lines)
    EXPECT_NE(list.out.find(listed(i, rest)), std::string::npos) << listed(i, rest) << list.out;
  RunResult verify = mkinstaller({"verify", "out"}, s.dir);
  EXPECT_EQ(verify.status, 0);
  // The 13 records are the manifest's 12 and the digest. Members are the three files, not the two
  // stamps, and their data is 8192 + 0 + 3145728 = 3153920 bytes.
  EXPECT_EQ(verify.out,
            "out: ok, digest matches: 13 records, 3 members, 3153920 bytes of member data\n");
  EXPECT_EQ(verify.err, "");
}

// A record as a test expects it: its data compared where given.
struct ExpectedRecord {
  uint16_t kind;
  const char* name;
  uint16_t date, time;
  // A null pointer means that size and data are not compared. An empty file points to an empty
  // string instead, so that its size is still checked to be 0.
  const std::string* data;
};

TEST(Build, RecordsDecodeAsTheManifestWritesThem) {
  Scratch s;
  // Sources relative to the manifest's directory, which is not the
  // current one; odd seconds are rounded down to even ones.
  std::string config = pattern(8192, 1), program = pattern(3 << 20, 2);
  // The three dates have odd seconds on purpose. The last is the final second of 2107, which must
  // round down to :58 and stay in range; rounding up would leave it.
  write_dated(s.path("pkg/data/config.dat"), config, 759638101);  // 1994-01-27 02:35:01
  write_dated(s.path("pkg/data/empty.dat"), "", 1183247999);      // 2007-06-30 23:59:59
  write_dated(s.path("pkg/bin/prog.exe"), program, 4354819199);   // 2107-12-31 23:59:59
  write_file(s.path("pkg/manifest"),
             "keep\n"
             "dir DATA\n"
             "file data/config.dat CONFIG.DAT\n"
             "dir DATA/SUB\n"
             "file data/empty.dat\n"
             "endkeep\n"
             "dir .\n"
             "file bin/prog.exe PROG.EXE\n"
             "stamp STAMP.TXT\n"
             "stamp OLD.TXT 1980-01-01 00:00:00\n"
             "delete OLD/GONE.EXE\n"
             "exec echo  hi\n");
  write_file(s.path("out"), "an older build");  // replaced
  // The undated stamp can't be known beforehand, so the clock is read on both sides of the build.
  // Both readings are packed like the stamp itself, in steps of two seconds, so the bounds hold
  // even when all three fall in one step.
  uint32_t before = packed_now();
  RunResult r = build(s, "pkg/manifest");
  uint32_t after = packed_now();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The manifest has no product line, and the warning about that is all that may appear.
  EXPECT_EQ(r.err, no_product_warning("pkg/manifest"));
  EXPECT_EQ(mode_of(s.path("out")), 0755u);
  // Nothing but the output and the sources remains: the temporary file the build writes beside OUT
  // is gone.
  EXPECT_EQ(names_in(s.dir), (std::set<std::string>{"out", "pkg"}));

  std::string file = read_file(s.path("out"));
  std::string stub = read_file(stub_path());
  // The installer is the stub, byte for byte, with the archive behind it.
  EXPECT_EQ(file.substr(0, stub.size()), stub);
  ArchiveInfo info;
  std::vector<FoundRecord> f = records_of(s.path("out"), &info);
  // The first record follows the stub directly, with no padding between them.
  EXPECT_EQ(info.archive_offset, stub.size());
  const std::string empty;
  // Member names are stored without their directory, which the last REC_DIR before them gives. The
  // dates are written as their fields: 27 is 2007 counted from 1980, 127 is 2107, and 29 is the
  // 59th second halved and rounded down.
  const ExpectedRecord expected[] = {
      {REC_KEEP_ON, "", 0, 0, nullptr},
      {REC_DIR, "DATA", 0, 0, nullptr},
      {REC_FILE, "CONFIG.DAT", 0x1C3B, 0x1460, &config},
      {REC_DIR, "DATA\\SUB", 0, 0, nullptr},
      {REC_FILE, "empty.dat", (27 << 9) | (6 << 5) | 30, (23 << 11) | (59 << 5) | 29, &empty},
      {REC_KEEP_OFF, "", 0, 0, nullptr},
      {REC_DIR, ".", 0, 0, nullptr},
      {REC_FILE, "PROG.EXE", (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29, &program},
      {REC_STAMP, "STAMP.TXT", 0, 0, nullptr},  // the build time, below
      {REC_STAMP, "OLD.TXT", (1 << 5) | 1, 0, nullptr},
      {REC_DELETE, "OLD\\GONE.EXE", 0, 0, nullptr},
      {REC_EXEC, "echo  hi", 0, 0, nullptr},
  };
  // The build ends the archive with its digest.
  ASSERT_EQ(f.size(), std::size(expected) + 1);
  EXPECT_EQ(record_kind(&f.back().header), REC_DIGEST);
  for (size_t i = 0; i < std::size(expected); i++) {
    SCOPED_TRACE(expected[i].name);
    const RecordHeader* h = &f[i].header;
    EXPECT_EQ(record_kind(h), expected[i].kind);
    EXPECT_EQ(f[i].name(), expected[i].name);
    // Kinds without the member layout have no date fields to read. Record 8 is the stamp that
    // holds the build time, compared with the two clock readings after the loop.
    if (kind_has_member_layout(expected[i].kind) && i != 8) {
      EXPECT_EQ(record_date(h), expected[i].date);
      EXPECT_EQ(record_time(h), expected[i].time);
    }
    if (expected[i].data) {
      // The size has to match before the bytes are compared, since the comparison takes its length
      // from the expected data.
      ASSERT_EQ(record_size(h), expected[i].data->size());
      // Data starts right behind the record's header. The comparison is wrapped in EXPECT_TRUE so
      // that a mismatch does not print 3 MiB of bytes.
      EXPECT_TRUE(file.compare(f[i].offset + RECORD_HEADER_SIZE, expected[i].data->size(),
                               *expected[i].data) == 0);
    }
  }
  // Both halves are compared as one number; date and time apart would fail for a build that runs
  // over midnight.
  uint32_t stamped = packed(record_date(&f[8].header), record_time(&f[8].header));
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);

  // list shows the same records, one a line; verify sums them up.
  expect_sample_listed_and_verified(s, f);
}

// Goes past reading the archive back: the finished installer itself is run, and what it leaves on
// the disk is compared with the sources.
TEST(Build, TheInstallerBuiltInstallsThePackage) {
  Scratch s;
  write_dated(s.path("pkg/a.txt"), "alpha\n", 759638101);
  write_dated(s.path("pkg/b.dat"), pattern(100000), 1000000000);  // 2001-09-09 01:46:40
  write_file(s.path("pkg/manifest"),
             "dir .\n"
             "file a.txt README.TXT\n"
             "dir DATA\n"
             "file b.dat B.DAT\n"
             "stamp DONE 1994-01-27 02:35:00\n");
  std::filesystem::create_directory(s.path("target"));
  // The output is written into the directory that will be installed into, which must exist before
  // the build.
  ASSERT_EQ(build(s, "pkg/manifest", "target/setup").status, 0);
  // The zone is given here too, because the packed dates hold no zone: the installer has to read
  // them in the zone they were written in, or the dates checked below would shift.
  RunResult r = run_process({s.path("target/setup")}, s.path("target"), {UTC});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(s.path("target/README.TXT")), "alpha\n");
  // One second less than the source's date 759638101, which the two-second steps can't hold. The
  // date of b.dat is even and comes back unchanged.
  EXPECT_EQ(mtime_of(s.path("target/README.TXT")), 759638100);
  EXPECT_TRUE(read_file(s.path("target/DATA/B.DAT")) == pattern(100000));
  EXPECT_EQ(mtime_of(s.path("target/DATA/B.DAT")), 1000000000);
  // The stamp stands behind "dir DATA" and so lands there, not beside README.TXT.
  EXPECT_EQ(mtime_of(s.path("target/DATA/DONE")), 759638100);
  // The installer deletes its own file once it has installed the package.
  EXPECT_FALSE(exists(s.path("target/setup")));
}

// Two builds from equal contents but with other file dates and another time zone have to give one
// and the same file.
TEST(Build, SourceDateEpochGivesTheSameBytesWhateverTheFilesAndZone) {
  Scratch s;
  write_file(s.path("manifest"),
             "dir .\n"
             "file a.txt\n"
             "file b.bin\n"
             "stamp NOW.TXT\n"
             "stamp KEPT.TXT 1994-01-27 02:35:00\n");
  write_dated(s.path("a.txt"), "text", 759638100);
  write_dated(s.path("b.bin"), pattern(70000), 1000000000);
  // The second is odd, so the packed time must be :20, stored as 10.
  const char* epoch = "SOURCE_DATE_EPOCH=1700000001";  // 2023-11-14 22:13:21 UTC
  ASSERT_EQ(build(s, "manifest", "one", {epoch}).status, 0);
  // Only the dates change; the contents are written again as they were.
  write_dated(s.path("a.txt"), "text", 1183247999);
  write_dated(s.path("b.bin"), pattern(70000), 4354819199);
  // In the POSIX form, XST-5 is a zone five hours ahead of UTC. Equal bytes therefore show that
  // the epoch is turned into a calendar date in UTC and not in local time.
  ASSERT_EQ(build(s, "manifest", "two", {epoch, "TZ=XST-5"}).status, 0);
  EXPECT_TRUE(read_file(s.path("one")) == read_file(s.path("two")));

  ArchiveInfo info;
  std::vector<FoundRecord> f = records_of(s.path("one"), &info);
  // One dir, two files, two stamps and the digest make six.
  ASSERT_EQ(f.size(), 6u);  // and the digest
  // The fields of 2023-11-14 22:13:20: 43 years from 1980, month 11, day 14, then hour 22, minute
  // 13 and 20 seconds halved.
  const uint16_t date = (43 << 9) | (11 << 5) | 14, time = (22 << 11) | (13 << 5) | 10;
  // Records 1 and 2 are the files and 3 is the undated stamp; the epoch replaces the dates of the
  // files as well as the build time.
  for (size_t i = 1; i <= 3; i++) {
    EXPECT_EQ(record_date(&f[i].header), date) << f[i].name();
    EXPECT_EQ(record_time(&f[i].header), time) << f[i].name();
  }
  // A date written in the manifest stays as written.
  EXPECT_EQ(record_date(&f[4].header), 0x1C3B);
  EXPECT_EQ(record_time(&f[4].header), 0x1460);
}

TEST(Build, NamesUpToTheirLimitsAreStoredWhole) {
  Scratch s;
  write_file(s.path("ABCDEFGH.TXT"), "x");
  // The names are as long as their fields allow: 15 characters for the directory, 12 for the file
  // and the stamp, 21 for the delete path and for the command, which counts its blank.
  write_file(s.path("manifest"),
             "dir ABCDEFGHIJKLMNO\n"
             "file ABCDEFGH.TXT\n"
             "stamp STAMPNAM.TXT\n"
             "delete 0123456789ABCDEFGHIJK\n"
             "exec echo 56789ABCDEFGHIJK\n");
  ASSERT_EQ(build(s).status, 0);
  ArchiveInfo info;
  std::vector<FoundRecord> f = records_of(s.path("out"), &info);
  ASSERT_EQ(f.size(), 6u);  // and the digest
  const char* names[] = {"ABCDEFGHIJKLMNO", "ABCDEFGH.TXT", "STAMPNAM.TXT", "0123456789ABCDEFGHIJK",
                         "echo 56789ABCDEFGHIJK"};
  // A name cut short by one character or run together with the next field would differ here.
  for (size_t i = 0; i < std::size(names); i++) EXPECT_EQ(f[i].name(), names[i]);
  // The NUL of a 12-character member name is the last byte of its field.
  EXPECT_EQ(f[1].header.bytes[NAME_OFFSET + 12], 0);
  // The delete path has 21 characters, so its NUL stands at 21, counted from the start of the name
  // field.
  EXPECT_EQ(f[3].header.bytes[NAME_OFFSET + 21], 0);
}

// Each fault in a manifest, with the line it names and part of the reason.
// Texts one over the limits of long names.
#define C10 "abcdefghij"
// These are macros and not constants because adjacent string literals join when compiled, which
// lets a table entry build a long line out of them.
#define C100 C10 C10 C10 C10 C10 C10 C10 C10 C10 C10
#define C200 C100 C100
// 200 + 50 + 6 = 256, one more than a component may have.
#define C256 C200 C10 C10 C10 C10 C10 "abcdef"
// 5 * 200 + 10 + 5 = 1015. With "echo " in front and "abcde" behind it, the command has 1025
// characters.
#define C1015 C200 C200 C200 C200 C200 C10 "abcde"
// Five components of 200, five separators and a last component of 20 make 1025. No component comes
// near 255, so only the limit of the whole path is broken.
#define P1025                              \
  C200 "/" C200 "/" C200 "/" C200 "/" C200 \
       "/"                                 \
       "abcdefghijklmnopqrst"

// The reason is a part of the message to be found, not the whole; the line is compared exactly.
struct Fault {
  const char* manifest;
  int line;
  const char* reason;
};

// Each manifest breaks a rule at the line given, and lines before it are valid so that they don't
// fail first. Members after endkeep need their directory named again when the last dir stood
// inside the section. A path installed twice is found by its full path: the two X of one case are
// both A/X, though "dir ." stands between them, and a keep section makes no difference.
const Fault faults[] = {
    {"frob x\n", 1, "unknown directive \"frob\""},
    {"DIR .\n", 1, "unknown directive \"DIR\""},
    {"# comment\n\n  \ndir .\nbogus\n", 5, "unknown directive \"bogus\""},
    {"dir\n", 1, "expected \"dir NAME\""},
    {"dir A B\n", 1, "expected \"dir NAME\""},
    {"keep now\n", 1, "expected \"keep\" alone"},
    {"dir .\nrollback\n", 2, "rollback, keep-previous and exec-rollback need the record line"},
    {"record\nrollback\ndir .\nrollback\n", 4, "a second rollback line"},
    {"record\nkeep-previous now\ndir .\n", 2, "expected \"keep-previous\" alone"},
    {"record\nexec-rollback\ndir .\n", 2, "expected \"exec-rollback COMMAND\""},
    {"dir .\nfile\n", 2, "expected \"file SOURCE [NAME]\""},
    {"dir .\nfile a.txt B C\n", 2, "expected \"file SOURCE [NAME]\""},
    {"dir .\nstamp S 1994-01-27\n", 2, "expected \"stamp NAME [YYYY-MM-DD HH:MM:SS]\""},
    {"delete\n", 1, "expected \"delete PATH\""},
    {"delete A B\n", 1, "expected \"delete PATH\""},
    {"exec   \t\n", 1, "expected \"exec COMMAND\""},
    // One character over each limit of a long name: a component of 255
    // bytes, a path or a command of 1,024.
    {"dir " C256 "\n", 1, "has 256 characters; at most 255 fit"},
    {"dir A\ndir A/" C256 "\n", 2, "has 256 characters; at most 255 fit"},
    {"dir " P1025 "\n", 1, "has 1025 characters; at most 1024 fit"},
    {"dir .\nfile a.txt " C256 "\n", 2, "has 256 characters; at most 255 fit"},
    {"dir .\nstamp " C256 "\n", 2, "has 256 characters; at most 255 fit"},
    {"delete " P1025 "\n", 1, "has 1025 characters; at most 1024 fit"},
    {"deltree " P1025 "\n", 1, "has 1025 characters; at most 1024 fit"},
    {"exec echo " C1015 "abcde\n", 1, "has 1025 characters; at most 1024 fit"},
    {"delete A//" C200 "\n", 1, "an empty component"},
    {"dir .\nfile a.txt ..\n", 2, "leaves the installation directory"},
    // Where members may stand.
    {"file a.txt\n", 1, "file before the first dir"},
    {"stamp S\n", 1, "stamp before the first dir"},
    {"keep\ndir DATA\nendkeep\nfile a.txt\n", 4, "repeat \"dir DATA\" after endkeep"},
    {"dir .\nkeep\ndir DATA\nendkeep\nstamp S\n", 5, "named inside one (line 3)"},
    {"dir A/B\n", 1, "comes before its parent; add \"dir A\""},
    {"dir A\ndir A/B/C\n", 2, "directory \"A/B/C\" comes before its parent; add \"dir A/B\""},
    {"dir A//B\n", 1, "empty or \".\" component"},
    {"dir A/\n", 1, "empty or \".\" component"},
    {"dir ./A\n", 1, "empty or \".\" component"},
    {"dir .\nfile a.txt SUB/X\n", 2, "holds a path separator"},
    {"dir .\nfile a.txt .\n", 2, "is no file name"},
    // The name the parts of a large member travel under, which an earlier
    // installer deletes behind them.
    {"dir .\nstamp ~Big~\n", 2, "member name \"~Big~\" is the scratch name of the parts"},
    // Paths that would leave the installation directory.
    // Paths as the manifest writes them, with "/".
    {"dir /abs\n", 1, "path \"/abs\" leaves the installation directory"},
    {"dir A/../..\n", 1, "leaves the installation directory"},
    {"dir .\nfile a.txt ..\n", 2, "leaves the installation directory"},
    {"dir .\nstamp ..\\X\n", 2, "leaves the installation directory"},
    {"delete ../X\n", 1, "leaves the installation directory"},
    // Keep sections.
    {"keep\ndir .\nkeep\n", 3, "keep inside the keep section opened on line 1"},
    {"dir .\nendkeep\n", 2, "endkeep outside a keep section"},
    {"keep\nendkeep\nendkeep\n", 3, "endkeep outside a keep section"},
    // Stamp dates.
    {"dir .\nstamp S 1979-12-31 23:59:59\n", 2, "1979-12-31 23:59:59 lies outside 1980-2107"},
    {"dir .\nstamp S 2108-01-01 00:00:00\n", 2, "lies outside 1980-2107"},
    {"dir .\nstamp S 1994-02-30 00:00:00\n", 2, "is no real date and time"},
    {"dir .\nstamp S 1994-01-27 24:00:00\n", 2, "is no real date and time"},
    {"dir .\nstamp S 27.01.1994 02:35:00\n", 2, "is not in the form YYYY-MM-DD HH:MM:SS"},
    {"dir .\x01\n", 1, "control character 0x01"},
    // Sources.
    {"dir .\nfile missing.txt\n", 2, "missing.txt: No such file or directory"},
    {"dir .\nfile sub\n", 2, "sub: is a directory"},
    {"dir .\nfile fifo\n", 2, "fifo: is not a regular file"},
    // Its size says 0, it reads more.
    {"dir .\nfile /proc/self/status STATUS.TXT\n", 2,
     "/proc/self/status: reads more than the 0 bytes its size says (a file of the proc file "
     "system?); not packed"},
    {"dir .\nfile sub/\n", 2, "source \"sub/\" ends in no file name; give NAME"},
    // Nothing to install, or one installed path twice.
    {"", 1, "nothing to install"},
    {"# a comment\n\n", 2, "nothing to install"},
    {"dir .\nfile a.txt\nfile a.txt\n", 3, "\"a.txt\" is installed twice: by line 2 and by line 3"},
    {"dir A\nfile a.txt X\ndir .\ndir A\nfile a.txt X\n", 5,
     "\"A/X\" is installed twice: by line 2 and by line 5"},
    {"dir .\nkeep\nfile a.txt\nendkeep\nfile a.txt\n", 5, "installed twice: by line 3"},
};

TEST(Build, ManifestFaultsNameTheLineAndWriteNothing) {
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.manifest);
    // A fresh directory for each case keeps the check of leftover names exact. The file, the
    // directory and the FIFO in it are the sources that the cases name; missing.txt is left out on
    // purpose.
    Scratch s;
    write_file(s.path("a.txt"), "a");
    std::filesystem::create_directory(s.path("sub"));
    // A plain open of a FIFO for reading waits for a writer, and there is none. The build has to
    // refuse it by its type, or this test would hang.
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
    write_file(s.path("manifest"), f.manifest);
    RunResult r = build(s);
    // Status 2 stands for a fault in what the user gave. The /proc case gets it from
    // check_unchanged: the size is 0, yet a read at offset 0 gives a byte, so the answer is
    // EXIT_BAD_INPUT.
    EXPECT_EQ(r.status, 2);
    std::string start = "mkinstaller: manifest:" + std::to_string(f.line) + ": ";
    EXPECT_EQ(r.err.compare(0, start.size(), start), 0) << r.err;
    EXPECT_NE(r.err.find(f.reason), std::string::npos) << r.err;
    // One line only: the first fault ends the build, and the warning about the missing product
    // line does not follow it.
    EXPECT_EQ(count_lines(r.err), 1u) << r.err;
    // Neither "out" nor a temporary file may be left, at whatever stage the build gave up.
    EXPECT_EQ(names_in(s.dir), (std::set<std::string>{"a.txt", "fifo", "manifest", "sub"}));
  }
}

// Allowed, but likely a slip: the build goes on, and each line says why.
TEST(Build, WarnsOfNamesThatDifferOnlyInCaseAndOfAConfigDatInOtherCase) {
  struct Case {
    const char* manifest;
    const char* warnings;  // the whole of standard error
  };
  // A warning stands on the later of two lines and cites the earlier one, whose spelling it shows
  // second. The last manifest has to stay silent although it holds X twice, names directories
  // again and has both spellings of the config file, one in "." and one in A.
  const Case cases[] = {
      {"dir .\nfile a.txt A.TXT\nfile a.txt a.txt\n",
       "mkinstaller: manifest:3: warning: \"a.txt\" and \"A.TXT\" (line 2) differ only in case: "
       "they are one name on a file system that ignores case\n"},
      {"dir DATA\ndir .\ndir Data\n",
       "mkinstaller: manifest:3: warning: \"Data\" and \"DATA\" (line 1) differ only in case: "
       "they are one name on a file system that ignores case\n"},
      {"dir .\nfile a.txt config.dat\n",
       "mkinstaller: manifest:2: warning: \"config.dat\" is not \"CONFIG.DAT\": an installation "
       "is taken for an update only when it holds \"CONFIG.DAT\"\n"},
      // The same name in two directories, a directory named again, and
      // CONFIG.DAT in a keep section: nothing to say.
      {"dir .\nfile a.txt X\ndir A\nfile a.txt X\ndir .\ndir A\nkeep\ndir .\n"
       "file a.txt CONFIG.DAT\nendkeep\ndir A\nfile a.txt config.dat\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    Scratch s;
    write_file(s.path("a.txt"), "a");
    write_file(s.path("manifest"), c.manifest);
    RunResult r = build(s);
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole of standard error is compared, so the order counts too: warnings about lines
    // first, then the one about the product.
    EXPECT_EQ(r.err, c.warnings + no_product_warning("manifest"));
  }
}

TEST(Build, NulInTheManifestIsAFault) {
  Scratch s;
  // The length is given because the text holds a NUL, at which a constructor taking a C string
  // would stop. It counts 6 characters of the first line and 11 of the second, the NUL and the
  // line end included.
  write_file(s.path("manifest"), std::string("dir .\ndelete A\0B\n", 17));
  RunResult r = build(s);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "mkinstaller: manifest:2: control character 0x00 in the line\n");
}

TEST(Build, DatesOutsideTheFormatAreFaults) {
  Scratch s;
  write_dated(s.path("old.txt"), "old", 170856000);  // 1975-06-01 12:00:00
  write_file(s.path("manifest"), "dir .\nfile old.txt\n");
  struct Case {
    const char* epoch;
    const char* message;
  };
  // The first case has no epoch, so the file's own date fails and its manifest line is named; the
  // others fail on the variable and name that instead. 4354819200 is the first second after 2107.
  // The number with 18 digits is too large to show as a date, so the message gives it in seconds.
  const Case cases[] = {
      {"SOURCE_DATE_EPOCH",
       "mkinstaller: manifest:2: old.txt: last-write date 1975-06-01 12:00:00 lies outside "
       "1980-2107; a \"metadata\" line carries any date\n"},
      {"SOURCE_DATE_EPOCH=0",
       "mkinstaller: SOURCE_DATE_EPOCH: 1970-01-01 00:00:00 lies outside 1980-2107; a \"metadata\" "
       "line carries any date\n"},
      {"SOURCE_DATE_EPOCH=4354819200",
       "mkinstaller: SOURCE_DATE_EPOCH: 2108-01-01 00:00:00 lies outside 1980-2107; a \"metadata\" "
       "line carries any date\n"},
      {"SOURCE_DATE_EPOCH=900000000000000000",
       "mkinstaller: SOURCE_DATE_EPOCH: 900000000000000000 seconds lies outside "
       "1980-2107; a \"metadata\" line carries any date\n"},
      {"SOURCE_DATE_EPOCH=soon",
       "mkinstaller: SOURCE_DATE_EPOCH: \"soon\" is no number of seconds since 1970\n"},
  };
  for (const Case& c : cases) {
    RunResult r = build(s, "manifest", "out", {c.epoch});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.message);
    EXPECT_FALSE(exists(s.path("out")));
  }
  // The epoch stands in for the file's own date.
  EXPECT_EQ(build(s, "manifest", "out", {"SOURCE_DATE_EPOCH=315532800"}).status, 0);
}

// A package without a product line is built all the same, but the packer
// says what the installer will show in place of the product's name; a build
// that fails says its fault alone.
TEST(Build, WarnsOfAPackageWithoutAProductLine) {
  struct Case {
    const char* manifest;
    int status;
    std::string err;
  };
  // The second package has a version, a tagline and a start line but no product, and gets another
  // wording, because less of the installer's own text would show. The last one lacks a product
  // line too, but its missing source is all that is reported.
  const Case cases[] = {
      {"dir .\nfile a.txt\n", 0,
       "mkinstaller: manifest: warning: no product line: the installer shows its own name, "
       "notice and start command (QuorBBS-OS/2 v2.35); name the product with \"product NAME\"\n"},
      {"version 2.40\ntagline Bulletin board\nstart QUOR\ndir .\nfile a.txt\n", 0,
       "mkinstaller: manifest: warning: no product line: the installer names no product, and its "
       "--version its own (QuorBBS-OS/2 v2.35); name the product with \"product NAME\"\n"},
      {"dir .\nfile a.txt\nproduct QuorBBS\n", 0, ""},
      {"dir .\nfile missing.txt\n", 2,
       "mkinstaller: manifest:2: missing.txt: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    Scratch s;
    write_file(s.path("a.txt"), "a");
    write_file(s.path("manifest"), c.manifest);
    RunResult r = build(s);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // The output exists just when the build succeeded; the scratch directory is new for each case,
    // so an earlier output can't mislead.
    EXPECT_EQ(exists(s.path("out")), c.status == 0);
  }
}

TEST(Build, StubMustBeABareExecutableImage) {
  Scratch s;
  write_file(s.path("manifest"), "dir .\n");
  // First makes a complete installer, which the first case then offers as a stub.
  ASSERT_EQ(build(s, "manifest", "installer").status, 0);
  struct Case {
    std::string stub;
    int status;
    std::string message;
  };
  // The 56 bytes are the whole package behind the stub: the record of "dir .", the digest record
  // and the trailer. A change to that manifest or to the format changes the number. A stub with
  // the wrong content gives status 2, one that can't be read gives 1.
  const Case cases[] = {
      {"installer", 2,
       "mkinstaller: installer: 56 bytes follow the executable image (an installer that already "
       "carries a package?); give the bare installer stub\n"},
      {"manifest", 2,
       "mkinstaller: manifest: no ELF executable image; give the bare installer stub\n"},
      {"missing", 1, "mkinstaller: missing: cannot read: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    // The build helper always passes the real stub, so the command is written out here.
    RunResult r = mkinstaller({"build", "-o", "out", "--stub", c.stub, "manifest"}, s.dir);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.message);
    EXPECT_FALSE(exists(s.path("out")));
  }
}

TEST(Build, StubDefaultsToTheOneBesideMkinstaller) {
  Scratch s;
  namespace fs = std::filesystem;
  fs::create_directory(s.path("bin"));
  // The default stub is looked for beside the program that runs, so the program is copied to where
  // the test controls its neighbours.
  fs::copy_file(MKINSTALLER, s.path("bin/mkinstaller"));
  fs::copy_file(stub_path(), s.path("bin/installer-stub"));
  write_file(s.path("manifest"), "dir .\n");
  // No --stub is given. The same command runs twice, with the stub in place and after its removal.
  std::vector<std::string> argv = {s.path("bin/mkinstaller"), "build", "-o", "out", "manifest"};
  RunResult r = run_process(argv, s.dir);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string stub = read_file(stub_path());
  EXPECT_EQ(read_file(s.path("out")).substr(0, stub.size()), stub);
  ArchiveInfo info;
  // The archive is complete and not just attached: its records pass validation, and it starts
  // where the stub ends.
  EXPECT_EQ(records_of(s.path("out"), &info).size(), 2u);  // dir and digest
  EXPECT_EQ(info.archive_offset, stub.size());

  fs::remove(s.path("bin/installer-stub"));
  // With no stub to fall back on, the message gives the full path that was tried, and the status
  // is that of a system error.
  r = run_process(argv, s.dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mkinstaller: " + s.path("bin/installer-stub") +
                       ": cannot read: No such file or directory\n");
}

// Where cmake --install puts them: PREFIX/bin/mkinstaller takes
// PREFIX/lib/installer/installer-stub, but a stub beside it, as in a build
// directory, always wins, and the path beside it is the one a failure names.
TEST(Build, StubDefaultsToTheInstalledOneWhenNoneIsBeside) {
  namespace fs = std::filesystem;
  struct Case {
    bool beside, installed;
    int status;
    const char* message;  // after "mkinstaller: PREFIX/bin/installer-stub: "
  };
  // In the second case both stubs exist and the build still fails: being there is enough for the
  // one beside to be chosen, and a bad one is not passed over for the good one under lib. With
  // neither, the path beside mkinstaller is reported.
  const Case cases[] = {
      {false, true, 0, ""},
      {true, true, 2, "no ELF executable image; give the bare installer stub\n"},
      {false, false, 1, "cannot read: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    Scratch s;
    fs::create_directories(s.path("prefix/bin"));
    fs::create_directories(s.path("prefix/lib/installer"));
    fs::copy_file(MKINSTALLER, s.path("prefix/bin/mkinstaller"));
    // The one beside is no stub at all, so that a build from it shows which was taken.
    if (c.beside) write_file(s.path("prefix/bin/installer-stub"), "not a stub");
    if (c.installed) fs::copy_file(stub_path(), s.path("prefix/lib/installer/installer-stub"));
    // The product line keeps the packer quiet, so that a good run can be checked for an empty
    // standard error.
    write_file(s.path("manifest"), "product Test\ndir .\n");
    RunResult r =
        run_process({s.path("prefix/bin/mkinstaller"), "build", "-o", "out", "manifest"}, s.dir);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
      std::string stub = read_file(stub_path());
      EXPECT_EQ(read_file(s.path("out")).substr(0, stub.size()), stub);
    } else {
      EXPECT_EQ(r.err, "mkinstaller: " + s.path("prefix/bin/installer-stub") + ": " + c.message);
    }
  }
}

TEST(Build, SystemFaultsNameTheFile) {
  Scratch s;
  write_file(s.path("manifest"), "dir .\n");
  std::filesystem::create_directory(s.path("dir"));
  struct Case {
    const char* out;
    const char* manifest;
    const char* message;
  };
  // The first output has no parent directory, so the build can't create its temporary file. The
  // second is an existing directory, which a file can't replace. In the third the manifest itself
  // is missing.
  const Case cases[] = {
      // The temporary beside OUT is not named: the user did not write it.
      {"nowhere/out", "manifest",
       "mkinstaller: nowhere/out: cannot create a file beside it: No such file or directory\n"},
      {"dir", "manifest", "mkinstaller: dir: cannot write: Is a directory\n"},
      {"out", "absent", "mkinstaller: absent: cannot read: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    RunResult r = build(s, c.manifest, c.out);
    // Faults of the system give 1, unlike the 2 for faults in a manifest.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The directory named as output is still there, and no temporary file is left beside it.
  EXPECT_EQ(names_in(s.dir), (std::set<std::string>{"dir", "manifest"}));
}

TEST(Build, AnInterruptRemovesTheTemporaryFileAndKeepsTheOldOutput) {
  Scratch s;
  write_file(s.path("a.txt"), pattern(1000));
  write_file(s.path("manifest"), "dir .\nfile a.txt\n");
  write_file(s.path("out"), "the last good build");
  // The build is called in this process and not through the binary, so that the signal can be
  // raised at a known moment. The current directory is then that of the test program, which is why
  // the paths are full ones.
  BuildRequest request;
  request.out = s.path("out");
  request.stub = stub_path();
  request.manifest = s.path("manifest");
  request.argv0 = MKINSTALLER;
  // The signal is noted before the build starts; the build sees it at its
  // first look, with the temporary file open.
  interrupts_install();
  // Comes after interrupts_install on purpose: without a handler, SIGTERM would end the test
  // program itself.
  raise(SIGTERM);
  int status = build_installer(request);
  interrupts_reset();
  // The shell's convention for a process ended by a signal: 128 + 15 = 143.
  EXPECT_EQ(status, 128 + SIGTERM);
  // The old output is replaced only by a build that is complete, so an interrupted one leaves its
  // bytes as they were.
  EXPECT_EQ(read_file(s.path("out")), "the last good build");
  EXPECT_EQ(names_in(s.dir), (std::set<std::string>{"a.txt", "manifest", "out"}));
}

TEST(Inspect, DamagedFilesAreListedUpToTheFault) {
  Scratch s;
  // The records are put together by hand, since the damage below needs known places. put takes the
  // time before the date.
  Records r;
  put(&r, REC_DIR, "D");
  put(&r, REC_FILE, "M.TXT", 0x1460, 0x1C3B, "member data");
  put(&r, REC_EXEC, "x");
  put(&r, REC_FILE, "N.TXT", 0x1460, 0x1C3B, "more");
  write_installer(s.path("good"), r);
  std::string good = read_file(s.path("good"));
  uint64_t image = read_file(stub_path()).size();
  // The offset of the last record, N.TXT: behind the stub come three headers, those of D, M.TXT
  // and x, and the 11 bytes of "member data".
  uint64_t last = image + 3 * RECORD_HEADER_SIZE + 11;

  std::string bad = good;
  // Only the size field changes, from 4 to 5000; the file keeps its length, so the member now
  // claims more than there is.
  put_u32((uint8_t*)bad.data() + last + SIZE_OFFSET, 5000);  // past the trailer
  write_file(s.path("bad"), bad);
  // Without its last two bytes the file ends in the middle of the trailer.
  write_file(s.path("short"), good.substr(0, good.size() - 2));
  struct Case {
    const char* file;
    size_t lines_listed;
    uint64_t offset;
    const char* reason;
  };
  // The bad size is met when its record is reached, so the three records before it are listed. A
  // broken trailer is found before any record, so nothing is listed; its offset lies six bytes
  // before the end of the good file, four before that of the short one.
  const Case cases[] = {
      {"bad", 3, last, "member \"N.TXT\" of 5000 bytes runs past the archive trailer"},
      {"short", 0, good.size() - 6, "archive trailer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string start =
        "mkinstaller: " + std::string(c.file) + ": damaged at offset " + std::to_string(c.offset);
    RunResult list = mkinstaller({"list", c.file}, s.dir);
    EXPECT_EQ(list.status, 2);
    EXPECT_EQ(count_lines(list.out), c.lines_listed) << list.out;
    EXPECT_EQ(list.err.compare(0, start.size(), start), 0) << list.err;
    EXPECT_NE(list.err.find(c.reason), std::string::npos) << list.err;
    EXPECT_EQ(count_lines(list.err), 1u);
    RunResult verify = mkinstaller({"verify", c.file}, s.dir);
    EXPECT_EQ(verify.status, 2);
    // Unlike list, verify prints nothing before it has seen the whole file, so a damaged one gives
    // no partial answer; the fault reads the same in both.
    EXPECT_EQ(verify.out, "");
    EXPECT_EQ(verify.err, list.err);
  }
  // Everything from the last "exec" to the end is compared, so the exec is the final line and
  // nothing of N.TXT was printed.
  RunResult list = mkinstaller({"list", "bad"}, s.dir);
  EXPECT_EQ(list.out.substr(list.out.rfind("exec")),
            "exec                                      x\n");

  RunResult missing = mkinstaller({"verify", "absent"}, s.dir);
  // A file that can't be opened is a fault of the system, with status 1; a damaged one gives 2.
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "mkinstaller: absent: cannot open: No such file or directory\n");
}

// The packer builds no such file, but another may.
TEST(Inspect, AnEmptyArchiveHasNoRecords) {
  Scratch s;
  // The stub with an archive that has a trailer and no record. A manifest can't give this, as one
  // that installs nothing is refused.
  write_installer(s.path("out"), Records{});
  RunResult list = mkinstaller({"list", "out"}, s.dir);
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "");
  RunResult verify = mkinstaller({"verify", "out"}, s.dir);
  // An archive without a digest is still accepted; verify says that there was none to compare
  // instead of claiming a match.
  EXPECT_EQ(verify.out, "out: ok, no digest: 0 records, 0 members, 0 bytes of member data\n");
}

TEST(CommandLine, HelpOnStandardOutputAndUsageErrorsInOneLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;  // part of stdout when status is 0, else of the one line on stderr
  };
  // Help is given even where the rest of the line is incomplete: "build -o x --help" lacks a
  // MANIFEST and still ends with 0. The level of --compress is optional, so a separate word can't
  // be taken for it: "5" gets a message of its own instead of being read as a manifest. An option
  // of one command is unknown to another, as --key is to list.
  const Case cases[] = {
      {{"--help"}, 0, "Usage: mkinstaller COMMAND"},
      {{"-h"}, 0, "Usage: mkinstaller COMMAND"},
      {{"build", "--help"},
       0,
       "Usage: mkinstaller build -o OUT [--stub FILE] [--no-digest]\n"
       "       [--compress[=LEVEL[,WINDOW]]] [--sign KEY [--endorsed-by KEY]]\n"
       "       [--passphrase-env VAR | --no-passphrase] [--endorser-passphrase-env VAR]\n"
       "       MANIFEST"},
      {{"build", "-o", "x", "--help"}, 0, "Usage: mkinstaller build"},
      {{"list", "-h"}, 0, "Usage: mkinstaller list FILE"},
      {{"verify", "--help"}, 0, "Usage: mkinstaller verify [--key NAME.pub] FILE"},
      {{"keygen", "--help"}, 0, "Usage: mkinstaller keygen -o NAME"},
      {{}, 2, "mkinstaller: no command given (see 'mkinstaller --help')"},
      {{"pack"}, 2, "unknown command \"pack\""},
      {{"build", "manifest"}, 2, "build: no output file given with -o OUT"},
      {{"build", "-o"}, 2, "build: -o needs a file name"},
      {{"build", "-o", "x"}, 2, "build: no MANIFEST given"},
      {{"build", "-o", "x", "a", "b"}, 2, "build: one MANIFEST only"},
      {{"build", "-o", "x", "-o", "y", "m"}, 2, "build: -o given twice"},
      {{"build", "-o", "x", "--stub"}, 2, "build: --stub needs a file name"},
      {{"build", "-o", "x", "--compress", "5", "m"},
       2,
       "build: the level is given as --compress=5, not --compress 5"},
      {{"build", "-o", "x", "-v", "m"},
       2,
       "build: unknown option \"-v\" (see 'mkinstaller build --help')"},
      {{"list"}, 2, "list: no FILE given"},
      {{"verify", "a", "b"}, 2, "verify: one FILE only"},
      {{"list", "--all", "a"}, 2, "list: unknown option \"--all\""},
      {{"extract", "--help"}, 0, "Usage: mkinstaller extract INSTALLER DIR"},
      {{"extract", "setup"}, 2, "extract: give INSTALLER and DIR"},
      {{"extract", "setup", "a", "b"}, 2, "extract: one DIR only"},
      {{"keygen"}, 2, "keygen: no key name given with -o NAME"},
      {{"keygen", "-o", "k", "x"}, 2, "keygen: no operand besides -o NAME"},
      {{"keygen", "-o", "k", "--no-passphrase", "--passphrase-env", "P"},
       2,
       "keygen: --no-passphrase and --passphrase-env"},
      {{"keygen", "-o", "k", "--passphrase-env"},
       2,
       "keygen: --passphrase-env needs the name of a variable"},
      {{"build", "-o", "x", "--endorsed-by", "old.key", "m"},
       2,
       "build: --endorsed-by endorses the key of --sign; give --sign KEY"},
      {{"build", "-o", "x", "--sign"}, 2, "build: --sign needs a file name"},
      {{"verify", "--key"}, 2, "verify: --key needs a file name"},
      {{"list", "--key", "k.pub", "f"}, 2, "list: unknown option \"--key\""},
  };
  // One scratch directory serves all cases, as each of them ends with help or a usage error before
  // it would write a file.
  Scratch s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RunResult r = mkinstaller(c.args, s.dir);
    EXPECT_EQ(r.status, c.status);
    // The two streams never mix: help goes to standard output with nothing on the other, and an
    // error is one line on standard error with nothing on the first, so a script can use either.
    if (c.status == 0) {
      EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
      EXPECT_EQ(count_lines(r.err), 1u) << r.err;
    }
  }
}

TEST(CommandLine, DoubleDashEndsTheOptions) {
  Scratch s;
  // The name starts with "-", so without the "--" it would be refused as an unknown option, as
  // "-v" is in the test above.
  write_file(s.path("-manifest"), "dir .\n");
  RunResult r =
      mkinstaller({"build", "-o", "out", "--stub", stub_path(), "--", "-manifest"}, s.dir);
  EXPECT_EQ(r.status, 0) << r.err;
  // The end of the options works for the other commands too, and for a name that does not need it.
  EXPECT_EQ(mkinstaller({"verify", "--", "out"}, s.dir).status, 0);
}

}  // namespace
