// The room check, on a small file system: the real installer run in or
// beside a 2 MiB tmpfs (mounting one takes root).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "tests/support.h"

namespace {

constexpr size_t KiB = 1024;

// One record of a package; a member's data are size bytes of pattern, or
// of zeros in one zstd frame behind its marker.
struct Rec {
  uint16_t kind;
  const char* name;
  size_t size;
  bool compressed = false;
  int copy_of = -1;  // a copy of the package's record of this index
};

struct RoomCase {
  const char* what;
  const char* options;  // of the tmpfs
  // Where the run starts: "" runs it on the small file system itself;
  // "BIG" runs it in the scratch directory (the ordinary disk) with the
  // small one linked in as BIG/DATA.
  const char* cwd;
  std::vector<std::pair<const char*, size_t>> existing;  // files there before the run
  std::vector<Rec> package;
  const char* refusal;  // what the refusal says after the directory; nullptr: installed
};

const char* const SIZE_2M = "size=2m";

// 2 MiB is 2048 KiB; the files put there before the run take what they hold.
const RoomCase CASES[] = {
    {"too large",
     SIZE_2M,
     "",
     {},
     {{REC_DIR, ".", 0}, {REC_FILE, "FIRST.TXT", 10}, {REC_FILE, "BIG.DAT", 3 * 1024 * KiB}},
     "/small: not enough room: 3076 KiB needed, 2048 KiB free"},
    // A frame of a few hundred bytes that unpacks to 3 MiB.
    {"a compressed member counts unpacked",
     SIZE_2M,
     "",
     {},
     {{REC_DIR, ".", 0}, {REC_FILE, "ZEROS.DAT", 3 * 1024 * KiB, true}},
     "/small: not enough room: 3072 KiB needed, 2048 KiB free"},
    {"a copy counts what it copies",
     SIZE_2M,
     "",
     {},
     {{REC_DIR, ".", 0},
      {REC_FILE, "ZEROS.DAT", 1024 * KiB, true},
      {REC_FILE, "COPY.DAT", 0, false, 1},
      {REC_FILE, "NOISE.DAT", 600 * KiB},
      {REC_FILE, "NOISE2.DAT", 0, false, 3}},
     "/small: not enough room: 3248 KiB needed, 2048 KiB free"},
    {"a compressed member that fits unpacked",
     SIZE_2M,
     "",
     {},
     {{REC_DIR, ".", 0}, {REC_FILE, "ZEROS.DAT", 1536 * KiB, true}, {REC_FILE, "B.DAT", 400 * KiB}},
     nullptr},
    {"three quarters full",
     SIZE_2M,
     "",
     {},
     {{REC_DIR, ".", 0}, {REC_FILE, "FIRST.TXT", 10}, {REC_FILE, "BIG.DAT", 1536 * KiB}},
     nullptr},
    // 848 KiB free, 1500 KiB written, 1200 KiB of it over files that go.
    {"replaced files give their room back",
     SIZE_2M,
     "",
     {{"A.DAT", 600 * KiB}, {"B.DAT", 600 * KiB}},
     {{REC_DIR, ".", 0},
      {REC_FILE, "A.DAT", 600 * KiB},
      {REC_FILE, "B.DAT", 600 * KiB},
      {REC_FILE, "C.DAT", 300 * KiB}},
     nullptr},
    {"deleted files give their room back",
     SIZE_2M,
     "",
     {{"OLD.EXE", 1200 * KiB}},
     {{REC_DELETE, "OLD.EXE", 0}, {REC_DIR, ".", 0}, {REC_FILE, "NEW.EXE", 1200 * KiB}},
     nullptr},
    // A program renamed by its new version: the old one is deleted after
    // the new one is written, so its room is not there for it. Counted
    // as if it were, the member failed for want of room and the delete
    // then left no program at all.
    {"a delete after a member gives it no room",
     SIZE_2M,
     "",
     {{"TMUX", 1200 * KiB}},
     {{REC_DIR, ".", 0}, {REC_FILE, "TERMMUX", 1200 * KiB}, {REC_DELETE, "TMUX", 0}},
     "/small: not enough room: 1200 KiB needed, 848 KiB free"},
    {"a deltree after a member gives it no room",
     SIZE_2M,
     "",
     {{"OLD/TMUX", 1200 * KiB}},
     {{REC_DIR, ".", 0}, {REC_FILE, "TERMMUX", 1200 * KiB}, {REC_DELTREE, "OLD", 0}},
     "/small: not enough room: 1200 KiB needed, 848 KiB free"},
    {"a member written and deleted again takes its room meanwhile",
     SIZE_2M,
     "",
     {},
     {{REC_DIR, ".", 0},
      {REC_FILE, "TEMP", 1200 * KiB},
      {REC_DELETE, "TEMP", 0},
      {REC_FILE, "NEXT", 1200 * KiB}},
     nullptr},
    // A new installation keeps a file that holds data: its member is not
    // written, and 1800 KiB over 100 KiB would not fit beside the program.
    {"kept files are not counted",
     SIZE_2M,
     "",
     {{"USERS.DAT", 100 * KiB}},
     {{REC_KEEP_ON, "", 0},
      {REC_DIR, ".", 0},
      {REC_FILE, "USERS.DAT", 1800 * KiB},
      {REC_KEEP_OFF, "", 0},
      {REC_FILE, "PROG.EXE", 500 * KiB}},
     nullptr},
    {"an update passes over keep sections",
     SIZE_2M,
     "",
     {{"CONFIG.DAT", 10}},
     {{REC_DIR, ".", 0},
      {REC_KEEP_ON, "", 0},
      {REC_FILE, "HUGE.DAT", 3 * 1024 * KiB},
      {REC_KEEP_OFF, "", 0},
      {REC_FILE, "PROG.EXE", 500 * KiB}},
     nullptr},
    // The root directory takes one of the 9 inodes, the run's lock file
    // one while the run lasts, and the marker of a new installation one
    // more.
    {"too many files",
     "size=2m,nr_inodes=9",
     "",
     {},
     {{REC_DIR, ".", 0},
      {REC_FILE, "F1", 1},
      {REC_FILE, "F2", 1},
      {REC_FILE, "F3", 1},
      {REC_FILE, "F4", 1},
      {REC_FILE, "F5", 1},
      {REC_FILE, "F6", 1},
      {REC_FILE, "F7", 1}},
     "/small: not enough room: 8 new files, room for 7 more"},
    {"six new files and the marker in seven inodes",
     "size=2m,nr_inodes=9",
     "",
     {},
     {{REC_DIR, ".", 0},
      {REC_FILE, "F1", 1},
      {REC_FILE, "F2", 1},
      {REC_FILE, "F3", 1},
      {REC_FILE, "F4", 1},
      {REC_FILE, "F5", 1},
      {REC_FILE, "F6", 1}},
     nullptr},
    // Each member counts on the file system its directory is on.
    {"a linked data directory counts on its own disk",
     SIZE_2M,
     "BIG",
     {},
     {{REC_DIR, ".", 0},
      {REC_FILE, "PROG.EXE", 3 * 1024 * KiB},
      {REC_DIR, "DATA", 0},
      {REC_FILE, "DATA.DAT", 1536 * KiB}},
     nullptr},
    {"a linked data directory that is too small",
     SIZE_2M,
     "BIG",
     {},
     {{REC_DIR, ".", 0},
      {REC_FILE, "PROG.EXE", 10},
      {REC_DIR, "DATA", 0},
      {REC_FILE, "DATA.DAT", 3 * 1024 * KiB}},
     "/small: not enough room: 3072 KiB needed, 2048 KiB free"},
};

// Unmounts the file system at dir, if any, before its scratch directory goes.
struct Mounted {
  std::string dir;
  ~Mounted() {
    if (!dir.empty()) umount(dir.c_str());
  }
};

// Every regular file under dir, by path, with its contents.
std::map<std::string, std::string> tree_of(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().string()] = read_file(e.path().string());
  return files;
}

