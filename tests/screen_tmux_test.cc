// The screen on real terminals (tests/tmux.h): screen_demo_driver runs the
// screen operations inside tmux sessions of a given size, and what tmux
// shows (cells, cursor position and visibility) is compared with the same
// operations run on the in-memory screen (tests/screen_expected.h).
//
// Each test has its own tmux server, and its scratch directory holds the
// driver's script and handshake files.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/screen_expected.h"
#include "tests/support.h"
#include "tests/tmux.h"

namespace {

const char* const DRIVER = SCREEN_DEMO_DRIVER;

class TmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    fresh();
  }

  // A new server and scratch directory, for the next case of a table.
  void fresh() {
    terminal.emplace();
    dir = terminal->files.dir;
  }

  // The driver with the steps, as a line of the session's script.
  std::string driver(const std::vector<std::string>& steps) const {
    std::string line = sh_quoted(DRIVER) + " " + sh_quoted(dir);
    for (const std::string& step : steps) line += " " + sh_quoted(step);
    return line;
  }

  // Starts a detached session of columns x rows that runs the script lines
  // in sh with the given locale and TERM, then prints PROMPT like a shell
  // would and stays.
  void start(int columns, int rows, const std::string& locale, const std::string& term,
             const std::vector<std::string>& lines) {
    std::string script = "export LC_ALL=" + locale + "\n" + "export TERM=" + term + "\n";
    for (const std::string& line : lines) script += line + "\n";
    script += "printf PROMPT\n";
    script += "exec sleep 600\n";
    write_file(dir + "/run.sh", script);
    ASSERT_EQ(terminal->start(columns, rows, "sh " + sh_quoted(dir + "/run.sh")), 0);
  }

  TmuxPane capture() { return terminal->capture(); }

  // Waits for the driver's wait=NAME step, then for the pane to show
  // expected (tmux draws what the driver wrote a moment later).
  TmuxPane pane_at(const std::string& name, const Expected& expected, int rows = 25) {
    EXPECT_TRUE(wait_on_terminal([&] { return exists(dir + "/" + name + ".ready"); }))
        << "the driver never reached " << name;
    TmuxPane pane;
    wait_on_terminal([&] {
      pane = capture();
      return top_rows(pane, rows) == joined(expected.rows) &&
             pane.cursor_visible == expected.cursor_visible;
    });
    return pane;
  }

  void go(const std::string& name) { write_file(dir + "/" + name + ".go", "\n"); }

  // The first 25 rows, and every row below them blank.
  static std::string top_rows(const TmuxPane& pane, int rows) {
    std::vector<std::string> top;
    for (int r = 0; r < 25; r++) {
      top.push_back(r < static_cast<int>(pane.rows.size()) ? pane.rows[static_cast<size_t>(r)]
                                                           : "");
    }
    for (int r = 25; r < rows && r < static_cast<int>(pane.rows.size()); r++) {
      if (!pane.rows[static_cast<size_t>(r)].empty())
        top.push_back(pane.rows[static_cast<size_t>(r)]);
    }
    return joined(top);
  }

  std::optional<TmuxTerminal> terminal;
  std::string dir;
};

// One installation's worth of screen operations, in three stops.
const std::vector<std::string> DRAWN = {"screen", "status=Unpacking: README.TXT",
                                        "progress=1100000/2209864"};
const std::vector<std::string> RAN = {"begin", "command=copying 3 files", "end",
                                      "status=Executing: SETUP.CMD", "progress=2209860/2209864"};
