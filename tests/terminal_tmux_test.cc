// The terminal stays calm (tests/tmux.h): started from an interactive shell
// with job control, as a user starts it, the screen neither echoes keys
// nor leaves them for the shell, Ctrl-Z and fg bring the whole screen
// back, a command gets the terminal in the user's own mode, and a
// command's colour goes no further than the command.
//
// The run holds where the test looks: screen_demo_driver (the same video
// layer as the installer) at its wait steps, the real installer in a
// command that waits for a go-file.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "tests/screen_expected.h"
#include "tests/support.h"
#include "tests/tmux.h"

namespace {

class CalmTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  }

  // A test that stops half-way leaves the job waiting or stopped.
  void TearDown() override {
    int job = std::atoi(read_file(tools.path("job")).c_str());
    if (job > 1 && !exists(tools.path("status"))) kill(-job, SIGKILL);
  }

  // Starts bash in an 80x25 session and runs command in it from dir as a
  // job of its own: a script that records the job's process group and the
  // terminal's mode, then becomes the command, so that the shell reports a
  // stop only once the command itself has stopped.
  void run_in_shell(const std::string& dir, const std::string& command) {
    write_file(tools.path("run.sh"), "echo $$ > " + sh_quoted(tools.path("job")) + "\n" + "cd " +
                                         sh_quoted(dir) + "\n" + "stty -a > " +
                                         sh_quoted(tools.path("mode-before")) + "\n" + "exec " +
                                         command + "\n");
    ASSERT_EQ(terminal.start(80, 25, "env PS1='$ ' HISTFILE=/dev/null bash --norc --noprofile -i"),
              0);
    ASSERT_TRUE(wait_on_terminal([&] { return shown().rows[0] == "$"; }));
    std::string tty_file = tools.path("tty");
    ASSERT_EQ(terminal.tmux("display -p -t t '#{pane_tty}' > " + sh_quoted(tty_file)), 0);
    pty = right_trimmed(read_file(tty_file));
    while (!pty.empty() && pty.back() == '\n') pty.pop_back();
    type("sh " + sh_quoted(tools.path("run.sh")));
  }

  // Once the job has ended and the shell prompts again: the job's exit
  // status and the terminal's mode as the job left it.
  void finish() {
    ASSERT_GE(row_with(rows_with("$", true), "$", true), 0) << "the shell prompts again";
    // The status file appears whole, by a rename: the redirection makes it
    // empty before echo writes into it.
    type("s=$?; stty -a > " + sh_quoted(tools.path("mode-after")) + "; echo $s > " +
         sh_quoted(tools.path("status.part")) + "; mv " + sh_quoted(tools.path("status.part")) +
         " " + sh_quoted(tools.path("status")));
    ASSERT_TRUE(wait_for(tools.path("status")));
  }

  // A line typed at the terminal, Enter included.
  void type(const std::string& line) {
    terminal.tmux("send-keys -t t -l " + sh_quoted(line));
    terminal.keys("Enter");
  }

  // The terminal's mode, read through the session's terminal device.
  bool mode_of(struct termios* mode) {
    int fd = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    bool read = fd >= 0 && tcgetattr(fd, mode) == 0;
    if (fd >= 0) close(fd);
    return read;
  }

  // Whether the terminal is in the screen's mode (no echo, no line
  // editing), looked at until it is.
  bool screen_mode_set() {
    return wait_on_terminal([&] {
      struct termios mode;
      return mode_of(&mode) && !(mode.c_lflag & (ICANON | ECHO));
    });
  }

  // Waits until count typed bytes wait in the terminal's input queue.
  bool input_waiting(int count) {
    return wait_on_terminal([&] {
      int fd = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      int n = 0;
      bool there = fd >= 0 && ioctl(fd, FIONREAD, &n) == 0 && n >= count;
      if (fd >= 0) close(fd);
      return there;
    });
  }

  // The session's rows once one of them holds text (or is text, when
  // whole is set).
  std::vector<std::string> rows_with(const std::string& text, bool whole = false) {
    std::vector<std::string> rows;
    wait_on_terminal([&] {
      rows = shown().rows;
      return row_with(rows, text, whole) >= 0;
    });
    return rows;
  }

  // The first row that holds text (or is text), or -1.
  static int row_with(const std::vector<std::string>& rows, const std::string& text,
                      bool whole = false) {
    for (size_t row = 0; row < rows.size(); row++)
      if (whole ? rows[row] == text : rows[row].find(text) != std::string::npos) return (int)row;
    return -1;
  }

  // A line typed at the shell prompt runs, and nothing typed before it was
  // left for the shell to run first.
  void expect_shell_untouched(const std::string& word) {
    type("echo " + word);
    std::vector<std::string> rows = rows_with(word, true);
    ASSERT_GE(row_with(rows, word, true), 0) << joined(rows);
    EXPECT_EQ(row_with(rows, "not found"), -1) << joined(rows);
  }

  // The 25 rows and the cursor.
  TmuxPane shown() {
    TmuxPane pane = terminal.capture();
    pane.rows.resize(25);
    return pane;
  }

  bool wait_for(const std::string& path) {
    return wait_on_terminal([&] { return exists(path); });
  }

  Scratch tools;
  TmuxTerminal terminal;
  std::string pty;
};

