// The installer's options, each with the real installer run as a process
// in a scratch directory, and what line mode says of the run.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "tests/support.h"

namespace {

// Each test writes a package as an installer named SETUP into a fresh scratch directory, runs it
// there through run_setup with the options in question, then compares the exit status, the output
// and the files left behind. package() builds the records that several tests share; the others put
// together their own. The installer's messages carry resolved paths, so the expected texts pass
// theirs through resolved, which uses realpath and falls back to the path as given when that
// fails, for instance when nothing stands there yet.
std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? buffer : path;
}

// A program in the program files, a configuration file in a keep section,
// a delete and a command.
Records package() {
  Records r;
  put(&r, REC_KEEP_ON);
  put(&r, REC_DIR, "DATA");
  put(&r, REC_FILE, "USERS.DAT", PACKED_TIME, PACKED_DATE, "users\n");
  // Back to the top of the installation, where CONFIG.DAT has to land for a later run to count as
  // an update.
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "CONFIG.DAT", PACKED_TIME, PACKED_DATE, "config\n");
  put(&r, REC_KEEP_OFF);
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "QUOR.EXE", PACKED_TIME, PACKED_DATE, pattern(5000, 1));
  // The tests that install this package make no OLD.EXE, yet expect status 0: a delete of a
  // missing file is no failure.
  put(&r, REC_DELETE, "OLD.EXE");
  // The file RAN shows both that the command ran and in which directory.
  put(&r, REC_EXEC, "touch RAN");
  return r;
}