const std::vector<std::string> DONE = {"complete=0"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class FullScreenTest : public TmuxTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FullScreenTest, TerminalShowsTheLayoutThroughTheRun) {
  const std::string locale = GetParam();
  const bool utf8 = locale != "C";
  start(80, 25, locale, "tmux-256color",
        {driver(DRAWN + std::vector<std::string>{"wait=drawn"} + RAN +
                std::vector<std::string>{"wait=ran"} + DONE +
                std::vector<std::string>{"wait=done"})});

  Expected expected = expected_after(DRAWN, utf8, true);
  TmuxPane pane = pane_at("drawn", expected);
  EXPECT_EQ(top_rows(pane, 25), joined(expected.rows));
  EXPECT_FALSE(pane.cursor_visible);
  go("drawn");

  expected = expected_after(DRAWN + RAN, utf8, true);
  pane = pane_at("ran", expected);
  EXPECT_EQ(top_rows(pane, 25), joined(expected.rows));
  EXPECT_FALSE(pane.cursor_visible);
  go("ran");

  expected = expected_after(DRAWN + RAN + DONE, utf8, true);
  pane = pane_at("done", expected);
  EXPECT_EQ(top_rows(pane, 25), joined(expected.rows));
  EXPECT_TRUE(pane.cursor_visible);
  EXPECT_EQ(pane.cursor_x, 0);
  EXPECT_EQ(pane.cursor_y, 23);
  if (utf8) {
    EXPECT_EQ(pane.rows.at(11), COMPLETION_UTF8);
  }
  go("done");

  // The process ends; the shell's prompt starts on row 24.
  expected.rows[23] = "PROMPT";
  wait_on_terminal(
      [&] { return (pane = capture()).rows.size() > 23 && pane.rows[23] == "PROMPT"; });
  EXPECT_EQ(top_rows(pane, 25), joined(expected.rows));
  EXPECT_TRUE(pane.cursor_visible);
}

INSTANTIATE_TEST_SUITE_P(Locales, FullScreenTest, ::testing::Values("C.UTF-8", "C"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "C" ? "Ascii" : "Utf8";
                         });

TEST_F(TmuxTest, RedirectedOutputStillDrawsTheScreen) {
  start(80, 25, "C.UTF-8", "tmux-256color",
        {driver(DRAWN + DONE + std::vector<std::string>{"wait=done"}) + " > " +
         sh_quoted(dir + "/log")});
  Expected expected = expected_after(DRAWN + DONE, true, false);
  TmuxPane pane = pane_at("done", expected);
  EXPECT_EQ(top_rows(pane, 25), joined(expected.rows));
  EXPECT_TRUE(pane.cursor_visible);
  EXPECT_EQ(pane.cursor_x, 0);
  EXPECT_EQ(pane.cursor_y, 23);
  EXPECT_EQ(read_file(dir + "/log"), COMPLETION_UTF8 + "\n");
}

// A status text with an LF scrolls the whole console. On a taller and
// wider terminal the console is still the top-left 80x25 and scrolls as a
// whole, with nothing left below it.
TEST_F(TmuxTest, ScrollMovesTheWholeConsole) {
  const int sizes[][2] = {{80, 25}, {100, 30}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(testing::Message() << size[0] << "x" << size[1]);
    fresh();
    std::vector<std::string> steps =
        DRAWN +
        std::vector<std::string>{"status=First line\\nSecond line", "progress=1500000/2209864"};
    start(size[0], size[1], "C.UTF-8", "tmux-256color",
          {driver(steps + std::vector<std::string>{"wait=scrolled"})});
    Expected expected = expected_after(steps, true, true);
    TmuxPane pane = pane_at("scrolled", expected, size[1]);
    EXPECT_EQ(top_rows(pane, size[1]), joined(expected.rows));
    // The text in front of the LF moved up with the rest; behind it stands
    // what the earlier status text left there.
    EXPECT_EQ(pane.rows.at(23), "First line README.TXT");
    EXPECT_FALSE(pane.cursor_visible);
  }
}

// Interrupted or ended by a failure in the middle of the run: the cursor
// is back, and the shell's prompt starts on a blank line of its own below
// everything, the status line included.
TEST_F(TmuxTest, EndingMidRunLeavesTheTerminalSane) {
  struct Case {
    const char* end;
    int rows;
  };
  const Case cases[] = {{"interrupt", 25}, {"exit=3", 25}, {"interrupt", 30}, {"leave", 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.end << " on " << c.rows << " rows");
    fresh();
    std::vector<std::string> steps = DRAWN + std::vector<std::string>{"status=Unpacking: BIG.DAT"};
    start(80, c.rows, "C.UTF-8", "tmux-256color",
          {driver(steps + std::vector<std::string>{c.end})});
    // The console as the memory screen leaves it: scrolled up one row, the
    // cursor at the start of the blank last row. A taller terminal scrolls
    // as a whole, so its rows below the console stay blank too.
    Expected expected = expected_after(steps + std::vector<std::string>{"leave"}, true, true);
    std::vector<std::string> rows = expected.rows;
    rows.resize(static_cast<size_t>(c.rows));
    rows.back() = "PROMPT";
    TmuxPane pane;
    wait_on_terminal([&] {
      pane = capture();
      return pane.rows.size() >= rows.size() && pane.rows[rows.size() - 1] == "PROMPT";
    });
    std::vector<std::string> shown = pane.rows;
    shown.resize(rows.size());
    EXPECT_EQ(joined(shown), joined(rows));
    EXPECT_EQ(shown.at(23), "Unpacking: BIG.DAT");
    EXPECT_TRUE(pane.cursor_visible);
  }
}