TEST(RoomCheck, RefusesOnlyWhatCannotFit) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs takes root";
  for (const RoomCase& c : CASES) {
    SCOPED_TRACE(c.what);
    Scratch s;
    std::string small = s.path("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, c.options) != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    Mounted mounted{small};
    std::string cwd = small;
    if (std::string(c.cwd) == "BIG") {
      cwd = s.path("BIG");
      ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
      ASSERT_EQ(symlink(small.c_str(), (cwd + "/DATA").c_str()), 0);
    }
    for (const auto& [name, size] : c.existing) {
      std::filesystem::create_directories(std::filesystem::path(cwd + "/" + name).parent_path());
      write_file(cwd + "/" + name, pattern(size, 9));
    }
    Records r;
    unsigned seed = 1;
    std::vector<uint64_t> starts;
    for (const Rec& rec : c.package) {
      starts.push_back(next_offset(r));
      if (rec.copy_of >= 0)
        put_copy(&r, starts[(size_t)rec.copy_of], rec.name, PACKED_TIME, PACKED_DATE);
      else if (rec.compressed)
        put_compressed(&r, rec.name, PACKED_TIME, PACKED_DATE, std::string(rec.size, '\0'));
      else
        put(&r, rec.kind, rec.name, PACKED_TIME, PACKED_DATE,
            rec.kind == REC_FILE ? pattern(rec.size, seed++) : "");
    }
    // The installer stands beside the installation, not on the small file
    // system it is to be checked against.
    std::string installer = s.path("setup");
    write_installer(installer, r);
    auto before = tree_of(cwd);
    RunResult res = run_installer(installer, cwd);
    auto after = tree_of(cwd);

    if (c.refusal) {
      EXPECT_EQ(res.status, 1) << res.err;
      EXPECT_TRUE(before == after) << "nothing is changed";
      EXPECT_TRUE(exists(installer));
      EXPECT_EQ(res.out, "");
      EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
      EXPECT_EQ(res.err.rfind("installer: /", 0), 0u) << res.err;
      EXPECT_NE(res.err.find(c.refusal), std::string::npos) << res.err;
      EXPECT_NE(res.err.find(installer + " is kept for another run"), std::string::npos) << res.err;
    } else {
      EXPECT_EQ(res.status, 0) << res.err;
      EXPECT_FALSE(exists(installer));
    }
  }
}

