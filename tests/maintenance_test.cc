// Deletes, commands and stamps, carried out by the real installer.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "tests/support.h"

namespace {

// Each test fills a scratch directory, lists archive records in memory and hands both to this
// helper, which writes the records as an installer named setup in that directory and runs it
// there. Records act in order: a directory record sets where the files and stamps behind it go,
// while deletes keep to the directory the run began in. A record that fails turns the exit status
// to 1 but does not stop the run. The tests judge the outcome by that status, the messages and the
// files left, and many end with a file record to show that later records are still read correctly.
RunResult install(const Scratch& dir, const Records& r, const std::vector<std::string>& env = {}) {
  write_installer(dir.path("setup"), r);
  return run_installer(dir.path("setup"), dir.dir, env);
}

TEST(Delete, RemovesFromTheCurrentDirectoryOnly) {
  Scratch s;
  mkdir(s.path("SUB").c_str(), 0755);
  write_file(s.path("X.TMP"), "here");
  write_file(s.path("SUB/X.TMP"), "under the target");
  write_file(s.path("RO.TMP"), "read-only");
  // Mode 0444 must not stop the delete: on POSIX, removing a name needs write permission on its
  // directory, not on the file.
  chmod(s.path("RO.TMP").c_str(), 0444);
  write_file(s.path("SUB/NAMED.TMP"), "named with its directory");
  Records r;
  // SUB is the target for AFTER.TXT, but the delete of X.TMP must still mean the file beside
  // setup, so the copy in SUB survives. Names are recorded with a backslash, and SUB\NAMED.TMP
  // reaches SUB/NAMED.TMP on the disk.
  put(&r, REC_DIR, "SUB");
  put(&r, REC_DELETE, "X.TMP");
  put(&r, REC_DELETE, "RO.TMP");
  put(&r, REC_DELETE, "SUB\\NAMED.TMP");
  put(&r, REC_DELETE, "NEVER.TMP");  // never existed: no failure
  put(&r, REC_FILE, "AFTER.TXT", PACKED_TIME, PACKED_DATE, "read right behind a delete");
  RunResult res = install(s, r);
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_FALSE(exists(s.path("X.TMP")));
  EXPECT_EQ(read_file(s.path("SUB/X.TMP")), "under the target");
  EXPECT_FALSE(exists(s.path("RO.TMP")));
  EXPECT_FALSE(exists(s.path("SUB/NAMED.TMP")));
  EXPECT_EQ(read_file(s.path("SUB/AFTER.TXT")), "read right behind a delete");
}

// An obsolete directory goes when it is empty; one with content stays,
// and its failure says why.
TEST(Delete, AnEmptyDirectoryGoesAndOneWithContentStays) {
  Scratch s;
  mkdir(s.path("EMPTY").c_str(), 0755);
  mkdir(s.path("FULL").c_str(), 0755);
  write_file(s.path("FULL/USER.DAT"), "the user's");
  Records r;
  put(&r, REC_DELETE, "EMPTY");
  put(&r, REC_DELETE, "FULL");
  RunResult res = install(s, r);
  // FULL alone accounts for the 1; the delete of EMPTY in front of it has still taken effect.
  EXPECT_EQ(res.status, 1);
  EXPECT_FALSE(exists(s.path("EMPTY")));
  EXPECT_EQ(read_file(s.path("FULL/USER.DAT")), "the user's");
  EXPECT_NE(res.err.find("installer: FULL: is a directory that is not empty; it stays\n"),
            std::string::npos)
      << res.err;
  EXPECT_EQ(res.err.find("installer: EMPTY"), std::string::npos) << res.err;
}

// deltree removes a directory with all it holds, and never follows a
// link: not one inside the tree, not one along its path.
TEST(Deltree, RemovesTheTreeAndNothingALinkLeadsTo) {
  Scratch s, outside;
  write_file(outside.path("KEEP.DAT"), "outside");
  mkdir(outside.path("DIR").c_str(), 0755);
  write_file(outside.path("DIR/KEEP2.DAT"), "outside too");
  mkdir(s.path("OLD").c_str(), 0755);
  mkdir(s.path("OLD/SUB").c_str(), 0755);
  write_file(s.path("OLD/SUB/A.DAT"), "a");
  write_file(s.path("OLD/B.DAT"), "b");
  chmod(s.path("OLD/B.DAT").c_str(), 0444);
  // The two links inside OLD must be removed as links, since OLD could not go while they stood,
  // and what they point to must stay. VIA is the other case: a link met on the way to the
  // directory that is named.
  ASSERT_EQ(symlink(outside.path("KEEP.DAT").c_str(), s.path("OLD/FILELINK").c_str()), 0);
  ASSERT_EQ(symlink(outside.dir.c_str(), s.path("OLD/SUB/DIRLINK").c_str()), 0);
  ASSERT_EQ(symlink(outside.dir.c_str(), s.path("VIA").c_str()), 0);
  Records r;
  put(&r, REC_DELTREE, "OLD");
  put(&r, REC_DELTREE, "VIA\\DIR");  // through a link: refused
  put(&r, REC_DELTREE, "NEVER");     // never there: no failure
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "AFTER.TXT", PACKED_TIME, PACKED_DATE, "after");
  RunResult res = install(s, r);
  // Only VIA\DIR fails here; a tree that was never there does not count.
  EXPECT_EQ(res.status, 1) << res.err;
  EXPECT_FALSE(exists(s.path("OLD")));
  EXPECT_EQ(read_file(outside.path("KEEP.DAT")), "outside");
  EXPECT_EQ(read_file(outside.path("DIR/KEEP2.DAT")), "outside too");
  EXPECT_NE(res.err.find("installer: VIA/DIR: a symbolic link or a file stands along its path; "
                         "not followed\n"),
            std::string::npos)
      << res.err;
  EXPECT_EQ(read_file(s.path("AFTER.TXT")), "after");
}

