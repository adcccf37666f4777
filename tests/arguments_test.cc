// The words the installer answers instead of installing, and the arguments
// it ignores.
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "tests/support.h"

namespace {

constexpr uint16_t TIME = 0x1460;
constexpr uint16_t DATE = 0x1C3B;

Records package() {
  Records r;
  put(&r, REC_DIR, "QUOR");
  put(&r, REC_FILE, "QUOR.EXE", TIME, DATE, "\x7f" "ELF" + pattern(3000, 1));
  put(&r, REC_EXEC, "touch RAN");
  put(&r, REC_STAMP, "CONFIG.DAT", TIME, DATE);
  return r;
}

std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? buffer : path;
}

TEST(Arguments, EachWordAnswersAndInstallsNothing) {
  Scratch dir;
  std::string installer = dir.path("SETUP");
  write_installer(installer, package());
  std::string self = resolved(installer);
  RunResult listed = run_process({MKINSTALLER, "list", self}, dir.dir);
  RunResult verified = run_process({MKINSTALLER, "verify", self}, dir.dir);
  ASSERT_EQ(listed.status, 0) << listed.err;
  ASSERT_EQ(verified.status, 0) << verified.err;

  struct Case {
    std::vector<std::string> args;
    std::string out;  // "Usage:..." compares the start alone
  };
  const Case cases[] = {
      {{"--help"}, "Usage: ./SETUP [--help | --version | --list | --verify]\n"},
      {{"--version"}, "QuorBBS-OS/2 v2.35\n"},
      {{"--list"}, listed.out},
      {{"--verify"}, verified.out},
      // The first word counts; the other arguments are ignored.
      {{"-x", "--list", "--help"}, listed.out},
      {{"/S", "--version"}, "QuorBBS-OS/2 v2.35\n"},
  };
  const std::string before = read_file(installer);
  for (const Case& c : cases) {
    std::string args;
    for (const std::string& a : c.args) args += a + " ";
    SCOPED_TRACE(args);
    std::vector<std::string> argv = {"./SETUP"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run_process(argv, dir.dir, {"COMSPEC"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (c.out.rfind("Usage:", 0) == 0)
      EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
    else
      EXPECT_EQ(r.out, c.out);
    EXPECT_FALSE(exists(dir.path("QUOR")));
    EXPECT_FALSE(exists(dir.path("RAN")));
    EXPECT_EQ(read_file(installer), before) << "the installer is kept as it was";
  }
  EXPECT_NE(verified.out.find(": ok: 4 records, 1 member, 3004 bytes"), std::string::npos)
      << verified.out;
}

TEST(Arguments, ListAndVerifyOfADamagedPackageReportTheFault) {
  Scratch dir;
  std::string installer = dir.path("SETUP");
  write_installer(installer, package());
  // The last record's header cut short: the trailer no longer ends the
  // records.
  std::string bytes = read_file(installer);
  bytes.erase(bytes.size() - 4 - 10, 10);
  write_file(installer, bytes);
  std::string self = resolved(installer);
  for (const char* word : {"list", "verify"}) {
    SCOPED_TRACE(word);
    RunResult packer = run_process({MKINSTALLER, word, self}, dir.dir);
    RunResult r = run_process({"./SETUP", std::string("--") + word}, dir.dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, packer.out);
    ASSERT_EQ(packer.err.rfind("mkinstaller: ", 0), 0u) << packer.err;
    EXPECT_EQ(r.err, "installer: " + packer.err.substr(13));
    EXPECT_FALSE(exists(dir.path("QUOR")));
    EXPECT_TRUE(exists(installer));
  }
}

TEST(Arguments, AnyOtherArgumentIsIgnored) {
  Scratch dir;
  std::string installer = dir.path("SETUP");
  write_installer(installer, package());
  RunResult r = run_process({"./SETUP", "-h", "--HELP", "help", "--versions"}, dir.dir,
                            {"COMSPEC", "LC_ALL=C"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Installation complete. Type QUOR <-+ to start.\n");
  EXPECT_TRUE(exists(dir.path("QUOR/QUOR.EXE")));
  EXPECT_FALSE(exists(installer));
}

}  // namespace