// The screen's steps around two holds: the keys typed at the first and
// Ctrl-Z there, a status text after fg, and keys typed at the second just
// before the run ends.
const std::vector<std::string> BEFORE_STOP = {"screen", "status=Unpacking: BIG.DAT",
                                              "progress=1100000/2209864"};
const std::vector<std::string> AFTER_STOP = {"status=Unpacking: NEXT.DAT",
                                             "progress=1500000/2209864"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(CalmTerminalTest, KeysCtrlZAndFgLeaveTheScreenWholeAndTheShellUntouched) {
  Scratch dir;
  std::string command = sh_quoted(SCREEN_DEMO_DRIVER) + " " + sh_quoted(dir.dir);
  for (const std::string& step : BEFORE_STOP + std::vector<std::string>{"wait=stop"} + AFTER_STOP +
                                     std::vector<std::string>{"wait=end", "complete=0"})
    command += " " + sh_quoted(step);
  run_in_shell(dir.dir, "env LC_ALL=C.UTF-8 TERM=screen " + command);

  // The screen is up and holds: keys, then Ctrl-Z. The terminal takes them
  // in order, so an echo would stand on the screen before the shell says
  // that the job stopped.
  ASSERT_TRUE(wait_for(dir.path("stop.ready")));
  ASSERT_TRUE(screen_mode_set());
  Expected drawn = expected_after(BEFORE_STOP, true, true);
  ASSERT_TRUE(wait_on_terminal([&] { return shown().rows == drawn.rows; })) << joined(shown().rows);
  terminal.keys("y");
  terminal.keys("Enter");
  terminal.keys("C-z");
  std::vector<std::string> stopped = rows_with("Stopped");
  ASSERT_GE(row_with(stopped, "Stopped"), 0);
  // Before the stop the cursor went below the console, which scrolled up:
  // every row of it that is still in sight is as it was drawn.
  int status_row = row_with(stopped, "Unpacking: BIG.DAT");
  ASSERT_GE(status_row, 0) << joined(stopped);
  for (int row = 0; row <= status_row; row++)
    EXPECT_EQ(stopped[row], drawn.rows[24 - status_row + row]) << "row " << row + 1;
  EXPECT_EQ(row_with(stopped, "^Z"), -1) << "no echo of Ctrl-Z either";
  EXPECT_TRUE(terminal.capture().cursor_visible);
  expect_shell_untouched("mark");

  type("fg");
  write_file(dir.path("stop.go"), "");

  // The next screen operation has drawn the whole screen again, over what
  // the shell wrote meanwhile. The shell, which set its own mode to read
  // "fg", has given the terminal back in the user's mode: the screen's is
  // the driver's doing again.
  ASSERT_TRUE(wait_for(dir.path("end.ready")));
  Expected back = expected_after(BEFORE_STOP + AFTER_STOP, true, true);
  TmuxPane pane;
  wait_on_terminal([&] { return (pane = shown()).rows == back.rows; });
  EXPECT_EQ(joined(pane.rows), joined(back.rows));
  EXPECT_FALSE(pane.cursor_visible);
  EXPECT_TRUE(screen_mode_set()) << "the screen's mode is back once the run goes on";

  // Keys typed at the end are thrown away with the screen.
  terminal.keys("n");
  terminal.keys("Enter");
  ASSERT_TRUE(input_waiting(2));
  write_file(dir.path("end.go"), "");
  EXPECT_EQ(rows_with(COMPLETION_UTF8, true)[11], COMPLETION_UTF8);
  finish();
  EXPECT_EQ(read_file(tools.path("status")), "0\n");
  EXPECT_EQ(read_file(tools.path("mode-after")), read_file(tools.path("mode-before")));
  expect_shell_untouched("done");
}

// A member, the command c1.sh of the directory, and a member after it.
void write_command_package(const std::string& installer) {
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "A.TXT", PACKED_TIME, PACKED_DATE, pattern(50000));
  put(&r, REC_EXEC, "sh c1.sh");
  put(&r, REC_FILE, "B.TXT", PACKED_TIME, PACKED_DATE, "b");
  write_installer(installer, r);
}

