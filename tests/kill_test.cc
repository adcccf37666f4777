// Runs that do not complete, then the same installer run again: killed at
// several points of a large keep-section member and of a large program
// member, stopped by a handled signal, or failing on a full disk. The run
// again must leave the tree of a clean installation, with the user's edits
// of the keep-section files made meanwhile, and nothing else. And signals
// that come while a command runs stop the run at once.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "tests/support.h"

namespace {

constexpr uint16_t TIME = 0x1460;  // 02:35:00
constexpr uint16_t DATE = 0x1C3B;  // 1994-01-27
constexpr size_t BIG = 16u << 20;
const std::string PARTIAL = ".installer-partial-file-";

// Made once: a pattern of this size takes a while in a debug build.
const Records& package() {
  static Records r;
  if (!r.bytes.empty()) return r;
  put(&r, REC_DIR, ".");
  put(&r, REC_KEEP_ON);
  put(&r, REC_FILE, "CONFIG.DAT", TIME, DATE, "shipped config");
  put(&r, REC_DIR, "DATA");
  put(&r, REC_FILE, "USERS.DAT", TIME, DATE, pattern(BIG, 1));
  put(&r, REC_KEEP_OFF);
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "PROG.EXE", TIME, DATE, pattern(BIG, 2));
  put(&r, REC_FILE, "README.TXT", TIME, DATE, "readme");
  return r;
}

const char* KEEP_FILES[] = {"CONFIG.DAT", "DATA/USERS.DAT"};

// Every entry under dir: its kind and mode, and a file's last-write time,
// size and a digest of its contents.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> t;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string rel = std::filesystem::relative(e.path(), dir).string();
    struct stat st;
    lstat(e.path().c_str(), &st);
    // A directory's own time is that of its last change, not the package's.
    std::ostringstream what;
    what << std::oct << st.st_mode << std::dec;
    if (S_ISREG(st.st_mode))
      what << " " << st.st_mtim.tv_sec << " " << st.st_size << " "
           << std::hash<std::string>()(read_file(e.path()));
    t[rel] = what.str();
  }
  return t;
}

struct Stop {
  const char* name;
  const char* member;
  const char* dir;  // where the member's temporary is written
  size_t at;        // bytes of it written when the signal comes; 0: no signal
  int signal;
  long file_size_limit;  // for the first run; -1 for none
  int status;            // of the first run
};

const Stop stops[] = {
    {"UsersFirstStepKill", "DATA/USERS.DAT", "DATA", 1, SIGKILL, -1, 128 + SIGKILL},
    {"UsersHalfKill", "DATA/USERS.DAT", "DATA", BIG / 2, SIGKILL, -1, 128 + SIGKILL},
    {"UsersThreeQuartersQuit", "DATA/USERS.DAT", "DATA", BIG / 4 * 3, SIGQUIT, -1, 128 + SIGQUIT},
    {"ProgramFirstStepKill", "PROG.EXE", ".", 1, SIGKILL, -1, 128 + SIGKILL},
    {"ProgramHalfKill", "PROG.EXE", ".", BIG / 2, SIGKILL, -1, 128 + SIGKILL},
    {"ProgramThreeQuartersKill", "PROG.EXE", ".", BIG / 4 * 3, SIGKILL, -1, 128 + SIGKILL},
    {"DiskFullAfterConfig", "", "", 0, 0, 1 << 20, 1},
};

void PrintTo(const Stop& stop, std::ostream* os) { *os << stop.name; }

class Resume : public ::testing::TestWithParam<Stop> {};

