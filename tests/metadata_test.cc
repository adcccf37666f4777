// Modes, exact dates and links, packed from a real tree under the
// manifest's "metadata" line and installed by root and by another user
// with several umasks, in two time zones: every file and directory comes
// out with the source's mode (the umask taken away and the set-ID bits
// dropped for the user) and the source's date to the nanosecond, every
// symbolic link with its target and its own date, every file of several
// names with as many.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

// A path of the tree, its mode and its date as the source has them.
struct Node {
  const char* path;
  bool dir;
  unsigned mode;
  int64_t seconds;
  long nanoseconds;
};

// Odd seconds, nanoseconds, a date before 1980 and one before 1970, a
// directory closed to writing that must still receive its file, and a
// directory nobody but its owner may enter.
const Node TREE[] = {
    {"private.key", false, 0600, 1700000001, 123456789},
    {"group.conf", false, 0640, 1700000003, 5},
    {"own-tool", false, 0700, 1700000005, 0},
    {"group-tool", false, 0750, 315532799, 999999999},
    {"tool", false, 0755, 7, 500000000},
    {"set-user-id", false, 04755, -86399, 1},
    {"closed", true, 0500, 1600000001, 250000000},
    {"closed/inside.txt", false, 0444, 1600000003, 0},
    {"secret", true, 0700, 1500000001, 1},
    {"secret/notes.txt", false, 0600, 1500000003, 3},
};

// Symbolic links of each kind (relative, absolute, dangling, to a
// directory, one in the directory closed to writing), each with a date of
// its own, and further names of a file (target null, of its first name).
struct LinkNode {
  const char* path;
  const char* target;
  const char* first;
  int64_t seconds;
  long nanoseconds;
};

const LinkNode LINKS[] = {
    {"tool.so", "tool", nullptr, 1700000007, 700000000},
    {"absolute", "/nonexistent/absolute/target", nullptr, 1700000009, 9},
    {"dangling", "no/such/file", nullptr, 315532797, 3},
    {"dirlink", "closed", nullptr, 1600000005, 500000001},
    {"closed/up", "../group-tool", nullptr, -3, 0},
    {"tool-again", nullptr, "tool", 0, 0},
    {"closed/tool-too", nullptr, "tool", 0, 0},
};

