// The manifest's tree line: a directory on the disk becomes a dir record
// for every directory, parents first, each followed by its files in byte
// order; every name is held to the limits of the hand-written lines.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/format.h"
#include "tests/support.h"
#include "tools/mkinstaller/manifest.h"
#include "tools/mkinstaller/packer_test_support.h"

namespace {

void write_tree_file(const Scratch& s, const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(s.path(path)).parent_path());
  write_file(s.path(path), data);
}

// files/data holds names whose byte order differs from a case-blind or a
// signed-char order: "B.DAT" < "Zz" < "a.txt" < "\xc3\xa9.txt".
void make_data_tree(const Scratch& s) {
  write_tree_file(s, "pkg/files/data/a.txt", "alpha");
  write_tree_file(s, "pkg/files/data/\xc3\xa9.txt", "e acute");
  write_tree_file(s, "pkg/files/data/Zz", "zulu");
  write_tree_file(s, "pkg/files/data/B.DAT", "bravo");
  write_tree_file(s, "pkg/files/data/sub/deep/y", "yankee");
  write_tree_file(s, "pkg/files/data/sub/x.bin", "xray");
  std::filesystem::create_directories(s.path("pkg/files/data/empty"));
}

TEST(Tree, EachDirectoryBeforeItsFilesInByteOrderThenItsSubdirectories) {
  Scratch s;
  make_data_tree(s);
  std::vector<ManifestLine> entries;
  ManifestError error{};
  ASSERT_TRUE(
      parse_manifest("dir .\ntree files/data DATA\n", &entries, &error, s.path("pkg/manifest")))
      << error.line << ": " << error.reason;
  struct Expected {
    uint16_t kind;
    const char* name;
    const char* source;
  };
  const Expected expected[] = {
      {REC_DIR, ".", ""},
      {REC_DIR, "DATA", "files/data"},
      {REC_FILE, "B.DAT", "files/data/B.DAT"},
      {REC_FILE, "Zz", "files/data/Zz"},
      {REC_FILE, "a.txt", "files/data/a.txt"},
      {REC_FILE, "\xc3\xa9.txt", "files/data/\xc3\xa9.txt"},
      {REC_DIR, "DATA\\empty", "files/data/empty"},
      {REC_DIR, "DATA\\sub", "files/data/sub"},
      {REC_FILE, "x.bin", "files/data/sub/x.bin"},
      {REC_DIR, "DATA\\sub\\deep", "files/data/sub/deep"},
      {REC_FILE, "y", "files/data/sub/deep/y"},
  };
  ASSERT_EQ(entries.size(), std::size(expected));
  for (size_t i = 0; i < entries.size(); i++) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(entries[i].kind, expected[i].kind);
    EXPECT_EQ(entries[i].name, expected[i].name);
    EXPECT_EQ(entries[i].line, i == 0 ? 1 : 2);
    if (expected[i].kind == REC_FILE) {
      EXPECT_EQ(entries[i].source, expected[i].source);
    }
  }
}

TEST(Tree, BuildsTheSameBytesAsTheLinesWrittenByHand) {
  Scratch s;
  make_data_tree(s);
  // Without NAME, and with a "/" at its end, the directory keeps its name.
  write_file(s.path("pkg/tree.manifest"), "keep\ntree files/data/\nendkeep\n");
  write_file(s.path("pkg/hand.manifest"),
             "keep\n"
             "dir data\n"
             "file files/data/B.DAT\n"
             "file files/data/Zz\n"
             "file files/data/a.txt\n"
             "file files/data/\xc3\xa9.txt\n"
             "dir data/empty\n"
             "dir data/sub\n"
             "file files/data/sub/x.bin\n"
             "dir data/sub/deep\n"
             "file files/data/sub/deep/y\n"
             "endkeep\n");
  const char* epoch = "SOURCE_DATE_EPOCH=759638100";
  for (const char* name : {"tree", "hand"}) {
    RunResult r = run_mkinstaller({"build", "-o", std::string(name) + ".out", "--stub", stub_path(),
                                   "pkg/" + std::string(name) + ".manifest"},
                                  s.dir, {epoch});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, no_product_warning("pkg/" + std::string(name) + ".manifest"));
  }
  EXPECT_TRUE(read_file(s.path("tree.out")) == read_file(s.path("hand.out")));
}

