// The screen operations on the terminal backend, with the bytes that a
// terminal would be sent captured in memory: what is sent, how often, and
// when nothing but plain lines may be written.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/video_backend.h"
#include "platform/video_memory.h"
#include "screen/console.h"
#include "screen/screen.h"
#include "tests/support.h"

namespace {

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = TerminalCapture();
    capture.terminal = TerminalInfo{
        .columns = 80, .rows = 25, .term = "xterm", .utf8 = true, .stdout_is_console = false};
  }
  void TearDown() override { video_use_terminal(); }

  void start() {
    video_use_capture(&capture);
    init_console();
  }

  size_t writes() const { return capture.writes.size(); }

  std::string all_bytes() const {
    std::string bytes;
    for (const std::string& write : capture.writes) bytes += write;
    return bytes;
  }

  TerminalCapture capture;
};

// Returns an empty string when bytes hold nothing but text, LF, BEL and the
// plain sequences: cursor position, erase display, cursor shown or hidden,
// cursor shape reset, attributes reset. Otherwise says what it found.
std::string unexpected_sequence(const std::string& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c != 0x1B) {
      if (c < 0x20 && c != '\n' && c != '\a') return "control byte " + std::to_string(c);
      if (c == 0x7F) return "DEL";
      i++;
      continue;
    }
    const char* plain[] = {"\x1b[2J", "\x1b[?25h", "\x1b[?25l", "\x1b[0 q", "\x1b[0m"};
    bool known = false;
    for (const char* sequence : plain) {
      if (bytes.compare(i, std::string(sequence).size(), sequence) == 0) {
        i += std::string(sequence).size();
        known = true;
        break;
      }
    }
    if (known) continue;
    // CSI row ; column H, or CSI H
    size_t j = i + 1;
    if (j < bytes.size() && bytes[j] == '[') {
      j++;
      while (j < bytes.size() && ((bytes[j] >= '0' && bytes[j] <= '9') || bytes[j] == ';')) j++;
      if (j < bytes.size() && bytes[j] == 'H') {
        i = j + 1;
        continue;
      }
    }
    return "sequence " + bytes.substr(i + 1, 8);
  }
  return "";
}

// A whole run's worth of operations.
void a_run() {
  show_screen();
  show_status("Creating directory: DATA");
  show_progress(33295, 2209864);
  show_status("Unpacking: A\tB\x1b[31m");
  show_progress(1100000, 2209864);
  begin_command_area();
  end_command_area();
  show_status("Executing: BELL\a");
  show_progress(2209860, 2209864);
  show_completion(0);
}

TEST_F(TerminalTest, OneWritePerOperationAndNoneWithoutAChange) {
  start();
  EXPECT_EQ(writes(), 0u);  // nothing is drawn before show_screen
  show_screen();
  EXPECT_EQ(writes(), 1u);
  show_status("Unpacking: README.TXT");
  EXPECT_EQ(writes(), 2u);
  show_progress(5 * 1000, 77 * 1000);
  EXPECT_EQ(writes(), 3u);

  // The same cell count again, even after other output elsewhere: nothing.
  show_progress(5 * 1000 + 999, 77 * 1000);
  show_status("Unpacking: README.TXT");
  show_progress(5 * 1000 + 500, 77 * 1000);
  EXPECT_EQ(writes(), 3u);

  // One more cell, after the terminal's cursor went elsewhere: that cell
  // alone, at its place.
  show_status("Unpacking: OTHER.TXT");
  show_progress(6 * 1000, 77 * 1000);
  ASSERT_EQ(writes(), 5u);
  EXPECT_EQ(capture.writes.back(), "\x1b[14;8H\u2588");

  // A command is about to write: the cursor is shown at the start of the
  // command area, (1, 17), where its output goes and what is typed for it
  // is echoed; the blank area itself is not sent again. What the command
  // may write to the terminal itself makes everything uncertain, so the
  // same bar is sent again afterwards.
  begin_command_area();
  ASSERT_EQ(writes(), 6u);
  EXPECT_EQ(capture.writes.back(), "\x1b[17;1H\x1b[?25h\x1b[0 q");
  end_command_area();
  EXPECT_EQ(writes(), 7u);
  show_progress(6 * 1000, 77 * 1000);
  ASSERT_EQ(writes(), 8u);
  EXPECT_NE(capture.writes.back().find("\u2588\u2588\u2588\u2588\u2588\u2588"), std::string::npos);
  show_progress(6 * 1000, 77 * 1000);
  EXPECT_EQ(writes(), 8u);
}

