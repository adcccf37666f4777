// The real installer on a real terminal (tests/tmux.h): a session of
// 80x25, read back while the package's commands hold the run.
//
// Commands wait for go-files that the test writes, so each look at the
// screen happens at a known point of the run.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "archive/identity.h"
#include "tests/support.h"
#include "tests/tmux.h"

namespace {

const std::string RULE = [] {
  std::string s;
  for (int i = 0; i < 80; i++) s += "\u2500";
  return s;
}();

class InstallerTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  }

  // Starts the installer in the session; its exit status lands in a file,
  // whole, by a rename.
  void start(const Records& r, int rows = 25, const std::string& args = "") {
    installer = dir.path("setup");
    write_installer(installer, r);
    std::string command = "cd " + sh_quoted(dir.dir) + " && env " + env_arguments(INSTALLER_ENV) +
                          " LC_ALL=C.UTF-8 TERM=screen ./setup " + args + "; echo $? > " +
                          sh_quoted(tools.path("status.part")) + "; mv " +
                          sh_quoted(tools.path("status.part")) + " " +
                          sh_quoted(tools.path("status")) + "; sleep 600";
    ASSERT_EQ(terminal.start(80, rows, command), 0);
  }

  bool wait_for(const std::string& path) {
    return wait_on_terminal([&] { return exists(path); });
  }

  // The 25 rows and the cursor, once the given row shows what the run has
  // surely written by now: tmux takes in the terminal's output on its own
  // time.
  TmuxPane pane_once(int row, const std::string& text) {
    TmuxPane pane;
    wait_on_terminal([&] {
      pane = shown();
      return pane.rows[static_cast<size_t>(row)] == text;
    });
    return pane;
  }

  TmuxPane shown() {
    TmuxPane pane = terminal.capture();
    pane.rows.resize(25);
    return pane;
  }

  Scratch dir, tools;
  TmuxTerminal terminal;
  std::string installer;
};

// A command script that says where it is and then waits for the test.
void waiting_script(const Scratch& dir, const Scratch& tools, const char* name, const char* output,
                    const char* mark, const char* go) {
  write_file(dir.path(name), std::string(output) + "touch '" + tools.path(mark) +
                                 "'\nwhile [ ! -e '" + tools.path(go) +
                                 "' ]; do sleep 0.02; done\n");
}

// The commands' output in the command area below the box, which stays
// whole; the area blanked after each command; and once the screen gives
// way to the completion message, everything they wrote below it again,
// standard error included, without their colours.
TEST_F(InstallerTmuxTest, CommandOutputShowsBelowTheBoxAndAgainAfterTheScreen) {
  waiting_script(dir, tools, "c1.sh", "printf 'line one\\n\\033[31mline two\\n' >&2\n", "in-c1",
                 "go-c1");
  waiting_script(dir, tools, "c2.sh", "echo from c2\n", "in-c2", "go-c2");
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "A.TXT", PACKED_TIME, PACKED_DATE, pattern(50000));
  put(&r, REC_EXEC, "sh c1.sh");
  put(&r, REC_EXEC, "sh c2.sh");
  put(&r, REC_FILE, "B.TXT", PACKED_TIME, PACKED_DATE, "b");
  const std::string log = tools.path("run.log");
  start(r, 25, "--log " + sh_quoted(log));

  ASSERT_TRUE(wait_for(tools.path("in-c1")));
  std::vector<std::string> during = pane_once(17, "line two").rows;
  EXPECT_EQ(during[2], RULE);
  EXPECT_EQ(during[8], std::string(29, ' ') + "SOFTWARE INSTALLATION");
  EXPECT_EQ(during[15].rfind("\u2514\u2500\u2500", 0), 0u)
      << "the box's edge stays: " << during[15];
  EXPECT_EQ(during[16], "line one");
  EXPECT_EQ(during[17], "line two");
  EXPECT_EQ(during[24], "Executing: sh c1.sh");
  write_file(tools.path("go-c1"), "");

  ASSERT_TRUE(wait_for(tools.path("in-c2")));
  std::vector<std::string> after = pane_once(16, "from c2").rows;
  EXPECT_EQ(after[15].rfind("\u2514\u2500\u2500", 0), 0u) << after[15];
  for (int row = 17; row <= 22; row++) EXPECT_EQ(after[row], "") << "row " << row + 1;
  EXPECT_EQ(after[23], RULE);
  EXPECT_EQ(after[24], "Executing: sh c2.sh");
  EXPECT_EQ(after[13].rfind("\u2502 \u2588\u2588\u2588", 0), 0u) << "the bar has moved";
  write_file(tools.path("go-c2"), "");

  ASSERT_TRUE(wait_for(tools.path("status")));
  EXPECT_EQ(read_file(tools.path("status")), "0\n");
  // Below the message, from the row the cursor stood on (24), the screen
  // scrolling up as the lines come.
  std::vector<std::string> end;
  int at = -1;
  wait_on_terminal([&] {
    end = shown().rows;
    at = -1;
    for (int row = 0; row + 3 < 25; row++)
      if (end[row] == "line one" && end[row + 1] == "line two" && end[row + 2] == "from c2")
        at = row;
    return at >= 0;
  });
  ASSERT_GE(at, 0) << end[22] << "\n" << end[23] << "\n" << end[24];
  EXPECT_EQ(end[at - 12], COMPLETION_UTF8);
  std::string colours = tools.path("colours");
  ASSERT_EQ(terminal.tmux("capture-pane -e -p -S -50 -t t > " + sh_quoted(colours)), 0);
  std::string shown = read_file(colours);
  EXPECT_EQ(shown.find("31m"), std::string::npos) << shown;
  EXPECT_NE(shown.find("from c2"), std::string::npos) << shown;
  EXPECT_EQ(read_file(dir.path("B.TXT")), "b");
  EXPECT_FALSE(exists(installer));
  // The log of the full screen has what line mode would have written and
  // the commands' output as they wrote it.
  std::string logged = read_file(log);
  for (const char* text :
       {"Executing: sh c1.sh\nline one\n\033[31mline two\n", "Executing: sh c2.sh\nfrom c2\n",
        "progress: 100%\n", "Installation complete."})
    EXPECT_NE(logged.find(text), std::string::npos) << text << " in " << logged;
}

