// Symbolic links and hard links, packed from a tree under metadata (or
// named by link lines) and installed: each kind of link as the source has
// it, a further name of a file as a hard link of its first name, and no
// record ever carried out through a link the package made that leads out.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> PACKER_ENV = {"TZ=UTC0", "SOURCE_DATE_EPOCH=759638100"};

// What a path is, as find -printf '%y %n %l' would say: its type, its
// number of names and, for a link, what it holds.
std::string shape_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "missing";
  char target[4096] = "";
  if (S_ISLNK(st.st_mode)) {
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    target[n < 0 ? 0 : n] = 0;
  }
  const char* type = S_ISLNK(st.st_mode) ? "l" : S_ISDIR(st.st_mode) ? "d" : "f";
  return std::string(type) + " " + std::to_string(S_ISDIR(st.st_mode) ? 0 : st.st_nlink) + " " +
         target;
}

// A source tree with every kind of link; the paths below it to compare.
void write_source(const Scratch& s) {
  fs::create_directories(s.path("src/sub"));
  write_file(s.path("src/libfoo.so.1"), "library\n");
  write_file(s.path("src/sub/data"), "data\n");
  symlink("libfoo.so.1", s.path("src/libfoo.so").c_str());
  symlink("/nonexistent/absolute/target", s.path("src/absolute").c_str());
  symlink("no/such/file", s.path("src/dangling").c_str());
  symlink("sub", s.path("src/dirlink").c_str());
  symlink("../libfoo.so.1", s.path("src/sub/up").c_str());
  link(s.path("src/libfoo.so.1").c_str(), s.path("src/sub/hard").c_str());
  link(s.path("src/libfoo.so.1").c_str(), s.path("src/zhard").c_str());
}

const char* const PATHS[] = {
    "libfoo.so.1", "libfoo.so", "absolute", "dangling", "dirlink",
    "sub",         "sub/data",  "sub/up",   "sub/hard", "zhard",
};

std::string build(const Scratch& s, const std::string& manifest) {
  write_file(s.path("manifest"), manifest);
  return build_in(MKINSTALLER, s, "setup", {}, PACKER_ENV);
}

TEST(Links, ATreeUnderMetadataInstallsEachLinkAndHardLinkAsTheSourceHasIt) {
  Scratch s;
  write_source(s);
  std::string bytes = build(s, "metadata\ntree src app\n");
  ASSERT_FALSE(bytes.empty());
  Scratch dir;
  RunResult run = install_bytes(dir, bytes);
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* p : PATHS) {
    SCOPED_TRACE(p);
    EXPECT_EQ(shape_of(dir.path(std::string("app/") + p)),
              shape_of(s.path(std::string("src/") + p)));
  }
  EXPECT_EQ(read_file(dir.path("app/zhard")), "library\n");
  // A second run replaces each link and hard link as it replaces a file.
  run = install_bytes(dir, bytes);
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* p : PATHS)
    EXPECT_EQ(shape_of(dir.path(std::string("app/") + p)),
              shape_of(s.path(std::string("src/") + p)))
        << p;
  EXPECT_EQ(partial_files_in(dir.path("app")), "");
}

TEST(Links, WithoutMetadataOrWithFollowLinksATreeIsPackedAsItAlwaysWas) {
  Scratch s;
  write_source(s);
  unlink(s.path("src/dangling").c_str());  // stops a build that follows links
  unlink(s.path("src/absolute").c_str());
  for (const char* manifest : {"tree src app\n", "metadata\ntree --follow-links src app\n"}) {
    SCOPED_TRACE(manifest);
    std::string bytes = build(s, manifest);
    Scratch dir;
    RunResult run = install_bytes(dir, bytes);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(shape_of(dir.path("app/libfoo.so")), "f 1 ");
    EXPECT_EQ(shape_of(dir.path("app/zhard")), "f 1 ");
    EXPECT_EQ(shape_of(dir.path("app/dirlink")), "d 0 ");
  }
}

