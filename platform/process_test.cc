// The process services where the installer's own tests cannot reach them:
// a command's status when a signal ends it, the signals it starts with,
// the way back to the program file from argv[0], and the interrupt flags.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/file.h"
#include "tests/support.h"

namespace {

int run_sh(const char* script) {
  char sh[] = "sh";
  char dash_c[] = "-c";
  std::string text = script;
  char* argv[] = {sh, dash_c, text.data(), nullptr};
  return run_program_wait("/bin/sh", argv);
}

TEST(RunProgram, StatusOfAnExitAndOfASignal) {
  EXPECT_EQ(run_sh("exit 0"), 0);
  EXPECT_EQ(run_sh("exit 3"), 3);
  EXPECT_EQ(run_sh("kill -TERM $$"), 128 + SIGTERM);
  EXPECT_EQ(run_sh("kill -KILL $$"), 128 + SIGKILL);
  char name[] = "no-such-program";
  char* argv[] = {name, nullptr};
  EXPECT_TRUE(fails_with(run_program_wait("/no/such/program", argv), ENOENT));
}

// A disposition the installer set (SIGXFSZ ignored by interrupts_install,
// or SIGINT ignored by whoever started it) would otherwise pass on to the
// command, which could then not be interrupted.
TEST(RunProgram, CommandStartsWithTheDefaultSignals) {
  interrupts_install();
  signal(SIGINT, SIG_IGN);
  EXPECT_EQ(run_sh("kill -INT $$"), 128 + SIGINT);
  EXPECT_EQ(run_sh("ulimit -c 0; kill -XFSZ $$"), 128 + SIGXFSZ);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  signal(SIGXFSZ, SIG_DFL);
}

TEST(Interrupts, TheFirstSignalCountsUntilReset) {
  interrupts_install();
  interrupts_reset();
  EXPECT_EQ(interrupt_signal(), 0);
  raise(SIGTERM);
  raise(SIGINT);
  EXPECT_EQ(interrupt_signal(), SIGTERM);
  interrupts_reset();
  EXPECT_EQ(interrupt_signal(), 0);
  raise(SIGHUP);
  EXPECT_EQ(interrupt_signal(), SIGHUP);
  interrupts_reset();
  EXPECT_STREQ(signal_name(SIGHUP), "SIGHUP");
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  signal(SIGXFSZ, SIG_DFL);
}

TEST(OwnPath, TheLoadedProgramFileWhateverArgv0Says) {
  std::string expected;
  ASSERT_EQ(path_resolve("/proc/self/exe", &expected), 0);
  std::string path;
  EXPECT_EQ(own_executable_path("some-other-name", &path), 0);
  EXPECT_EQ(path, expected);
  EXPECT_EQ(own_executable_path(nullptr, &path), 0);
  EXPECT_EQ(path, expected);
}

// Where the system does not name the program file, argv[0] leads to it as
// it led the shell.
TEST(OwnPath, FallbackFollowsArgv0ThroughTheCurrentDirectoryOrPath) {
  Scratch s;
  mkdir(s.path("bin").c_str(), 0755);
  mkdir(s.path("empty").c_str(), 0755);
  write_file(s.path("bin/setup"), "");
  write_file(s.path("here"), "");
  std::string in_bin, here;
  ASSERT_EQ(path_resolve(s.path("bin/setup").c_str(), &in_bin), 0);
  ASSERT_EQ(path_resolve(s.path("here").c_str(), &here), 0);
  char* old_dir = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(s.dir.c_str()), 0);
  const char* old_path = getenv("PATH");
  std::string saved_path = old_path ? old_path : "";
  setenv("PATH", (s.path("empty") + ":" + s.path("bin")).c_str(), 1);

  struct Case {
    const char* argv0;
    std::string expected;  // "" for none
  } cases[] = {
      // A bare name ("setup") is looked for in PATH, not the current directory.
      {"./here", here}, {"bin/../here", here}, {"setup", in_bin}, {"here", ""}, {"./setup", ""},
      {"", ""},         {nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0 ? c.argv0 : "(null)");
    std::string path;
    int rc = executable_path_from_argv0(c.argv0, &path);
    if (!c.expected.empty()) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(path, c.expected);
    } else {
      EXPECT_TRUE(fails_with(rc, ENOENT));
    }
  }
  // Without PATH, the system's own directories.
  unsetenv("PATH");
  std::string sh;
  EXPECT_EQ(executable_path_from_argv0("sh", &sh), 0);
  EXPECT_TRUE(sh.rfind("/usr/bin/", 0) == 0 || sh.rfind("/bin/", 0) == 0) << sh;

  if (old_path) setenv("PATH", saved_path.c_str(), 1);
  EXPECT_EQ(chdir(old_dir), 0);
  free(old_dir);
}

}  // namespace

// The log's local time matches strftime's "%Y-%m-%d %H:%M:%S %z" in zones
// east and west of UTC, with half and three-quarter hours, and on either
// side of a change to summer time.
TEST(LocalTime, TextMatchesStrftimeInEveryZone) {
  const char* saved = getenv("TZ");
  std::string before = saved ? saved : "";
  const char* zones[] = {"UTC0",
                         "IST-5:30",
                         "NST3:30",
                         "NPT-5:45",
                         "CET-1CEST,M3.5.0,M10.5.0/3",
                         "PST8PDT,M3.2.0,M11.1.0"};
  const long long times[] = {0, 1767225599, 1782864000, 951825600};
  for (const char* zone : zones) {
    setenv("TZ", zone, 1);
    tzset();
    for (long long when : times) {
      time_t t = (time_t)when;
      struct tm local;
      ASSERT_NE(localtime_r(&t, &local), nullptr);
      char expected[64];
      strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S %z", &local);
      EXPECT_EQ(local_time_text(when), expected) << zone << " " << when;
    }
  }
  if (saved) {
    setenv("TZ", before.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