// A stand-in interpreter that logs how it was called.
void fake_interpreter(const std::string& path, const std::string& log, const std::string& tag) {
  // Each call appends one line with the tag, the first two arguments and their count, so a call
  // with /c and "touch SH-RAN" logs path|/c|touch SH-RAN|2 for the tag path. The log's path stands
  // unquoted in the script, so it must hold no spaces or shell characters.
  write_file(path, "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' '" + tag + "' \"$1\" \"$2\" \"$#\" >> " +
                       log + "\n");
  chmod(path.c_str(), 0755);
}

TEST(Command, InterpreterLookupOrderAndArgumentsAsRecorded) {
  // The double space, the quotes, $HOME and * would each change if a shell expanded or split the
  // text on its way; the interpreter must get it unchanged as a single argument.
  const std::string text = "echo \"a  b\" $HOME *";
  struct Case {
    const char* what;
    bool comspec, comspec_missing, in_cwd, in_path;
    const char* expected;  // the tag that ran, or "" for none / sh
  } cases[] = {
      {"COMSPEC first", true, false, true, true, "comspec"},
      {"COMSPEC naming no file starts nothing", false, true, true, true, ""},
      {"CMD.EXE in the current directory before PATH", false, false, true, true, "cwd"},
      {"CMD.EXE on PATH", false, false, false, true, "path"},
      {"neither: /bin/sh", false, false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s, tools;
    std::string log = tools.path("log");
    mkdir(tools.path("empty").c_str(), 0755);
    mkdir(tools.path("bin").c_str(), 0755);
    // The empty directory comes first so that the search has to go on past an entry without
    // CMD.EXE. The system directories at the end let /bin/sh find touch.
    std::vector<std::string> env = {"PATH=" + tools.path("empty") + ":" + tools.path("bin") +
                                    ":/usr/bin:/bin"};
    if (c.comspec) {
      fake_interpreter(tools.path("comspec"), log, "comspec");
      env.push_back("COMSPEC=" + tools.path("comspec"));
    }
    // A COMSPEC that is set but names no file must not fall back to the CMD.EXE files this case
    // also puts in the current directory and on PATH.
    if (c.comspec_missing) env.push_back("COMSPEC=" + tools.path("no-such-file"));
    if (c.in_cwd) fake_interpreter(s.path("CMD.EXE"), log, "cwd");
    if (c.in_path) fake_interpreter(tools.path("bin/CMD.EXE"), log, "path");
    Records r;
    put(&r, REC_EXEC, text.c_str());
    // An empty command is still run: its log line, tag|/c||2, shows an empty second argument
    // rather than a missing one.
    put(&r, REC_EXEC, "");
    put(&r, REC_EXEC, "touch SH-RAN");
    RunResult res = install(s, r, env);
    // Commands that cannot be started are failures.
    EXPECT_EQ(res.status, c.comspec_missing ? 1 : 0) << res.err;
    std::string got = read_file(log);
    if (*c.expected) {
      std::string tag = c.expected;
      EXPECT_EQ(got,
                tag + "|/c|" + text + "|2\n" + tag + "|/c||2\n" + tag + "|/c|touch SH-RAN|2\n");
      EXPECT_FALSE(exists(s.path("SH-RAN")));
    } else {
      EXPECT_EQ(got, "");
      // Two cases expect no tag. With no interpreter around, /bin/sh runs the touch and SH-RAN
      // appears; with the bad COMSPEC nothing runs, so it must not.
      EXPECT_EQ(exists(s.path("SH-RAN")), !c.comspec_missing);
    }
  }
}

TEST(Command, StatusTextAndExitCodesDoNotStopTheRun) {
  Scratch s;
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_EXEC, "exit 3");
  put(&r, REC_EXEC, "echo 21-characters-xx");  // 21 characters, handed over whole
  put(&r, REC_FILE, "AFTER.TXT", PACKED_TIME, PACKED_DATE, "x");
  RunResult res = install(s, r);
  // No REC_CHECKED stands in front of "exit 3", so its status is reported but not counted.
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(read_file(s.path("AFTER.TXT")), "x");
  // Line mode: the status line, then the command's own output after it.
  size_t status = res.err.find("Executing: echo 21-characters-xx");
  ASSERT_NE(status, std::string::npos) << res.err;
  // The status line is looked for in err and the command's output in out, so this does not check
  // the order of the two.
  EXPECT_NE(res.out.find("21-characters-xx"), std::string::npos) << res.out;
}