// Starts the installer and stops it when the member's file holds stop.at
// bytes or more but not all of them: its temporary in stop.dir, or the
// member's own file, where the member is new and written at its path. The
// bytes it held then, or -1 when the member was complete before the test
// could stop it.
long long first_run(const Stop& stop, const std::string& dir, const std::string& installer,
                    RunResult* result) {
  ChildSetup setup;
  setup.env = {"TZ=EST5", "COMSPEC"};
  setup.file_size_limit = stop.file_size_limit;
  Child c;
  start_child(&c, {installer}, dir, setup);
  long long held = 0;
  if (stop.signal) {
    std::string name = std::filesystem::path(stop.member).filename();
    const std::string files[] = {
        dir + "/" + stop.dir + "/" + PARTIAL + std::to_string(c.pid) + "-" + name,
        dir + "/" + stop.member};
    auto partly_written = [&] {
      for (const std::string& f : files) {
        struct stat st;
        if (stat(f.c_str(), &st) == 0 && (size_t)st.st_size >= stop.at && (size_t)st.st_size < BIG)
          return (long long)st.st_size;
      }
      return -1LL;
    };
    bool seen = wait_until([&] { return partly_written() >= 0; });
    kill(c.pid, SIGSTOP);
    int status;
    waitpid(c.pid, &status, WUNTRACED);  // stopped for certain, not on its way
    held = seen ? partly_written() : -1;
    kill(c.pid, stop.signal);
    kill(c.pid, SIGCONT);
  }
  *result = finish_child(&c);
  return held;
}

TEST_P(Resume, RunAgainTheInstallationIsCleanAndKeepsTheUsersEdits) {
  const Stop& stop = GetParam();
  Scratch clean;
  write_installer(clean.path("setup"), package());
  RunResult res = run_process({clean.path("setup")}, clean.dir, {"TZ=EST5", "COMSPEC"});
  ASSERT_EQ(res.status, 0) << res.err;
  std::map<std::string, std::string> expected = tree(clean.dir);

  // A stop that came only once the member was whole tests nothing: tried
  // again, a few times.
  for (int attempt = 0; attempt < 3; attempt++) {
    Scratch s;
    std::string installer = s.path("setup");
    write_installer(installer, package());
    long long held = first_run(stop, s.dir, installer, &res);
    if (held < 0) continue;
    if (stop.signal)
      std::cout << stop.name << ": stopped with " << held << " bytes of the member written\n";
    ASSERT_EQ(res.status, stop.status) << res.err;
    ASSERT_TRUE(exists(installer));

    // The user edits what the stopped run had installed of the keep section.
    std::map<std::string, std::string> want = expected;
    for (const char* name : KEEP_FILES) {
      if (!exists(s.path(name))) continue;
      EXPECT_TRUE(read_file(s.path(name)) == read_file(clean.path(name)))
          << name << ": whole, or not there at all";
      write_file(s.path(name), std::string("user's edit of ") + name);
      want[name] = tree(s.dir)[name];
    }

    res = run_process({installer}, s.dir, {"TZ=EST5", "COMSPEC"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(tree(s.dir), want);
    return;
  }
  FAIL() << "the member was always complete before the test could stop the run";
}

INSTANTIATE_TEST_SUITE_P(Stops, Resume, ::testing::ValuesIn(stops),
                         [](const ::testing::TestParamInfo<Stop>& i) {
                           return std::string(i.param.name);
                         });

// A signal while the installer waits for a command reaches the command
// and stops the run as soon as the command has ended; the command alone
// would take 30 seconds. Failures noted before are printed with the
// interrupt's line.
class Interrupt : public ::testing::TestWithParam<int> {};

TEST_P(Interrupt, DuringACommandStopsTheRunAtOnceWithTheFailuresNotedBefore) {
  const int sig = GetParam();
  Scratch s;
  Records r;
  put(&r, REC_DIR, "NO\\SUCH");
  put(&r, REC_DIR, ".");
  put(&r, REC_EXEC, "touch R;exec sleep 30");
  put(&r, REC_FILE, "AFTER.TXT", TIME, DATE, "after");
  std::string installer = s.path("setup");
  write_installer(installer, r);
  ChildSetup setup;
  setup.env = {"COMSPEC"};
  Child c;
  start_child(&c, {installer}, s.dir, setup);
  ASSERT_TRUE(wait_until([&] { return exists(s.path("R")); }));
  kill(c.pid, sig);
  RunResult res = finish_child(&c, 15);
  EXPECT_EQ(res.status, 128 + sig) << res.err;
  EXPECT_FALSE(exists(s.path("AFTER.TXT")));
  EXPECT_TRUE(exists(installer));
  std::string tail = "installer: NO/SUCH: No such file or directory\n";
  tail += "installer: interrupted by SIG";
  tail += sigabbrev_np(sig);
  tail += "; " + installer + " is kept for another run\n";
  ASSERT_GE(res.err.size(), tail.size()) << res.err;
  EXPECT_EQ(res.err.substr(res.err.size() - tail.size()), tail);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string("SIG") + sigabbrev_np(i.param);
                         });

}  // namespace