// The real installer: its command runs in the user's mode, the mode after
// the run is the mode before, and the red a command leaves behind colours
// neither the completion message nor the shell's prompt.
TEST_F(CalmTerminalTest, ACommandGetsTheUsersModeAndKeepsItsColour) {
  Scratch dir;
  write_file(dir.path("c1.sh"), "stty -a > " + sh_quoted(tools.path("mode-command")) + "\n" +
                                    "printf '\\033[31mred'\n" + "touch " +
                                    sh_quoted(tools.path("in-c1")) + "\n" + "while [ ! -e " +
                                    sh_quoted(tools.path("go-c1")) + " ]; do sleep 0.02; done\n");
  std::string installer = dir.path("setup");
  write_command_package(installer);
  run_in_shell(dir.dir,
               "env " + env_arguments(INSTALLER_ENV) + " LC_ALL=C.UTF-8 TERM=screen ./setup");

  ASSERT_TRUE(wait_for(tools.path("in-c1")));
  EXPECT_EQ(read_file(tools.path("mode-command")), read_file(tools.path("mode-before")))
      << "a command runs in the user's own mode";
  write_file(tools.path("go-c1"), "");

  std::vector<std::string> rows = rows_with("$", true);
  EXPECT_EQ(rows[11], COMPLETION_UTF8);
  std::string colours = tools.path("colours");
  ASSERT_EQ(terminal.tmux("capture-pane -e -p -t t > " + sh_quoted(colours)), 0);
  EXPECT_EQ(read_file(colours).find("31m"), std::string::npos)
      << "the command's red stays with it: " << read_file(colours);
  finish();
  EXPECT_EQ(read_file(tools.path("status")), "0\n");
  EXPECT_EQ(read_file(tools.path("mode-after")), read_file(tools.path("mode-before")));
  EXPECT_EQ(read_file(dir.path("B.TXT")), "b");
  EXPECT_FALSE(exists(installer));
}

// Ctrl-Z while a command runs, then fg: the screen is back at once, while
// the command still holds the run, not only at the next screen operation.
TEST_F(CalmTerminalTest, CtrlZAndFgDuringACommandBringTheScreenBackAtOnce) {
  Scratch dir;
  write_file(dir.path("c1.sh"), "touch " + sh_quoted(tools.path("in-c1")) + "\n" + "while [ ! -e " +
                                    sh_quoted(tools.path("go-c1")) + " ]; do sleep 0.02; done\n");
  write_command_package(dir.path("setup"));
  run_in_shell(dir.dir,
               "env " + env_arguments(INSTALLER_ENV) + " LC_ALL=C.UTF-8 TERM=screen ./setup");
  ASSERT_TRUE(wait_for(tools.path("in-c1")));
  std::vector<std::string> before = rows_with("Executing: sh c1.sh", true);
  ASSERT_EQ(before[24], "Executing: sh c1.sh");
  terminal.keys("C-z");
  ASSERT_GE(row_with(rows_with("Stopped"), "Stopped"), 0);
  type("fg");
  // The command still waits: no screen operation has come since.
  std::vector<std::string> back;
  bool whole = wait_on_terminal([&] {
    back = shown().rows;
    return back[8] == before[8] && back[24] == before[24] && back[13] == before[13];
  });
  EXPECT_TRUE(whole) << joined(back);
  EXPECT_FALSE(exists(dir.path("B.TXT")));
  write_file(tools.path("go-c1"), "");
  EXPECT_EQ(rows_with(COMPLETION_UTF8, true)[11], COMPLETION_UTF8);
  finish();
  EXPECT_EQ(read_file(tools.path("status")), "0\n");
}

}  // namespace
