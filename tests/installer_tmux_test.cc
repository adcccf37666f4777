// The real installer on a real terminal: a detached tmux session of 80x25,
// read back with capture-pane while the package's commands hold the run.
//
// Commands wait for go-files that the test writes, so each look at the
// screen happens at a known point of the run. Waiting is by polling with a
// generous deadline; nothing here measures time.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "tests/support.h"

namespace {

const std::string RULE = [] {
  std::string s;
  for (int i = 0; i < 80; i++) s += "\u2500";
  return s;
}();

class InstallerTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("tmux -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    socket = tools.path("tmux.sock");
  }
  void TearDown() override {
    if (!socket.empty()) tmux("kill-server > /dev/null 2>&1");
  }

  int tmux(const std::string& arguments) {
    return std::system(("env -u TMUX tmux -u -S '" + socket + "' -f /dev/null " + arguments).c_str());
  }

  std::string tmux_output(const std::string& arguments) {
    std::string file = tools.path("tmux.out");
    tmux(arguments + " > '" + file + "'");
    return read_file(file);
  }

  // Starts the installer in the session; its exit status lands in a file.
  void start(const Records& r) {
    installer = dir.path("setup");
    write_installer(installer, r);
    std::string command = "cd '" + dir.dir + "' && env -u COMSPEC LC_ALL=C.UTF-8 TERM=screen ./setup; " +
                          "echo \\$? > '" +
                          tools.path("status") + "'; sleep 600";
    ASSERT_EQ(tmux("new-session -d -s run -x 80 -y 25 \"" + command + "\""), 0);
  }