void set_date(const std::string& path, int64_t seconds, long nanoseconds) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {(time_t)seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The tree under dir, modes and dates set deepest first, so that a
// directory's date is not moved by what is made in it.
void write_tree(const std::string& dir) {
  fs::create_directories(dir);
  for (const Node& n : TREE) {
    std::string path = dir + "/" + n.path;
    if (n.dir)
      fs::create_directories(path);
    else
      write_file(path, std::string("contents of ") + n.path + "\n");
  }
  for (const LinkNode& l : LINKS) {
    std::string path = dir + "/" + l.path;
    if (l.first) {
      ASSERT_EQ(link((dir + "/" + l.first).c_str(), path.c_str()), 0) << path;
      continue;
    }
    ASSERT_EQ(symlink(l.target, path.c_str()), 0) << path;
    set_date(path, l.seconds, l.nanoseconds);
  }
  for (size_t i = sizeof TREE / sizeof TREE[0]; i-- > 0;) {
    std::string path = dir + "/" + TREE[i].path;
    ASSERT_EQ(chmod(path.c_str(), TREE[i].mode), 0);
    set_date(path, TREE[i].seconds, TREE[i].nanoseconds);
  }
}

// What find -printf '%y %m %n %l %T@' shows of every path below dir, a
// link never followed: its type, its mode (a directory's and a file's as
// masked by mask), its number of names, a link's target, its date to the
// nanosecond. The installer's own file (setup) is left out.
std::map<std::string, std::string> found(const std::string& dir, unsigned mask = 07777) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string below = entry.path().string().substr(dir.size() + 1);
    if (below == "setup") continue;
    struct stat st;
    if (lstat(entry.path().c_str(), &st) != 0) {
      out[below] = std::string("cannot be read: ") + strerror(errno);
      continue;
    }
    bool link = S_ISLNK(st.st_mode);
    char target[4096] = "";
    if (link) {
      ssize_t n = readlink(entry.path().c_str(), target, sizeof target - 1);
      target[n < 0 ? 0 : n] = 0;
    }
    char text[4200];
    snprintf(text, sizeof text, "%c %04o %lu %s %lld.%09ld",
             link                  ? 'l'
             : S_ISDIR(st.st_mode) ? 'd'
                                   : 'f',
             (unsigned)(st.st_mode & 07777) & (link ? 07777 : mask), (unsigned long)st.st_nlink,
             target, (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    out[below] = text;
  }
  return out;
}

// What a run installs of the source at dir: the source itself for root,
// and for another user its modes with the umask taken away and no set-ID
// or sticky bit. A link's mode is none of the package's.
std::map<std::string, std::string> wanted(const std::string& dir, bool root, unsigned umask_bits) {
  return found(dir, root ? 07777 : 0777 & ~umask_bits);
}

struct RoundTrip {
  const char* what;
  bool root;
  unsigned umask_bits;
  const char* zone;
};

const RoundTrip RUNS[] = {
    {"root, UTC", true, 022, "TZ=UTC0"},
    {"root, Tokyo", true, 022, "TZ=JST-9"},
    {"a user with umask 022, UTC", false, 022, "TZ=UTC0"},
    {"a user with umask 027, Tokyo", false, 027, "TZ=JST-9"},
    {"a user with umask 002, New York", false, 002, "TZ=EST5EDT"},
};

// The user the runs that are not root's take.
constexpr const char* NOBODY = "65534";

// The command line that runs program (a shell word) with the run's umask,
// as root or as the other user.
std::vector<std::string> command_of(const RoundTrip& r, const std::string& program) {
  char umask_text[16];
  snprintf(umask_text, sizeof umask_text, "umask %03o; ", r.umask_bits);
  std::vector<std::string> argv = {"/bin/sh", "-c", umask_text + ("exec " + program)};
  if (!r.root)
    argv.insert(argv.begin(), {"/usr/bin/setpriv", std::string("--reuid=") + NOBODY,
                               std::string("--regid=") + NOBODY, "--clear-groups", "--"});
  return argv;
}

// Why the runs as the other user cannot be made, or "": they need the
// superuser, and the other user must be able to start program at all
// (every directory above it searchable by others).
std::string other_user_unavailable(const std::string& program) {
  if (geteuid() != 0) return "needs the superuser, to run as another user";
  RoundTrip as_other = {"probe", false, 022, "TZ=UTC0"};
  RunResult probe = run_process(command_of(as_other, program), "/tmp");
  if (probe.status != 0)
    return std::string("user ") + NOBODY + " cannot run " + program + ": " + probe.err;
  return "";
}

TEST(Metadata, ATreeInstallsWithItsModesAndExactDatesForRootAndForAUser) {
  std::string unavailable = other_user_unavailable("/bin/true");
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  Scratch src;
  write_tree(src.path("stage"));
  write_file(src.path("manifest"), "metadata\ntree stage .\n");
  // Packed in another zone than any run's.
  std::string bytes = build_in(MKINSTALLER, src, "setup", {}, {"TZ=CET-1"});
  ASSERT_FALSE(bytes.empty());
  for (const RoundTrip& r : RUNS) {
    SCOPED_TRACE(r.what);
    Scratch dir;
    write_file(dir.path("setup"), bytes);
    ASSERT_EQ(chmod(dir.path("setup").c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.dir.c_str(), 0777), 0);
    if (!r.root) {
      ASSERT_EQ(chown(dir.dir.c_str(), 65534, 65534), 0);
      ASSERT_EQ(chown(dir.path("setup").c_str(), 65534, 65534), 0);
    }
    RunResult run = run_process(command_of(r, "./setup --quiet"), dir.dir, {r.zone});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(found(dir.dir), wanted(src.path("stage"), r.root, r.umask_bits));
    // The user's run leaves nothing it cannot remove.
    for (const Node& n : TREE)
      if (n.dir) chmod(dir.path(n.path).c_str(), 0700);
  }
}

// mkinstaller extract lays the same tree out as the installer installs it:
// the source's modes (the umask taken away and the set-ID bits dropped for
// another user than root) and dates, every directory's after its members,
// its links with their own dates and its files of several names.
TEST(Metadata, ExtractLaysOutATreeWithItsModesAndExactDates) {
  std::string packer = std::string("'") + MKINSTALLER + "'";
  std::string unavailable = other_user_unavailable(packer + " --version");
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  Scratch src;
  write_tree(src.path("stage"));
  write_file(src.path("manifest"), "metadata\ntree stage .\n");
  std::string bytes = build_in(MKINSTALLER, src, "setup", {}, {"TZ=CET-1"});
  ASSERT_FALSE(bytes.empty());
  for (const RoundTrip& r : RUNS) {
    SCOPED_TRACE(r.what);
    Scratch dir;
    write_file(dir.path("setup"), bytes);
    ASSERT_EQ(chmod(dir.dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.path("setup").c_str(), 0644), 0);
    RunResult run = run_process(command_of(r, packer + " extract setup out"), dir.dir, {r.zone});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(found(dir.path("out")), wanted(src.path("stage"), r.root, r.umask_bits));
    for (const Node& n : TREE)
      if (n.dir) chmod(dir.path(std::string("out/") + n.path).c_str(), 0700);
  }
}

// A mode line and a tree's default modes without "metadata": the modes
// they give, and the packed dates as always.
TEST(Metadata, ModeLinesAndTreeDefaultsGiveModesWithoutTheSourcesDates) {
  Scratch src;
  fs::create_directories(src.path("stage/sub"));
  write_file(src.path("stage/a.txt"), "a\n");
  write_file(src.path("stage/sub/b.txt"), "b\n");
  write_file(src.path("manifest"),
             "tree --file-mode=0640 --dir-mode=0750 stage data\n"
             "mode 0600 data/sub/b.txt\n");
  std::string bytes = build_in(MKINSTALLER, src, "setup", {}, {"SOURCE_DATE_EPOCH=759638100"});
  Scratch dir;
  RunResult run = install_bytes(dir, bytes);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(mode_of(dir.path("data/a.txt")), 0640u);
  EXPECT_EQ(mode_of(dir.path("data/sub/b.txt")), 0600u);
  EXPECT_EQ(mode_of(dir.path("data/sub")), 0750u);
  EXPECT_EQ(mtime_of(dir.path("data/a.txt")), 759638100);
}

// Refusals name the line and the real reason; without "metadata" a date
// before 1980 is refused with the word that carries it.
TEST(Metadata, RefusalsSayWhy) {
  struct Refusal {
    const char* manifest;
    const char* env;
    const char* reason;
  };
  const Refusal CASES[] = {
      {"dir .\nfile a.txt\nmode 0644 b.txt\n", "",
       "manifest:3: mode for \"b.txt\", which the package does not install"},
      {"dir .\nfile a.txt\nmode 0644 a.txt\nmode 0600 a.txt\n", "",
       "manifest:4: a second mode line for \"a.txt\"; the first is on line 3"},
      {"dir .\nfile a.txt\nmode 644x a.txt\n", "",
       "manifest:3: mode \"644x\" is not three or four octal digits"},
      // A long word of digits ran the value past an int (found by the fuzzer).
      {"dir .\nfile a.txt\nmode 77777777777777777777777 a.txt\n", "",
       "is not three or four octal digits"},
      {"dir .\nmode 0700 .\n", "", "manifest:2: mode of the installation directory itself"},
      {"metadata\ndir .\nmetadata\n", "", "manifest:3: a second metadata line"},
      {"tree --file-mode=0644 --colour a.txt\n", "", "manifest:1: unknown tree option"},
      {"dir .\nfile a.txt\n", "SOURCE_DATE_EPOCH=0",
       "lies outside 1980-2107; a \"metadata\" line carries any date"},
  };
  for (const Refusal& c : CASES) {
    SCOPED_TRACE(c.manifest);
    Scratch s;
    write_file(s.path("a.txt"), "a\n");
    write_file(s.path("manifest"), c.manifest);
    std::vector<std::string> env;
    if (*c.env) env.push_back(c.env);
    RunResult r = run_packer(
        MKINSTALLER, {"build", "-o", "setup", "--stub", stub_path(), "manifest"}, s.dir, env);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
  // With it, SOURCE_DATE_EPOCH=0 is a date like any other.
  Scratch s;
  write_file(s.path("a.txt"), "a\n");
  write_file(s.path("manifest"), "metadata\ndir .\nfile a.txt\n");
  std::string bytes = build_in(MKINSTALLER, s, "setup", {}, {"SOURCE_DATE_EPOCH=0"});
  Scratch dir;
  ASSERT_EQ(install_bytes(dir, bytes).status, 0);
  EXPECT_EQ(mtime_of(dir.path("a.txt")), 0);
}

}  // namespace