TEST(Tree, FaultsNameTheLineAndThePathFound) {
  Scratch s;
  write_tree_file(s, "files/ok/a.txt", "a");
  write_tree_file(s, "files/ctl/a\x1b]2;x\x07", "a name that retitles a terminal");
  write_tree_file(s, "files/bs/a\\b", "a name the archive reads as a path");
  std::filesystem::create_directories(s.path("files/fifo"));
  ASSERT_EQ(mkfifo(s.path("files/fifo/p").c_str(), 0600), 0);
  // A link back up to a directory above it, a link to itself, a link to
  // nothing.
  write_tree_file(s, "files/loop/sub/a", "a");
  std::filesystem::create_directory_symlink("..", s.path("files/loop/sub/up"));
  std::filesystem::create_directories(s.path("files/self"));
  std::filesystem::create_symlink("me", s.path("files/self/me"));
  std::filesystem::create_directories(s.path("files/dangling"));
  std::filesystem::create_symlink("../gone.txt", s.path("files/dangling/a"));
  struct Case {
    const char* manifest;
    const char* message;  // the whole line on standard error
  };
  const Case cases[] = {
      // The name is shown escaped: it never reaches the terminal as it is.
      {"tree files/ctl CTL\n",
       "manifest:1: files/ctl/a\\x1b]2;x\\x07: control character 0x1b in the name"},
      {"tree files/bs BS\n",
       "manifest:1: files/bs/a\\b: name \"a\\b\" holds \"\\\", the archive's separator"},
      {"tree files/fifo FIFO\n", "manifest:1: files/fifo/p: is not a regular file"},
      {"tree files/loop L\n", "manifest:1: files/loop/sub/up: symbolic link loop"},
      {"tree files/self S\n", "manifest:1: files/self/me: symbolic link loop"},
      {"tree files/dangling D\n",
       "manifest:1: files/dangling/a: link to missing target ../gone.txt"},
      {"tree nothere X\n", "manifest:1: nothere: No such file or directory"},
      {"tree files/ok/a.txt X\n",
       "manifest:1: files/ok/a.txt: is not a directory; a single file is packed with \"file\""},
      {"tree files/ok A/B\n",
       "manifest:1: files/ok: directory \"A/B\" comes before its parent; add \"dir A\" before it"},
      {"tree files/..\n", "manifest:1: source \"files/..\" ends in no directory name; give NAME"},
      {"tree\n",
       "manifest:1: expected \"tree [--file-mode=MODE] [--dir-mode=MODE] "
       "[--follow-links] SOURCE [NAME]\""},
      {"tree files/ok OK X\n",
       "manifest:1: expected \"tree [--file-mode=MODE] [--dir-mode=MODE] "
       "[--follow-links] SOURCE [NAME]\""},
      // A tree in a keep section is in it, as a dir line there would be.
      {"keep\ntree files/ok OK\nendkeep\nfile files/ok/a.txt\n",
       "manifest:4: file outside keep sections, but its directory \"OK\" is named inside one "
       "(line 2); repeat \"dir OK\" after endkeep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    write_file(s.path("manifest"), c.manifest);
    RunResult r = run_mkinstaller({"build", "-o", "out", "--stub", stub_path(), "manifest"}, s.dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "mkinstaller: " + std::string(c.message) + "\n");
    EXPECT_FALSE(exists(s.path("out")));
  }
}

// A link that leads out of the tree is packed as what it points to, and
// said; one that stays inside the tree is packed without a word.
TEST(Tree, ALinkLeavingTheTreeIsPackedWithAWarningNamingItsTarget) {
  Scratch s;
  write_tree_file(s, "outside.txt", "from outside");
  write_tree_file(s, "files/t/in.txt", "inside");
  std::filesystem::create_symlink("../../outside.txt", s.path("files/t/out.txt"));
  std::filesystem::create_symlink("in.txt", s.path("files/t/same.txt"));
  write_file(s.path("manifest"), "dir .\ntree files/t T\n");
  RunResult r = run_mkinstaller({"build", "-o", "out", "--stub", stub_path(), "manifest"}, s.dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "mkinstaller: manifest:2: warning: files/t/out.txt: link leaves the tree for "
            "../../outside.txt; what it points to is packed\n" +
                no_product_warning("manifest"));
  Scratch to;
  ASSERT_EQ(run_mkinstaller({"extract", s.path("out"), to.dir}, s.dir).status, 0);
  EXPECT_EQ(read_file(to.path("T/out.txt")), "from outside");
  EXPECT_EQ(read_file(to.path("T/same.txt")), "inside");
}

}  // namespace