// What line mode writes for the steps below, standard error first, then
// standard output when both go to files.
const std::vector<std::string> LINE_STEPS = {"screen",
                                             "status=Creating directory: DATA",
                                             "progress=1100000/2209864",
                                             "begin",
                                             "command=output of a command",
                                             "end",
                                             "status=Unpacking: A\\tB   ",
                                             "progress=2209860/2209864",
                                             "complete=0"};
const std::string LINE_ERR =
    "Creating directory: DATA\nprogress: 40%\nUnpacking: A\u25CBB\nprogress: 90%\n"
    "progress: 100%\n";
const std::string LINE_OUT = "output of a command\n" + COMPLETION_UTF8 + "\n";

TEST_F(TmuxTest, LineModeWhereNoFullScreenFits) {
  struct Case {
    int columns, rows;
    const char* term;
  };
  const Case cases[] = {{80, 23, "tmux-256color"}, {79, 30, "tmux-256color"}, {80, 25, "dumb"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.columns << "x" << c.rows << " TERM=" << c.term);
    fresh();
    std::string err = sh_quoted(dir + "/err");
    std::string out = sh_quoted(dir + "/out");
    start(c.columns, c.rows, "C.UTF-8", c.term,
          {driver(LINE_STEPS) + " 2> " + err + " > " + out, driver(LINE_STEPS)});
    TmuxPane pane;
    wait_on_terminal([&] {
      pane = capture();
      for (const std::string& row : pane.rows) {
        if (row.find("PROMPT") != std::string::npos) return true;
      }
      return false;
    });
    // Plain lines, readable on the terminal: the command's output follows
    // the status line, and the cursor was never hidden.
    std::vector<std::string> shown = pane.rows;
    while (!shown.empty() && shown.back().empty()) shown.pop_back();
    // A terminal too small for the screen says so first.
    std::string why;
    if (std::string(c.term) != "dumb")
      why = "terminal of " + std::to_string(c.columns) + "x" + std::to_string(c.rows) +
            " is smaller than the 80x24 screen; plain lines instead\n";
    EXPECT_EQ(joined(shown), why +
                                 "Creating directory: DATA\nprogress: 40%\noutput of a command\n"
                                 "Unpacking: A\u25CBB\nprogress: 90%\nprogress: 100%\n" +
                                 COMPLETION_UTF8 + "\nPROMPT\n");
    EXPECT_TRUE(pane.cursor_visible);
    // And in files, byte for byte: no escape sequence anywhere.
    EXPECT_EQ(read_file(dir + "/err"), why + LINE_ERR);
    EXPECT_EQ(read_file(dir + "/out"), LINE_OUT);
  }
}

// No terminal at all, as in a CI log: a new session without a controlling
// terminal.
TEST(NoTerminalTest, LineModeWithoutAControllingTerminal) {
  if (std::system("setsid --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "setsid is missing";
  Scratch scratch;
  const std::string& dir = scratch.dir;
  std::string command =
      "env LC_ALL=C.UTF-8 TERM=xterm setsid -w " + sh_quoted(DRIVER) + " " + sh_quoted(dir);
  for (const std::string& step : LINE_STEPS) command += " " + sh_quoted(step);
  command += " < /dev/null 2> " + sh_quoted(dir + "/err") + " > " + sh_quoted(dir + "/out");
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read_file(dir + "/err"), LINE_ERR);
  EXPECT_EQ(read_file(dir + "/out"), LINE_OUT);
}

}  // namespace