TEST_F(TerminalTest, OnlyPlainSequencesAreSent) {
  start();
  a_run();
  std::string bytes = all_bytes();
  EXPECT_EQ(unexpected_sequence(bytes), "");
  // The ESC of a status text shows as its glyph and starts nothing.
  EXPECT_NE(bytes.find("A\u25CBB\u2190[31m"), std::string::npos);
  // The bell rings after the text in front of it is drawn.
  EXPECT_NE(bytes.find("BELL\a"), std::string::npos);
}

TEST_F(TerminalTest, ScrollIsALineFeedOnTheTerminalsLastRow) {
  struct Case {
    int rows;
    std::string expected;  // what the write ends with
  };
  const Case cases[] = {
      // Exactly 25 rows: the line feed scrolls the console, nothing else
      // needs sending.
      {25, "\x1b[25;80HX\x1b[25;1H\n"},
      // Taller: the whole terminal scrolls and row 25, which now shows row
      // 26, is blanked.
      {30, "\x1b[25;80HX\x1b[30;1H\n\x1b[25;1H" + std::string(80, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    SetUp();
    capture.terminal.rows = c.rows;
    start();
    show_screen();
    move_cursor(80, 25);
    write_text("X");
    video_flush();
    ASSERT_EQ(writes(), 2u);
    const std::string& write = capture.writes.back();
    ASSERT_GE(write.size(), c.expected.size());
    EXPECT_EQ(write.substr(write.size() - c.expected.size()), c.expected);
  }
}

TEST_F(TerminalTest, LineModeWhereNoFullScreenFits) {
  struct Case {
    int columns, rows;
    const char* term;
    bool full;
  };
  const Case cases[] = {
      {80, 25, "xterm", true},  {200, 60, "linux", true}, {79, 25, "xterm", false},
      {80, 24, "xterm", true},  {80, 23, "xterm", false}, {80, 25, "dumb", false},
      {80, 25, nullptr, false}, {80, 25, "", false},      {0, 0, "xterm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.columns << "x" << c.rows
                                    << " TERM=" << (c.term != nullptr ? c.term : "(unset)"));
    SetUp();
    capture.terminal.columns = c.columns;
    capture.terminal.rows = c.rows;
    capture.terminal.term = c.term;
    start();
    EXPECT_EQ(console_line_mode(), !c.full);
    a_run();
    if (c.full) {
      EXPECT_FALSE(capture.writes.empty());
      EXPECT_EQ(capture.err, "");
      continue;
    }
    EXPECT_TRUE(capture.writes.empty());
    // A terminal that is there but too small: the first line says so.
    std::string why;
    if (c.term != nullptr && c.term[0] && std::string(c.term) != "dumb")
      why = "terminal of " + std::to_string(c.columns) + "x" + std::to_string(c.rows) +
            " is smaller than the 80x24 screen; plain lines instead\n";
    EXPECT_EQ(capture.err, why +
                               "Creating directory: DATA\n"
                               "Unpacking: A\u25CBB\u2190[31m\n"
                               "progress: 40%\n"
                               "Executing: BELL\u2022\n"
                               "progress: 90%\n"
                               "progress: 100%\n");
    EXPECT_EQ(capture.out, COMPLETION_UTF8 + "\n");
  }
}

TEST_F(TerminalTest, TextFollowsTheLocalesCharacterSet) {
  capture.terminal.utf8 = false;
  start();
  show_screen();
  std::string bytes = all_bytes();
  for (char c : bytes) ASSERT_LT(static_cast<unsigned char>(c), 0x80u);
  EXPECT_NE(bytes.find(std::string(80, '-')), std::string::npos);
  EXPECT_NE(bytes.find("+" + std::string(78, '-') + "+"), std::string::npos);
  EXPECT_NE(bytes.find("| 0%"), std::string::npos);
  EXPECT_NE(bytes.find(std::string(76, ':')), std::string::npos);
  show_progress(1, 1);
  EXPECT_NE(capture.writes.back().find(std::string(77, '#')), std::string::npos);
  show_completion(0);
  EXPECT_EQ(capture.out, COMPLETION_ASCII + "\n");

  SetUp();
  start();
  show_screen();
  EXPECT_NE(all_bytes().find("\u2502 0%"), std::string::npos);
}

TEST_F(TerminalTest, CompletionOnTheSameTerminalContinuesAtTheCursor) {
  capture.terminal.stdout_is_console = true;
  start();
  show_screen();
  show_status("Executing: SETUP");
  size_t before = writes();
  show_completion(0);
  EXPECT_EQ(capture.out, COMPLETION_UTF8);
  // First the cleared screen with the cursor on row 12, where standard
  // output continues; then the cursor to (1, 24), shown in its default
  // shape.
  ASSERT_EQ(writes(), before + 2);
  EXPECT_EQ(capture.writes[before], "\x1b[H\x1b[2J\x1b[12;1H");
  EXPECT_EQ(capture.writes[before + 1], "\x1b[24;1H\x1b[?25h\x1b[0 q");
}

TEST_F(TerminalTest, CompletionToAFileLeavesTheScreenClear) {
  start();
  show_screen();
  show_completion(2);
  EXPECT_EQ(capture.out, "Installation incomplete: 2 items failed.\n");
  EXPECT_EQ(capture.writes.back(), "\x1b[H\x1b[2J\x1b[24;1H\x1b[?25h\x1b[0 q");
}

TEST_F(TerminalTest, LeaveScreenEndsOnABlankLine) {
  const int rows[] = {25, 40};
  for (int r : rows) {
    SCOPED_TRACE(r);
    SetUp();
    capture.terminal.rows = r;
    start();
    show_screen();
    show_status("Unpacking: BIG.DAT");
    leave_screen();
    EXPECT_EQ(capture.writes.back(), "\x1b[?25h\x1b[0 q\x1b[" + std::to_string(r) + ";1H\n");
    size_t count = writes();
    leave_screen();
    EXPECT_EQ(writes(), count);
  }
}

// The run ends before show_screen when the installer cannot open itself:
// the terminal is left exactly as it was.
TEST_F(TerminalTest, NothingIsSentBeforeTheScreenIsDrawn) {
  start();
  leave_screen();
  EXPECT_TRUE(capture.writes.empty());
}

// What a terminal of 80x25 shows after bytes made of the plain sequences
// alone: a grid of code points, and the cursor.
struct Shown {
  std::vector<uint32_t> cells = std::vector<uint32_t>(80 * 25, ' ');
  int row = 0;
  int column = 0;
  bool visible = true;
};

void show_bytes(const std::string& bytes, Shown* t) {
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == 0x1B) {
      size_t j = i + 2;
      std::vector<int> numbers{0};
      while (j < bytes.size() && ((bytes[j] >= '0' && bytes[j] <= '9') || bytes[j] == ';' ||
                                  bytes[j] == '?' || bytes[j] == ' ')) {
        if (bytes[j] == ';') numbers.push_back(0);
        if (bytes[j] >= '0' && bytes[j] <= '9')
          numbers.back() = numbers.back() * 10 + bytes[j] - '0';
        j++;
      }
      char final = bytes[j];
      if (final == 'H') {
        t->row = numbers[0] > 0 ? numbers[0] - 1 : 0;
        t->column = numbers.size() > 1 && numbers[1] > 0 ? numbers[1] - 1 : 0;
      } else if (final == 'J') {
        t->cells.assign(80 * 25, ' ');
      } else if (final == 'h' || final == 'l') {
        t->visible = final == 'h';
      }
      i = j + 1;
      continue;
    }
    if (c == '\n' || c == '\a') {
      if (c == '\n') t->row++;
      i++;
      continue;
    }
    uint32_t code_point = c;
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : 2;
    if (extra > 0) code_point = c & (extra == 1 ? 0x1F : 0x0F);
    for (int k = 1; k <= extra; k++) code_point = code_point << 6 | (bytes[i + k] & 0x3F);
    i += static_cast<size_t>(extra) + 1;
    if (t->row < 25 && t->column < 80)
      t->cells[static_cast<size_t>(t->row * 80 + t->column)] = code_point;
    t->column++;
  }
}