// Exclude lines leave out of every tree after them what they match: a
// pattern without "/" any component of that name, one with "/" the path
// below the tree's top; an excluded directory goes with all it holds.
TEST(Tree, ExcludePatternsLeaveOutNamesAtAnyDepthOrPathsFromTheTop) {
  Scratch s;
  for (const char* path : {"src/a.c", "src/a.o", "src/.git/HEAD", "src/lib/.git/x", "src/lib/b.o",
                           "src/lib/b.c", "src/doc/internal/n.txt", "src/doc/guide.txt",
                           "src/doc/x/internal/k.txt", "src/[x].c", "src/build/out/y"})
    write_tree_file(s, std::string("pkg/") + path, "x");
  struct Case {
    const char* excludes;
    const char* kept;  // the tree's records, "name" for a directory with its "/"
  };
  const Case cases[] = {
      {"",
       "S/ [x].c a.c a.o .git/ HEAD build/ out/ y doc/ guide.txt internal/ n.txt x/ internal/ "
       "k.txt lib/ b.c b.o .git/ x"},
      {"exclude .git\nexclude *.o\n",
       "S/ [x].c a.c build/ out/ y doc/ guide.txt internal/ n.txt x/ internal/ k.txt lib/ b.c"},
      // With "/" (or "\\"): from the top only, and "*" stops at a "/".
      {"exclude doc\\internal\nexclude build/*\nexclude *.?\n",
       "S/ .git/ HEAD build/ doc/ guide.txt x/ internal/ k.txt lib/ .git/ x"},
      {"exclude \"[[]x].c\"\nexclude [!ab].*\n",
       "S/ a.c a.o .git/ HEAD build/ out/ y doc/ guide.txt internal/ x/ internal/ lib/ b.c b.o "
       ".git/ x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.excludes);
    std::vector<ManifestLine> entries;
    ManifestError error{};
    std::vector<ManifestError> warnings;
    ASSERT_TRUE(parse_manifest(std::string(c.excludes) + "dir .\ntree src S\n", &entries, &error,
                               s.path("pkg/manifest"), &warnings))
        << error.line << ": " << error.reason;
    std::string kept;
    for (const ManifestLine& e : entries) {
      if (e.name == ".") continue;
      kept += (kept.empty() ? "" : " ") +
              (e.kind == REC_DIR ? e.name.substr(e.name.rfind('\\') + 1) + "/" : e.name);
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_TRUE(warnings.empty()) << warnings[0].reason;
  }
}

TEST(Tree, ExcludeFaultsAndAPatternThatMatchesNothing) {
  Scratch s;
  write_tree_file(s, "pkg/src/a.c", "x");
  struct Case {
    const char* line;
    const char* reason;
  };
  const Case cases[] = {
      {"exclude", "expected \"exclude PATTERN\""},
      {"exclude a b", "expected \"exclude PATTERN\""},
      {"exclude \"\"", "exclude pattern \"\" is empty"},
      {"exclude /a.c",
       "exclude pattern \"/a.c\" has an empty component: a pattern is a path relative to the "
       "tree, without a \"/\" at its start or end"},
      {"exclude [ab", "exclude pattern \"[ab\" has a \"[\" without its \"]\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<ManifestLine> entries;
    ManifestError error{};
    EXPECT_FALSE(parse_manifest(std::string("dir .\n") + c.line + "\ntree src S\n", &entries,
                                &error, s.path("pkg/manifest")));
    EXPECT_EQ(error.line, 2);
    EXPECT_EQ(error.reason, c.reason);
  }
  // One that keeps nothing out, or stands after the only tree, is named.
  std::vector<ManifestLine> entries;
  ManifestError error{};
  std::vector<ManifestError> warnings;
  ASSERT_TRUE(parse_manifest("exclude *.o\ndir .\ntree src S\nexclude a.c\n", &entries, &error,
                             s.path("pkg/manifest"), &warnings));
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].line, 1);
  EXPECT_EQ(warnings[0].reason,
            "exclude pattern \"*.o\" matches nothing in the tree lines after it");
  EXPECT_EQ(warnings[1].line, 4);
}