TEST_F(InstallerTmuxTest, CtrlCDuringACommandStopsTheRunAndLeavesTheTerminalSane) {
  waiting_script(dir, tools, "c1.sh", "", "in-c1", "never");
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_EXEC, "sh c1.sh");
  put(&r, REC_FILE, "B.TXT", PACKED_TIME, PACKED_DATE, "b");
  start(r);
  ASSERT_TRUE(wait_for(tools.path("in-c1")));
  // The terminal sends SIGINT to the whole foreground group: the command
  // and the installer.
  terminal.keys("C-c");
  ASSERT_TRUE(wait_for(tools.path("status")));
  EXPECT_EQ(read_file(tools.path("status")), "130\n");
  EXPECT_TRUE(exists(installer));
  EXPECT_FALSE(exists(dir.path("B.TXT")));
  // The message stands on a line of its own right below the status line,
  // which is not overwritten.
  std::vector<std::string> rows;
  int at = -1;
  wait_on_terminal([&] {
    rows = shown().rows;
    for (int row = 1; row < 25; row++)
      if (rows[row].rfind("installer: interrupted by SIGINT;", 0) == 0) at = row;
    return at >= 0;
  });
  ASSERT_GE(at, 1) << rows[23] << "\n" << rows[24];
  EXPECT_EQ(rows[at - 1], "Executing: sh c1.sh");
  EXPECT_TRUE(terminal.capture().cursor_visible) << "the cursor is shown again";
}

// The most common default size: the full screen without its lower rule,
// the status line on row 24, and where it installs on row 10.
TEST_F(InstallerTmuxTest, TwentyFourRowsShowTheScreenWithTheStatusLineOnRow24) {
  waiting_script(dir, tools, "c1.sh", "", "in-c1", "go-c1");
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "A.TXT", PACKED_TIME, PACKED_DATE, pattern(50000));
  put(&r, REC_EXEC, "sh c1.sh");
  start(r, 24);
  ASSERT_TRUE(wait_for(tools.path("in-c1")));
  std::vector<std::string> rows = pane_once(23, "Executing: sh c1.sh").rows;
  EXPECT_EQ(rows[2], RULE);
  EXPECT_EQ(rows[8], std::string(29, ' ') + "SOFTWARE INSTALLATION");
  char here[4096];
  ASSERT_NE(realpath(dir.dir.c_str(), here), nullptr);
  std::string directory = here;
  EXPECT_EQ(rows[9], std::string((80 - directory.size()) / 2, ' ') + directory);
  EXPECT_EQ(rows[13].rfind("\u2502 \u2588", 0), 0u) << rows[13];
  EXPECT_EQ(rows[23], "Executing: sh c1.sh");
  EXPECT_EQ(rows[24], "") << "nothing below the console";
  write_file(tools.path("go-c1"), "");
  ASSERT_TRUE(wait_for(tools.path("status")));
  EXPECT_EQ(read_file(tools.path("status")), "0\n");
}

// The package's own texts and a long name on a real terminal: rows 1 and
// 2, the status line cut to its field, and the completion message.
TEST_F(InstallerTmuxTest, ThePackagesOwnTextsAndALongNameOnTheScreen) {
  waiting_script(dir, tools, "c1.sh", "", "in-c1", "go-c1");
  Records r;
  put_word(&r, WORD_PRODUCT, "Pager");
  put_word(&r, WORD_VERSION, "5.90");
  put_word(&r, WORD_TAGLINE, "a pager f\x81r its documentation");
  put_word(&r, WORD_NOTICE, "Installs the pager and its manual pages.");
  put_word(&r, WORD_START, "pager");
  put(&r, REC_DIR, ".");
  put_long(&r, "a-member-with-a-long-name.txt");
  put(&r, REC_FILE, "A-M~0001.TXT", PACKED_TIME, PACKED_DATE, pattern(5000));
  const std::string command = "sh c1.sh # " + std::string(90, 'x');
  put_long(&r, command);
  put(&r, REC_EXEC, "exit 0");
  start(r);
  ASSERT_TRUE(wait_for(tools.path("in-c1")));
  std::vector<std::string> rows = pane_once(24, ("Executing: " + command).substr(0, 78)).rows;
  EXPECT_EQ(rows[0], "          Pager v5.90 - a pager f\u00fcr its documentation");
  EXPECT_EQ(rows[1], "        Installs the pager and its manual pages.");
  EXPECT_EQ(rows[2], RULE);
  write_file(tools.path("go-c1"), "");
  ASSERT_TRUE(wait_for(tools.path("status")));
  EXPECT_EQ(read_file(tools.path("status")), "0\n");
  EXPECT_EQ(pane_once(11, "Installation complete. Type pager <\u2500\u2518 to start.").rows[11],
            "Installation complete. Type pager <\u2500\u2518 to start.");
  EXPECT_TRUE(exists(dir.path("a-member-with-a-long-name.txt")));
}

}  // namespace