TEST(Links, ALinkLineReplacesAFileAndAKeepSectionKeepsWhatStands) {
  Scratch s;
  std::string bytes = build(s,
                            "dir .\nlink target/of/it NEW\nlink other OLD\n"
                            "keep\nlink kept KEPT\nendkeep\n");
  Scratch dir;
  write_file(dir.path("OLD"), "an old file\n");
  write_file(dir.path("KEPT"), "the user's\n");
  RunResult run = install_bytes(dir, bytes);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(shape_of(dir.path("NEW")), "l 1 target/of/it");
  EXPECT_EQ(shape_of(dir.path("OLD")), "l 1 other");
  EXPECT_EQ(read_file(dir.path("KEPT")), "the user's\n");
}

// A link's name may take the 255 bytes a name may have: the free name it
// is made at first is cut as a member's temporary is, and two long names
// that begin alike stay apart. Each is made the first time and replaced
// the second.
TEST(Links, ALinkWithANameOf255BytesIsMadeAndReplaced) {
  Scratch s;
  const std::string one(255, 'a'), two = std::string(254, 'a') + "b";
  std::string bytes = build(s, "dir .\nlink first " + one + "\nlink second " + two + "\n");
  ASSERT_FALSE(bytes.empty());
  Scratch dir;
  for (int run = 1; run <= 2; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    RunResult result = install_bytes(dir, bytes);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(shape_of(dir.path(one)), "l 1 first");
    EXPECT_EQ(shape_of(dir.path(two)), "l 1 second");
    EXPECT_EQ(partial_files_in(dir.dir), "");
  }
}

// The package links OUT to a directory outside, then names a member and a
// directory through it: nothing is written there, whoever runs the
// installer (a root run trusts root's own links, but never the package's).
TEST(Links, APackageLinkLeadingOutIsNeverFollowedByALaterRecord) {
  Scratch s, outside;
  write_file(s.path("X"), "x\n");
  std::string bytes = build(
      s, "dir .\nlink " + outside.dir + " OUT\nlink ../.. UP\ndir OUT\nfile X\ndir UP\nstamp S\n");
  Scratch dir;
  RunResult run = install_bytes(dir, bytes);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("OUT/X: the link OUT that the package made leads out of the directory; "
                         "not followed"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("UP/S: the link UP that the package made"), std::string::npos) << run.err;
  EXPECT_TRUE(names_in(outside.dir).empty());
  EXPECT_FALSE(exists(dir.path("../../S")));
  EXPECT_EQ(shape_of(dir.path("OUT")), "l 1 " + outside.dir);
  // mkinstaller extract makes the links, owned by whoever extracts, and
  // never trusts them either.
  write_file(s.path("setup"), bytes);
  RunResult x = run_packer(MKINSTALLER, {"extract", "setup", "out"}, s.dir, {});
  EXPECT_EQ(x.status, 1) << x.err;
  EXPECT_NE(x.err.find("OUT/X: the link OUT"), std::string::npos) << x.err;
  EXPECT_TRUE(names_in(outside.dir).empty());
  EXPECT_EQ(shape_of(s.path("out/OUT")), "l 1 " + outside.dir);
  EXPECT_EQ(shape_of(s.path("out/UP")), "l 1 ../..");
}

// A keep section keeps the link a first run made; the second run, which
// the first one's failure asks for, is led out by it no more than the
// first.
TEST(Links, APackageLinkKeptByALaterRunLeadsNothingOutEither) {
  Scratch s, outside;
  write_file(s.path("X"), "x\n");
  std::string bytes = build(s, "dir .\nkeep\nlink " + outside.dir + " OUT\ndir OUT\nfile X\n");
  Scratch dir;
  for (int run = 1; run <= 2; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    RunResult result = install_bytes(dir, bytes);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("OUT/X: the link OUT that the package made leads out of the "
                              "directory; not followed"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(names_in(outside.dir).empty());
  }
}

}  // namespace