// An update of a record package writes a keep-section file's new default
// beside the user's edit as PATH.new: the check counts it, where the keep
// rule alone would write nothing. A deleted file frees its room, and a
// file that already holds the new default costs nothing.
TEST(RoomCheck, CountsWhatARecordUpdateWrites) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs takes root";
  struct Case {
    const char* what;
    int user;  // 0 edits DATA.DAT, 1 deletes it, 2 writes the new default there
    bool refused;
  };
  const Case cases[] = {{"edited", 0, true}, {"deleted", 1, false}, {"the new default", 2, false}};
  const std::string one = pattern(800 * KiB, 1), two = pattern(1300 * KiB, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s, v1, v2;
    std::string small = s.path("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, SIZE_2M) != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    Mounted mounted{small};
    for (const Scratch* v : {&v1, &v2}) {
      write_file(v->path("DATA.DAT"), v == &v1 ? one : two);
      write_file(v->path("manifest"), std::string("product Q\nversion ") + (v == &v1 ? "1" : "2") +
                                          "\nrecord\nkeep\ndir .\nfile DATA.DAT\n");
      build_in(MKINSTALLER, *v, "SETUP", {}, {});
    }
    ASSERT_EQ(run_installer(v1.path("SETUP"), small).status, 0);
    if (c.user == 1)
      unlink((small + "/DATA.DAT").c_str());
    else
      write_file(small + "/DATA.DAT", c.user == 0 ? pattern(800 * KiB, 3) : two);
    auto before = tree_of(small);
    RunResult r = run_installer(v2.path("SETUP"), small);
    if (c.refused) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("/small: not enough room: "), std::string::npos) << r.err;
      EXPECT_TRUE(before == tree_of(small)) << "nothing is changed";
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(exists(small + "/DATA.DAT.new"), c.user == 1);
    }
  }
}

// The uninstaller a package names is written beside its members: an
// installation with room for the members and not for it is refused before
// anything is done, where it failed at its end.
TEST(RoomCheck, CountsTheUninstaller) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs takes root";
  Scratch s, v;
  std::string small = s.path("small");
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  struct stat stub;
  ASSERT_EQ(stat(stub_path(), &stub), 0);
  // Room for the stub's image and half a MiB: not for the member as well.
  const std::string size = "size=" + std::to_string((stub.st_size / 4096 + 128) * 4096);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, size.c_str()) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  Mounted mounted{small};
  write_file(v.path("DATA.DAT"), pattern(1024 * KiB, 1));
  write_file(v.path("manifest"),
             "product Q\nrecord\nuninstaller UNINSTALL\ndir .\nfile DATA.DAT\n");
  build_in(MKINSTALLER, v, "SETUP", {}, {});
  RunResult r = run_installer(v.path("SETUP"), small);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("/small: not enough room: "), std::string::npos) << r.err;
  EXPECT_TRUE(tree_of(small).empty()) << "nothing is changed";
}

}  // namespace