// The clock of the made-up terminal, moved on before each operation.
struct Pace {
  const char* name;
  long long step_ns;  // 0: never again a pause that is over
};

// A run with many members: status and bar redrawn again and again, a
// bell, a command and the completion.
struct Checkpoint {
  Shown shown;
  size_t writes;
};

std::vector<Checkpoint> paced_run(TerminalCapture* capture, long long step_ns) {
  std::vector<Checkpoint> points;
  Shown t;
  size_t seen = 0;
  auto look = [&] {
    for (; seen < capture->writes.size(); seen++) show_bytes(capture->writes[seen], &t);
    points.push_back({t, capture->writes.size()});
  };
  auto tick = [&] { capture->now_ns += step_ns; };
  show_screen();
  for (int i = 0; i < 200; i++) {
    tick();
    show_status(("Unpacking: FILE" + std::to_string(i) + ".DAT").c_str());
    tick();
    show_progress(static_cast<uint64_t>(i) * 1000, 300 * 1000);
  }
  tick();
  show_status("Executing: BELL\a");
  look();  // the bell rings with the text in front of it
  show_status("Executing: SETUP");
  begin_command_area();
  look();  // before the command's output
  end_command_area();
  for (int i = 200; i < 300; i++) {
    tick();
    show_status(("Unpacking: LAST" + std::to_string(i) + ".DAT").c_str());
    show_progress(static_cast<uint64_t>(i) * 1000, 300 * 1000);
  }
  show_completion(0);
  look();  // at the end
  return points;
}