RunResult run_setup(const Scratch& dir, const std::vector<std::string>& args,
                    const ChildSetup& setup = {}) {
  std::vector<std::string> argv = {"./SETUP"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The caller's setup is copied because entries are added to its environment. LC_ALL=C keeps the
  // system's error texts in the wording the tests compare.
  ChildSetup s = setup;
  s.env.insert(s.env.end(), INSTALLER_ENV.begin(), INSTALLER_ENV.end());
  s.env.push_back("LC_ALL=C");
  return run_child(argv, dir.dir, s);
}

TEST(Options, TargetInstallsIntoADirectoryMadeWithItsParentsAsIfStartedThere) {
  Scratch dir;
  write_installer(dir.path("SETUP"), package());
  RunResult first = run_setup(dir, {"--target", "a/b/c"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string target = resolved(dir.path("a/b/c"));
  EXPECT_EQ(first.err.rfind("installing into " + target + " (new installation)\n", 0), 0u)
      << first.err;
  EXPECT_EQ(read_file(target + "/QUOR.EXE"), pattern(5000, 1));
  EXPECT_EQ(read_file(target + "/DATA/USERS.DAT"), "users\n");
  EXPECT_TRUE(exists(target + "/RAN")) << "the command runs in the target directory";
  EXPECT_FALSE(exists(dir.path("SETUP")));
  EXPECT_FALSE(exists(dir.path("QUOR.EXE")));
  EXPECT_FALSE(exists(dir.path("RAN")));

  // Its "CONFIG.DAT" makes the next run there an update: the keep section
  // is passed over, and line mode says so.
  write_file(target + "/DATA/USERS.DAT", "the user's own\n");
  write_installer(dir.path("SETUP"), package());
  RunResult second = run_setup(dir, {"--target", target, "--verbose"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err.rfind("installing into " + target + " (update)\n", 0), 0u) << second.err;
  EXPECT_NE(second.err.find("Keeping: USERS.DAT\n"), std::string::npos) << second.err;
  EXPECT_EQ(read_file(target + "/DATA/USERS.DAT"), "the user's own\n");
}

TEST(Options, TargetThatCannotBeMadeIsRefused) {
  Scratch dir;
  write_installer(dir.path("SETUP"), package());
  write_file(dir.path("FILE"), "a file, not a directory\n");
  RunResult r = run_setup(dir, {"--target", "FILE/SUB"});
  EXPECT_EQ(r.status, 1);
  // FILE is no directory, so SUB cannot be made under it; the message gives the target as typed,
  // not resolved.
  EXPECT_EQ(r.err.rfind("installer: FILE/SUB: Not a directory;", 0), 0u) << r.err;
  EXPECT_TRUE(exists(dir.path("SETUP")));
  EXPECT_FALSE(exists(dir.path("QUOR.EXE")));
}

// A package that names its own directory installs there when run without
// --target; --target overrides it. The path comes from the package, so a
// link or a directory along it that another user could have put there or
// may change is refused before anything is made.
TEST(Options, ThePackagesDefaultTargetUnlessTargetIsGiven) {
  struct Case {
    const char* what;
    void (*setup)(const std::string& d);
    std::vector<std::string> args;
    int status;
    const char* says;       // on standard error, behind the scratch directory's path
    const char* installed;  // where QUOR.EXE lands, below it; null: nowhere
  };
  const Case cases[] = {
      {"made where missing",
       [](const std::string&) {},
       {},
       0,
       "/opt/pkg (new installation)\n",
       "opt/pkg"},
      {"--target overrides it",
       [](const std::string&) {},
       {"--target", "here"},
       0,
       "/here (new installation)\n",
       "here"},
      {"a link of another user along it",
       [](const std::string& d) {
         mkdir((d + "/elsewhere").c_str(), 0755);
         symlink("elsewhere", (d + "/opt").c_str());
         lchown((d + "/opt").c_str(), 12345, 12345);
       },
       {},
       1,
       "/opt is a symbolic link owned by another user; nothing was installed",
       nullptr},
      {"a directory of another user",
       [](const std::string& d) {
         mkdir((d + "/opt").c_str(), 0755);
         chown((d + "/opt").c_str(), 12345, 12345);
       },
       {},
       1,
       "/opt is owned by another user; nothing was installed",
       nullptr},
      {"a directory others may change",
       [](const std::string& d) {
         mkdir((d + "/opt").c_str(), 0755);
         chmod((d + "/opt").c_str(), 0777);
       },
       {},
       1,
       "/opt may be changed by its group or by others; nothing was installed",
       nullptr},
      {"--target takes such a directory all the same",
       [](const std::string& d) {
         mkdir((d + "/opt").c_str(), 0755);
         chmod((d + "/opt").c_str(), 0777);
       },
       {"--target", "opt/pkg"},
       0,
       "/opt/pkg (new installation)\n",
       "opt/pkg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    const std::string d = resolved(dir.dir);
    if (geteuid() != 0 && std::string(c.what).find("another user") != std::string::npos) continue;
    c.setup(d);
    Records r;
    put_target(&r, d + "/opt/pkg");
    Records rest = package();
    r.bytes += rest.bytes;
    write_installer(dir.path("SETUP"), r);
    RunResult run = run_setup(dir, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(d + c.says), std::string::npos) << run.err;
    if (c.status == 0) {
      EXPECT_EQ(run.err.rfind("installing into " + d + "/", 0), 0u) << "the first line names it";
      EXPECT_EQ(read_file(d + "/" + c.installed + "/QUOR.EXE"), pattern(5000, 1));
      EXPECT_FALSE(exists(dir.path("QUOR.EXE")));
      if (std::string(c.installed) != "opt/pkg") {
        EXPECT_FALSE(exists(d + "/opt/pkg")) << "the default target is not made";
      }
    } else {
      EXPECT_TRUE(exists(dir.path("SETUP")));
      EXPECT_FALSE(exists(d + "/opt/pkg"));
      EXPECT_FALSE(exists(d + "/elsewhere/pkg"));
    }
  }
  // A package whose digest no longer matches names its target all the
  // same, but is refused before the directory is made.
  {
    Scratch dir;
    const std::string d = resolved(dir.dir);
    write_file(dir.path("A.TXT"), pattern(3000, 7));
    write_file(dir.path("manifest"), "target \"" + d + "/opt/pkg\"\ndir .\nfile A.TXT\n");
    std::string bytes = build_in(MKINSTALLER, dir, "built", {}, {"SOURCE_DATE_EPOCH=759638100"});
    size_t at = bytes.find(pattern(3000, 7));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 100] ^= 1;
    write_file(dir.path("SETUP"), bytes);
    chmod(dir.path("SETUP").c_str(), 0755);
    RunResult run = run_setup(dir, {});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("damaged"), std::string::npos) << run.err;
    EXPECT_FALSE(exists(d + "/opt"));
  }
  Scratch dir;
  Records r;
  put_target(&r, "/opt/a package");
  r.bytes += package().bytes;
  write_installer(dir.path("SETUP"), r);
  RunResult help = run_setup(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("\nInstalls the package that this file carries into /opt/a package\n"
                          "(its own directory, made with its parents when missing), then "
                          "deletes itself.\n"),
            std::string::npos)
      << help.out;
}

TEST(Options, KeepNoexecAndQuiet) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool installer_kept;
    bool command_ran;
    const char* err;  // the whole of standard error; nullptr: not checked here
  };
  const Case cases[] = {
      {"keep", {"--keep"}, true, true, nullptr},
      {"noexec", {"--noexec"}, false, false, nullptr},
      {"quiet", {"--quiet"}, false, true, ""},
      {"all three",
       {"--quiet", "--noexec", "--keep"},
       true,
       false,
       "installer: command \"touch RAN\" not run (--noexec)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    write_installer(dir.path("SETUP"), package());
    RunResult r = run_setup(dir, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, COMPLETION_ASCII + "\n");
    EXPECT_EQ(exists(dir.path("SETUP")), c.installer_kept);
    EXPECT_EQ(exists(dir.path("RAN")), c.command_ran);
    EXPECT_EQ(read_file(dir.path("QUOR.EXE")), pattern(5000, 1));
    if (c.err) {
      EXPECT_EQ(r.err, c.err);
    }
    if (!c.command_ran) {
      EXPECT_NE(r.err.find("installer: command \"touch RAN\" not run (--noexec)\n"),
                std::string::npos)
          << r.err;
    }
  }
}

// Quiet still says what failed.
TEST(Options, QuietShowsFailuresAlone) {
  Scratch dir;
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "QUOR.EXE", PACKED_TIME, PACKED_DATE, "program\n");
  write_installer(dir.path("SETUP"), r);
  ASSERT_EQ(mkdir(dir.path("QUOR.EXE").c_str(), 0755), 0);
  RunResult run = run_setup(dir, {"--quiet"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Installation incomplete: 1 item failed.\n");
  EXPECT_EQ(run.err,
            "installer: ./QUOR.EXE: Is a directory\n"
            "installer: 1 item failed; " +
                resolved(dir.path("SETUP")) + " is kept for another run\n");
}

// A user who cannot write the directory is told so before anything is
// done, in one line; no command runs.
TEST(Options, ADirectoryTheUserCannotWriteIsRefusedBeforeAnythingIsDone) {
  if (geteuid() != 0) GTEST_SKIP() << "running as another user takes root";
  Scratch dir;
  write_installer(dir.path("SETUP"), package());
  ASSERT_EQ(chmod(dir.dir.c_str(), 0555), 0);
  ChildSetup nobody;
  nobody.uid = 65534;
  RunResult r = run_setup(dir, {}, nobody);
  ASSERT_EQ(chmod(dir.dir.c_str(), 0700), 0);
  const std::string here = resolved(dir.dir);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "installer: " + here + ": cannot install here: Permission denied; " + here +
                       "/SETUP is kept for another run\n");
  EXPECT_EQ(r.out, "");
  // The whole set of names is compared, so a marker or a temporary left behind would show.
  EXPECT_EQ(names_in(dir.dir), std::set<std::string>{"SETUP"});
}

// Line mode: where it installs first, a line for each directory, each
// command (its text verbatim, a "\" in it included), each deltree and each
// tenth of the package; --verbose adds a line for each file, each delete
// and each kept file. Paths with "/", and a bar that measures the package
// alone.
TEST(LineMode, SaysWhatHappensAndMeasuresThePackage) {
  struct Case {
    std::vector<std::string> args;
    std::string lines;  // behind the first line
  };
  const std::string command = "printf '%s\\n' 'a\\b' > RAN";
  const Case cases[] = {
      {{},
       "Creating directory: DATA\n"
       "Creating directory: DATA/SUB\n"
       "progress: 40%\n"
       "progress: 90%\n"
       "Executing: " +
           command +
           "\n"
           "Deleting: GONE\n"
           "progress: 100%\n"},
      {{"--verbose"},
       "Creating directory: DATA\n"
       "Creating directory: DATA/SUB\n"
       "Unpacking: ONE.DAT\n"
       "progress: 40%\n"
       "Unpacking: TWO.DAT\n"
       "progress: 90%\n"
       "Executing: " +
           command +
           "\n"
           "Deleting: GONE\n"
           "Deleting: DATA/OLD.DAT\n"
           "Unpacking: KEPT.DAT\n"
           "Keeping: KEPT.DAT\n"
           "progress: 100%\n"},
  };
  for (const Case& c : cases) {
    Scratch dir;
    Records r;
    put(&r, REC_DIR, "DATA");
    put(&r, REC_DIR, "DATA\\SUB");
    put(&r, REC_FILE, "ONE.DAT", PACKED_TIME, PACKED_DATE, pattern(10000, 1));
    put(&r, REC_FILE, "TWO.DAT", PACKED_TIME, PACKED_DATE, pattern(10000, 2));
    put_long(&r, command);
    put(&r, REC_EXEC, "LONGCMD");
    put(&r, REC_DELTREE, "GONE");
    put(&r, REC_DELETE, "DATA\\OLD.DAT");
    put(&r, REC_KEEP_ON);
    put(&r, REC_FILE, "KEPT.DAT", PACKED_TIME, PACKED_DATE, "new\n");
    write_installer(dir.path("SETUP"), r);
    ASSERT_EQ(mkdir(dir.path("DATA").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.path("DATA/SUB").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.path("GONE").c_str(), 0755), 0);
    write_file(dir.path("DATA/OLD.DAT"), "old\n");
    write_file(dir.path("DATA/SUB/KEPT.DAT"), "the user's\n");
    RunResult run = run_setup(dir, c.args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "installing into " + resolved(dir.dir) + " (new installation)\n" + c.lines)
        << testing::PrintToString(c.args);
    EXPECT_EQ(read_file(dir.path("RAN")), "a\\b\n") << "the command ran as written";
    EXPECT_FALSE(exists(dir.path("DATA/OLD.DAT")));
    EXPECT_EQ(read_file(dir.path("DATA/SUB/KEPT.DAT")), "the user's\n");
  }
}

}  // namespace

namespace {

// --log FILE: each run adds its header (the date, the product, the
// directory), the lines line mode writes, whatever is shown, the run's own
// lines and everything the commands wrote, which in line mode still goes
// through to the installer's own output as ever.
TEST(Log, EveryRunAddsItsLinesAndTheCommandsOutput) {
  Scratch dir, logs;
  Records r = package();
  put_long(&r, "echo to-stdout; echo to-stderr >&2; exit 3");
  put(&r, REC_EXEC, "LONGCMD");
  const std::string log = logs.path("run.log");
  const std::string here = resolved(dir.dir);
  struct Case {
    std::vector<std::string> args;
    const char* first;  // the line behind the header
  };
  const Case cases[] = {
      {{"--log", log}, "installing into "},
      {{"--quiet", "--log", log}, "installing into "},
  };
  std::string before;
  for (const Case& c : cases) {
    write_installer(dir.path("SETUP"), r);
    RunResult run = run_setup(dir, c.args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("to-stdout\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("to-stderr\n"), std::string::npos) << run.err;
    std::string text = read_file(log);
    ASSERT_EQ(text.compare(0, before.size(), before), 0) << "appended";
    std::string added = text.substr(before.size());
    EXPECT_EQ(added.rfind("---- ", 0), 0u) << added;
    EXPECT_NE(added.find(": QuorBBS-OS/2 v2.35 into " + here + "\n" + c.first), std::string::npos)
        << added;
    for (const char* line :
         {"Executing: touch RAN\n", "to-stdout\n", "to-stderr\n", "progress: 100%\n",
          "installer: command \"echo to-stdout; echo to-stderr >&2; exit 3\" "
          "exited with status 3\n"})
      EXPECT_NE(added.find(line), std::string::npos) << line << " in " << added;
    EXPECT_NE(added.find("Installation complete."), std::string::npos) << added;
    before = text;
  }

  // A log that cannot be opened stops the run before anything is done.
  write_installer(dir.path("SETUP"), r);
  RunResult refused = run_setup(dir, {"--log", logs.dir});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_EQ(refused.err, "installer: --log " + logs.dir + ": Is a directory; nothing was done\n");
  EXPECT_TRUE(exists(dir.path("SETUP")));
}

}  // namespace