namespace {

// Whether the process pid has ended: gone, or a zombie nobody reaped yet.
bool ended(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0;
}

// A signal sent to the installer alone, as a supervisor sends it, reaches
// every process of the command, which runs in a process group of its own:
// the shell and what it started end with it, and one that ignores the
// signal is killed once the installer has waited its bounded time.
TEST(Interrupt, ReachesTheCommandsWholeProcessGroupAndEndsItInBoundedTime) {
  struct Case {
    const char* what;
    int sig;
    const char* command;
    double least, most;  // seconds from the signal to the installer's end
  } cases[] = {
      // R is made by the child itself, so that the signal finds it running:
      // a shell that a Ctrl-C reaches between two commands goes on when the
      // first did not end by it, as shells do for the terminal's Ctrl-C, and
      // is then killed after the wait.
      {"the shell's child ends at once, and the shell runs nothing more", SIGINT,
       "sh -c ': >R; exec sleep 8'; touch LATE", 0, 4},
      {"a child in the background ends too", SIGTERM,
       "sleep 30 & echo $! >CHILD; touch R; wait; touch LATE", 0, 4},
      {"the same for a hang-up", SIGHUP, "sleep 30 & echo $! >CHILD; touch R; wait; touch LATE", 0,
       4},
      {"a command that ignores the signal is killed after the wait", SIGTERM,
       "trap '' TERM; sleep 30 & echo $! >CHILD; touch R; wait; touch LATE", 4, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    Records r;
    put(&r, REC_DIR, ".");
    // The command's long text, in front of an alias for older installers.
    put_long(&r, c.command);
    put(&r, REC_EXEC, "exit 0");
    put(&r, REC_FILE, "AFTER.TXT", TIME, DATE, "after");
    std::string installer = s.path("setup");
    write_installer(installer, r);
    ChildSetup setup;
    setup.env = {"COMSPEC"};
    Child child;
    start_child(&child, {installer}, s.dir, setup);
    ASSERT_TRUE(wait_until([&] { return exists(s.path("R")); }));
    struct timespec sent, done;
    clock_gettime(CLOCK_MONOTONIC, &sent);
    kill(child.pid, c.sig);
    RunResult res = finish_child(&child, 20);
    clock_gettime(CLOCK_MONOTONIC, &done);
    double took = (double)(done.tv_sec - sent.tv_sec) + (done.tv_nsec - sent.tv_nsec) / 1e9;
    EXPECT_EQ(res.status, 128 + c.sig) << res.err;
    EXPECT_GE(took, c.least);
    EXPECT_LE(took, c.most);
    EXPECT_FALSE(exists(s.path("AFTER.TXT")));
    if (exists(s.path("CHILD"))) {
      pid_t background = (pid_t)std::stol(read_file(s.path("CHILD")));
      EXPECT_TRUE(ended(background)) << "the command's child runs on, orphaned";
      if (!ended(background)) kill(background, SIGKILL);
    }
    // Whatever was still running has had time to do its last step.
    usleep(300 * 1000);
    EXPECT_FALSE(exists(s.path("LATE")));
  }
}

}  // namespace