TEST_F(TerminalTest, WritesCoalescedAtAnyPaceShowWhatOneWriteAnOperationShows) {
  start();
  std::vector<Checkpoint> each = paced_run(&capture, 0);
  const Pace paces[] = {{"never over", 0}, {"now and then", 5 * 1000 * 1000}};
  for (const Pace& pace : paces) {
    SCOPED_TRACE(pace.name);
    SetUp();
    capture.manual_clock = true;
    start();
    std::vector<Checkpoint> paced = paced_run(&capture, pace.step_ns);
    ASSERT_EQ(paced.size(), each.size());
    for (size_t i = 0; i < each.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(paced[i].shown.cells, each[i].shown.cells);
      EXPECT_EQ(paced[i].shown.row, each[i].shown.row);
      EXPECT_EQ(paced[i].shown.column, each[i].shown.column);
      EXPECT_EQ(paced[i].shown.visible, each[i].shown.visible);
    }
    // Far fewer writes than operations.
    EXPECT_LT(paced.back().writes * 2, each.back().writes);
  }
}

TEST_F(TerminalTest, WhatWaitsGoesOutOnceThePauseIsOver) {
  capture.manual_clock = true;
  start();
  show_screen();
  ASSERT_EQ(writes(), 1u);
  capture.now_ns += 1000 * 1000;
  show_status("Unpacking: A.DAT");
  show_status("Unpacking: B.DAT");
  EXPECT_EQ(writes(), 1u);
  capture.now_ns += 10 * 1000 * 1000;
  terminal_timed_flush();
  EXPECT_EQ(writes(), 1u) << "11 ms after the last send";
  capture.now_ns += 6 * 1000 * 1000;
  terminal_timed_flush();
  ASSERT_EQ(writes(), 2u);
  EXPECT_EQ(capture.writes.back(), "\x1b[25;1HUnpacking: B.DAT") << "A is never sent";
  terminal_timed_flush();
  EXPECT_EQ(writes(), 2u) << "nothing waits";

  // After a pause the next operation is sent at its end.
  capture.now_ns += 100 * 1000 * 1000;
  show_status("Unpacking: C.DAT");
  ASSERT_EQ(writes(), 3u);
  EXPECT_EQ(capture.writes.back(), "\x1b[25;12HC");
}

// The flusher's send never comes while a signal handler restores the
// terminal: it waits until the handler lets go.
TEST_F(TerminalTest, NoTimedFlushWhileAHandlerHoldsTheTerminal) {
  capture.manual_clock = true;
  start();
  show_screen();
  capture.now_ns += 1000 * 1000;
  show_status("Unpacking: A.DAT");
  capture.now_ns += 100 * 1000 * 1000;
  ASSERT_TRUE(terminal_hold_as_handler());
  terminal_timed_flush();
  EXPECT_EQ(writes(), 1u);
  terminal_let_go_as_handler();
  terminal_timed_flush();
  EXPECT_EQ(writes(), 2u);
}

}  // namespace