  bool wait_for(const std::string& path) {
    for (int i = 0; i < 1000; i++) {
      if (exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The 25 rows as tmux shows them, trailing blanks trimmed.
  std::vector<std::string> rows() {
    std::istringstream in(tmux_output("capture-pane -p -t run"));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(line);
    }
    out.resize(25);
    return out;
  }

  // tmux takes in the terminal's output on its own time: look again until
  // the given row shows what the run has surely written by now.
  std::vector<std::string> rows_once(int row, const std::string& text) {
    std::vector<std::string> shown;
    for (int i = 0; i < 500; i++) {
      shown = rows();
      if (shown[row] == text) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return shown;
  }

  // "x y visible"
  std::string cursor() { return tmux_output("display -p -t run '#{cursor_x} #{cursor_y} #{cursor_flag}'"); }

  Scratch dir, tools;
  std::string socket, installer;
};

// A command script that says where it is and then waits for the test.
void waiting_script(const Scratch& dir, const Scratch& tools, const char* name, const char* output,
                    const char* mark, const char* go) {
  write_file(dir.path(name), std::string(output) + "touch '" + tools.path(mark) +
                                 "'\nwhile [ ! -e '" + tools.path(go) + "' ]; do sleep 0.02; done\n");
}

TEST_F(InstallerTmuxTest, CommandOutputFillsTheCommandAreaWhichIsBlankedAfterwards) {
  waiting_script(dir, tools, "c1.sh", "printf 'line one\\nline two\\n'\n", "in-c1", "go-c1");
  waiting_script(dir, tools, "c2.sh", "", "in-c2", "go-c2");
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "A.TXT", 0x1460, 0x1C3B, pattern(50000));
  put(&r, REC_EXEC, "sh c1.sh");
  put(&r, REC_EXEC, "sh c2.sh");
  put(&r, REC_FILE, "B.TXT", 0x1460, 0x1C3B, "b");
  start(r);

  ASSERT_TRUE(wait_for(tools.path("in-c1")));
  std::vector<std::string> during = rows_once(16, "line two");
  EXPECT_EQ(during[2], RULE);
  EXPECT_EQ(during[8], std::string(29, ' ') + "SOFTWARE INSTALLATION");
  // The command writes from column 1 of row 16, over the box's bottom edge.
  EXPECT_EQ(during[15].substr(0, 8), "line one");
  EXPECT_NE(during[15].find("\u2500\u2518"), std::string::npos) << during[15];
  EXPECT_EQ(during[16], "line two");
  EXPECT_EQ(during[24], "Executing: sh c1.sh");
  write_file(tools.path("go-c1"), "");

  ASSERT_TRUE(wait_for(tools.path("in-c2")));
  std::vector<std::string> after = rows_once(24, "Executing: sh c2.sh");
  EXPECT_EQ(after[15].substr(0, 8), "line one") << "row 16 keeps what the command wrote";
  for (int row = 16; row <= 22; row++) EXPECT_EQ(after[row], "") << "row " << row + 1;
  EXPECT_EQ(after[23], RULE);
  EXPECT_EQ(after[24], "Executing: sh c2.sh");
  EXPECT_EQ(after[13].rfind("\u2502 \u2588\u2588\u2588", 0), 0u) << "the bar has moved";
  write_file(tools.path("go-c2"), "");

  ASSERT_TRUE(wait_for(tools.path("status")));
  EXPECT_EQ(read_file(tools.path("status")), "0\n");
  std::vector<std::string> end =
      rows_once(11, "Installation complete. Type QUOR <\u2500\u2518 to start.");
  EXPECT_EQ(end[11], "Installation complete. Type QUOR <\u2500\u2518 to start.");
  EXPECT_EQ(cursor(), "0 23 1\n");
  EXPECT_EQ(read_file(dir.path("B.TXT")), "b");
  EXPECT_FALSE(exists(installer));
}

TEST_F(InstallerTmuxTest, CtrlCDuringACommandStopsTheRunAndLeavesTheTerminalSane) {
  waiting_script(dir, tools, "c1.sh", "", "in-c1", "never");
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_EXEC, "sh c1.sh");
  put(&r, REC_FILE, "B.TXT", 0x1460, 0x1C3B, "b");
  start(r);
  ASSERT_TRUE(wait_for(tools.path("in-c1")));
  // The terminal sends SIGINT to the whole foreground group: the command
  // and the installer.
  tmux("send-keys -t run C-c");
  ASSERT_TRUE(wait_for(tools.path("status")));
  EXPECT_EQ(read_file(tools.path("status")), "130\n");
  EXPECT_TRUE(exists(installer));
  EXPECT_FALSE(exists(dir.path("B.TXT")));
  // The message stands on a line of its own right below the status line,
  // which is not overwritten.
  std::vector<std::string> shown;
  int at = -1;
  for (int i = 0; i < 500 && at < 0; i++) {
    shown = rows();
    for (int row = 1; row < 25; row++)
      if (shown[row].rfind("installer: interrupted by SIGINT;", 0) == 0) at = row;
    if (at < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(at, 1) << shown[23] << "\n" << shown[24];
  EXPECT_EQ(shown[at - 1], "Executing: sh c1.sh");
  std::string where = cursor();
  EXPECT_EQ(where.substr(where.size() - 2), "1\n") << "the cursor is shown again: " << where;
}

// The installer started from an interactive shell with job control, as a
// user starts it, so that Ctrl-Z and fg work and whatever reaches the
// shell shows.
class ShellTmuxTest : public InstallerTmuxTest {
 protected:
  // A test that stops half-way leaves the run waiting or stopped: the
  // job's process group (the script and the installer) goes first.
  void TearDown() override {
    int job = std::atoi(read_file(tools.path("job")).c_str());
    if (job > 1 && !exists(tools.path("status"))) kill(-job, SIGKILL);
    InstallerTmuxTest::TearDown();
  }

  void start_in_shell(const Records& r) {
    installer = dir.path("setup");
    write_installer(installer, r);
    // The script records its process group, the terminal's mode before
    // and after the run, and the installer's exit status.
    write_file(tools.path("run.sh"),
               "echo $$ > '" + tools.path("job") + "'\n" +
               "cd '" + dir.dir + "'\n" +
               "stty -a > '" + tools.path("mode-before") + "'\n" +
               "env -u COMSPEC LC_ALL=C.UTF-8 TERM=screen ./setup\n" +
               "s=$?\n" +
               "stty -a > '" + tools.path("mode-after") + "'\n" +
               "echo $s > '" + tools.path("status") + "'\n");
    ASSERT_EQ(tmux("new-session -d -s run -x 80 -y 25 \"env PS1='\\$ ' HISTFILE=/dev/null "
                   "bash --norc --noprofile -i\""),
              0);
    rows_once(0, "$");
    pty = tmux_output("display -p -t run '#{pane_tty}'");
    while (!pty.empty() && pty.back() == '\n') pty.pop_back();
    type("sh '" + tools.path("run.sh") + "'");
  }

  // A line typed at the terminal, Enter included.
  void type(const std::string& line) {
    tmux("send-keys -t run -l '" + line + "'");
    tmux("send-keys -t run Enter");
  }

  // Whether the terminal is in the screen's mode (no echo, no line
  // editing), looked at until it is.
  bool screen_mode_set() {
    for (int i = 0; i < 500; i++) {
      int fd = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      struct termios mode;
      bool set = fd >= 0 && tcgetattr(fd, &mode) == 0 && !(mode.c_lflag & (ICANON | ECHO));
      if (fd >= 0) close(fd);
      if (set) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits until count typed bytes wait in the terminal's input queue.
  bool input_waiting(int count) {
    for (int i = 0; i < 500; i++) {
      int fd = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      int n = 0;
      bool there = fd >= 0 && ioctl(fd, FIONREAD, &n) == 0 && n >= count;
      if (fd >= 0) close(fd);
      if (there) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The installer waits to open the FIFO name for writing: read what it
  // writes there, and so let it go on.
  std::string drain_fifo(const std::string& name, size_t expected) {
    int fd = open(dir.path(name).c_str(), O_RDONLY | O_NONBLOCK);
    std::string data;
    for (int i = 0; i < 500 && fd >= 0 && data.size() < expected; i++) {
      char buffer[64];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0)
        data.append(buffer, (size_t)n);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd >= 0) close(fd);
    return data;
  }

  // The first row that holds text (or is text, when whole is set), or -1.
  static int row_with(const std::vector<std::string>& shown, const std::string& text,
                      bool whole = false) {
    for (size_t row = 0; row < shown.size(); row++)
      if (whole ? shown[row] == text : shown[row].find(text) != std::string::npos) return (int)row;
    return -1;
  }

  // Looks again until some row holds text (or is text).
  std::vector<std::string> rows_with(const std::string& text, bool whole = false) {
    std::vector<std::string> shown;
    for (int i = 0; i < 500; i++) {
      shown = rows();
      if (row_with(shown, text, whole) >= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return shown;
  }

  std::string pty;
};

// Keys typed at the screen are neither echoed nor left for the shell, a
// command gets the terminal as the user had it, Ctrl-Z and fg bring the
// whole screen back, and a command's colour goes no further than the
// command. The run holds where the test looks: at FIFOs in a keep section,
// which the installer waits to open, and in commands that wait for
// go-files.
TEST_F(ShellTmuxTest, KeysCtrlZAndFgLeaveTheScreenWholeAndTheShellUntouched) {
  write_file(dir.path("c1.sh"), "stty -a > '" + tools.path("mode-command") +
                                    "'\nprintf '\\033[31mred'\ntouch '" + tools.path("in-c1") +
                                    "'\nwhile [ ! -e '" + tools.path("go-c1") +
                                    "' ]; do sleep 0.02; done\n");
  waiting_script(dir, tools, "c2.sh", "", "in-c2", "go-c2");
  ASSERT_EQ(mkfifo(dir.path("HOLD1").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(dir.path("HOLD2").c_str(), 0644), 0);
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "A.TXT", 0x1460, 0x1C3B, pattern(50000));
  put(&r, REC_EXEC, "sh c1.sh");
  put(&r, REC_KEEP_ON);
  put(&r, REC_FILE, "HOLD1", 0x1460, 0x1C3B, "one");
  put(&r, REC_EXEC, "sh c2.sh");
  put(&r, REC_FILE, "HOLD2", 0x1460, 0x1C3B, "two");
  put(&r, REC_KEEP_OFF);
  put(&r, REC_FILE, "B.TXT", 0x1460, 0x1C3B, "b");
  start_in_shell(r);

  ASSERT_TRUE(wait_for(tools.path("in-c1")));
  EXPECT_EQ(read_file(tools.path("mode-command")), read_file(tools.path("mode-before")))
      << "a command runs in the user's own mode";
  write_file(tools.path("go-c1"), "");

  // Keys at the screen, then Ctrl-Z: the terminal takes them in order, so
  // an echo would stand on the screen before the shell says it stopped.
  ASSERT_EQ(rows_once(24, "Unpacking: HOLD1")[24], "Unpacking: HOLD1");
  ASSERT_TRUE(screen_mode_set());
  tmux("send-keys -t run y Enter");
  tmux("send-keys -t run C-z");
  std::vector<std::string> stopped = rows_with("Stopped");
  ASSERT_GE(row_with(stopped, "Stopped"), 0);
  int status_row = row_with(stopped, "Unpacking: HOLD1");
  ASSERT_GE(status_row, 0);
  EXPECT_EQ(stopped[status_row], "Unpacking: HOLD1") << "no echo behind the status text";
  EXPECT_EQ(row_with(stopped, "^Z"), -1) << "no echo of Ctrl-Z either";
  // Whatever the shell was left would run before the next line typed.
  type("echo mark");
  std::vector<std::string> marked = rows_with("mark", true);
  ASSERT_GE(row_with(marked, "mark", true), 0);
  EXPECT_EQ(row_with(marked, "not found"), -1);
  type("fg");
  EXPECT_TRUE(screen_mode_set()) << "the screen's mode is back once the run goes on";
  EXPECT_EQ(drain_fifo("HOLD1", 3), "one");

  // The next screen operation has drawn the whole screen again.
  ASSERT_TRUE(wait_for(tools.path("in-c2")));
  std::vector<std::string> back = rows_once(24, "Executing: sh c2.sh");
  ASSERT_EQ(back[24], "Executing: sh c2.sh");
  EXPECT_EQ(back[0].rfind("          QuorBBS-OS/2 v2.35 - ", 0), 0u) << back[0];
  EXPECT_EQ(back[2], RULE);
  EXPECT_EQ(back[8], std::string(29, ' ') + "SOFTWARE INSTALLATION");
  EXPECT_EQ(back[11].rfind("\u250C\u2500", 0), 0u) << back[11];
  EXPECT_EQ(back[13].rfind("\u2502 \u2588", 0), 0u) << back[13];
  for (int row = 16; row <= 22; row++) EXPECT_EQ(back[row], "") << "row " << row + 1;
  EXPECT_EQ(back[23], RULE);
  for (const char* shell_text : {"Stopped", "$", "fg", "mark"})
    EXPECT_EQ(row_with(back, shell_text), -1) << shell_text;
  std::string where = cursor();
  EXPECT_EQ(where.substr(where.size() - 2), "0\n") << "the cursor is hidden again: " << where;
  write_file(tools.path("go-c2"), "");

  // Keys typed at the end are thrown away with the screen.
  ASSERT_EQ(rows_once(24, "Unpacking: HOLD2")[24], "Unpacking: HOLD2");
  ASSERT_TRUE(screen_mode_set());
  tmux("send-keys -t run n Enter");
  ASSERT_TRUE(input_waiting(2));
  EXPECT_EQ(drain_fifo("HOLD2", 3), "two");
  ASSERT_TRUE(wait_for(tools.path("status")));
  EXPECT_EQ(read_file(tools.path("status")), "0\n");
  EXPECT_EQ(read_file(tools.path("mode-after")), read_file(tools.path("mode-before")));
  EXPECT_EQ(read_file(dir.path("B.TXT")), "b");
  EXPECT_FALSE(exists(installer));
  const std::string complete = "Installation complete. Type QUOR <\u2500\u2518 to start.";
  EXPECT_EQ(rows_once(11, complete)[11], complete);
  std::string colours = tmux_output("capture-pane -e -p -t run");
  EXPECT_EQ(colours.find("31m"), std::string::npos) << "the command's red stays with it";
  type("echo done");
  std::vector<std::string> done = rows_with("done", true);
  ASSERT_GE(row_with(done, "done", true), 0);
  EXPECT_EQ(row_with(done, "not found"), -1);
}

}  // namespace
