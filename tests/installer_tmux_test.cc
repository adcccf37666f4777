// The real installer on a real terminal: a detached tmux session of 80x25,
// read back with capture-pane while the package's commands hold the run.
//
// Commands wait for go-files that the test writes, so each look at the
// screen happens at a known point of the run. Waiting is by polling with a
// generous deadline; nothing here measures time.
#include <sys/stat.h>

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

}  // namespace