// A command that must succeed: its marker in front of it. A non-zero exit
// or a signal is a counted failure; the run goes on, and the installer is
// kept. A plain command's exit stays a notice.
TEST(Command, ACheckedCommandThatFailsIsAFailure) {
  struct Case {
    const char* command;
    bool checked;
    int status;
    // Text that must appear in the error output; when it is empty, nothing is looked for.
    const char* line;
  };
  // The shell kills itself in the second case, and a signal is reported as 128 plus its number:
  // 128 + 9 = 137. The messages for a checked and a plain command differ only in the colon after
  // the quoted command.
  const Case cases[] = {
      {"exit 3", true, 1, "installer: command \"exit 3\": exited with status 3\n"},
      {"kill -9 $$", true, 1, "installer: command \"kill -9 $$\": exited with status 137\n"},
      {"exit 3", false, 0, "installer: command \"exit 3\" exited with status 3\n"},
      {"true", true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.checked ? " checked" : ""));
    Scratch s;
    Records r;
    put(&r, REC_DIR, ".");
    if (c.checked) put(&r, REC_CHECKED);
    put(&r, REC_EXEC, c.command);
    put(&r, REC_FILE, "AFTER.TXT", PACKED_TIME, PACKED_DATE, "x");
    RunResult res = install(s, r);
    EXPECT_EQ(res.status, c.status) << res.err;
    EXPECT_EQ(read_file(s.path("AFTER.TXT")), "x");
    // The installer removes itself after a run with status 0 and stays after a failed one, so that
    // it can be run again.
    EXPECT_EQ(exists(s.path("setup")), c.status != 0);
    if (c.line[0]) {
      EXPECT_NE(res.err.find(c.line), std::string::npos) << res.err;
    }
  }
}

TEST(Stamp, CreatesOrRedatesWithoutTouchingContents) {
  Scratch s;
  write_file(s.path("DATA.TXT"), "contents");
  write_file(s.path("RO.TXT"), "read-only");
  chmod(s.path("RO.TXT").c_str(), 0444);
  write_file(s.path("KEPT.TXT"), "user data");
  Records r;
  put(&r, REC_DIR, ".");
  // NEW.TXT does not exist yet, so this stamp has to create it, empty; the other three stamps meet
  // files whose contents must survive.
  put(&r, REC_STAMP, "NEW.TXT", PACKED_TIME, PACKED_DATE);
  put(&r, REC_STAMP, "DATA.TXT", PACKED_TIME, PACKED_DATE);  // replace mode: contents stay
  put(&r, REC_STAMP, "RO.TXT", PACKED_TIME, PACKED_DATE);
  put(&r, REC_KEEP_ON);
  put(&r, REC_STAMP, "KEPT.TXT", PACKED_TIME,
      PACKED_DATE);  // keep section, new installation: dated
  put(&r, REC_KEEP_OFF);
  put(&r, REC_FILE, "AFTER.TXT", PACKED_TIME, PACKED_DATE, "read right behind a stamp");
  RunResult res = install(s, r);
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(read_file(s.path("NEW.TXT")), "");
  EXPECT_EQ(read_file(s.path("DATA.TXT")), "contents");
  EXPECT_EQ(read_file(s.path("RO.TXT")), "read-only");
  // The file began as 0444, so the owner's write bit must have been added by the stamp.
  EXPECT_EQ(mode_of(s.path("RO.TXT")) & 0200, 0200u);
  EXPECT_EQ(read_file(s.path("KEPT.TXT")), "user data");
  for (const char* f : {"NEW.TXT", "DATA.TXT", "RO.TXT", "KEPT.TXT"})
    EXPECT_EQ(mtime_of(s.path(f)), packed_moment()) << f;
  EXPECT_EQ(read_file(s.path("AFTER.TXT")), "read right behind a stamp");
}

TEST(Stamp, PassedOverInUpdateAndAFailureWhereItsDirectoryIsMissing) {
  Scratch s;
  // This file is what makes the run an update, even though it is empty: stamps in a keep section
  // are then skipped and NOT.TXT is not made.
  write_file(s.path("CONFIG.DAT"), "");
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_KEEP_ON);
  put(&r, REC_STAMP, "NOT.TXT", PACKED_TIME, PACKED_DATE);
  put(&r, REC_KEEP_OFF);
  // Nothing makes GONE first, so DEEPER is missing too and the stamp behind it has no directory to
  // go to.
  put(&r, REC_DIR, "GONE\\DEEPER");
  put(&r, REC_STAMP, "LOST.TXT", PACKED_TIME, PACKED_DATE);
  RunResult res = install(s, r);
  EXPECT_FALSE(exists(s.path("NOT.TXT")));
  EXPECT_EQ(res.status, 1);
  // The message gives the directory and the name joined, with the recorded backslash shown as a
  // slash.
  EXPECT_NE(res.err.find("GONE/DEEPER/LOST.TXT"), std::string::npos) << res.err;
}

}  // namespace
