// The screen operations on the in-memory screen, cell by cell.
#include "screen/screen.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/video_memory.h"
#include "screen/console.h"
#include "tests/memory_console.h"
#include "tests/support.h"

namespace {

const std::string RULE(80, '\xC4');

// The screen as show_screen leaves it, built from the layout rather than
// from the code: rows 1 and 2 (the header and notice lines) are left blank
// here and checked on their own.
std::vector<std::string> expected_layout() {
  std::vector<std::string> rows(25, std::string(80, ' '));
  auto put = [&rows](int column, int row, const std::string& text) {
    rows[static_cast<size_t>(row - 1)].replace(static_cast<size_t>(column - 1), text.size(), text);
  };
  put(1, 3, RULE);
  put(30, 9, "SOFTWARE INSTALLATION");
  put(1, 12, "\xDA" + std::string(78, '\xC4') + "\xBF");
  put(1, 13, "\xB3");
  put(3, 13, "0%");
  put(39, 13, "50%");
  put(75, 13, "100%");
  put(80, 13, "\xB3");
  put(1, 14, "\xB3");
  put(3, 14, std::string(76, '\xB1'));
  put(80, 14, "\xB3");
  put(1, 15, "\xB3");
  put(80, 15, "\xB3");
  put(1, 16, "\xC0" + std::string(78, '\xC4') + "\xD9");
  put(1, 24, RULE);
  return rows;
}

bool printable(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

class ScreenTest : public MemoryConsoleTest {
 protected:
  // The screen drawn, its calls not kept.
  void draw() {
    start();
    show_screen();
    m.calls.clear();
  }
  // The cells of the bar: blocks in row 14 from column 3 on.
  int bar_cells() const {
    std::string track = row(14);
    int cells = 0;
    while (cells < 77 && track[static_cast<size_t>(2 + cells)] == '\xDB') cells++;
    return cells;
  }
};

TEST_F(ScreenTest, ShowScreenDrawsTheLayout) {
  m.attrs[0] = 0x1E;  // the installer's colours come from the cell under the cursor
  start();
  show_screen();

  std::string header = row(1);
  std::string prefix = "          QuorBBS-OS/2 v2.35 - ";
  EXPECT_EQ(header.substr(0, prefix.size()), prefix);
  std::string tagline = header.substr(prefix.size(), 37);
  EXPECT_TRUE(printable(tagline));
  EXPECT_NE(tagline.front(), ' ');
  EXPECT_NE(tagline.back(), ' ');
  EXPECT_EQ(header.substr(68), std::string(12, ' '));

  std::string notice = row(2);
  EXPECT_EQ(notice.substr(0, 8), std::string(8, ' '));
  EXPECT_TRUE(printable(notice.substr(8, 62)));
  EXPECT_NE(notice[8], ' ');
  EXPECT_NE(notice[69], ' ');
  EXPECT_EQ(notice.substr(70), std::string(10, ' '));

  std::vector<std::string> expected = expected_layout();
  for (int r = 3; r <= 25; r++)
    EXPECT_EQ(row(r), expected[static_cast<size_t>(r - 1)]) << "row " << r;
  for (int r = 1; r <= 25; r++) {
    for (int column = 1; column <= 80; column++) {
      ASSERT_EQ(attr(column, r), 0x1E) << "(" << column << ", " << r << ")";
    }
  }
  EXPECT_EQ(count(MEMORY_SCROLL_UP), 0);
  EXPECT_EQ(m.cursor_attr, -1);
  EXPECT_EQ(cursor_column(), 79);
  EXPECT_EQ(cursor_row(), 14);
}

TEST_F(ScreenTest, ProgressBarCells) {
  struct Case {
    uint64_t position, length;
    int cells;
  };
  const Case cases[] = {
      {0, 1000, 0},
      {304, 308, 76},  // length - 4, the last redraw of a run: the track exactly
      {303, 307, 75},
      {2209860, 2209864, 76},
      {1000, 1000, 77},     // a full bar also covers column 79
      {33295, 2209864, 1},  // a run's first redraw: the installer's image counts already
      {27889398, 27889398, 77},
      {27889397, 27889398, 76},
      // Past the 32-bit product: the same arithmetic, wider.
      {3000000000u, 4000000000u, 57},
      {UINT64_MAX - 1, UINT64_MAX, 76},
      {UINT64_MAX, UINT64_MAX, 77},
      {UINT64_MAX / 2, UINT64_MAX, 38},
      {5000, 1000, 77},  // never past the buffer, whatever the caller passes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.position << " of " << c.length);
    draw();
    show_progress(c.position, c.length);
    EXPECT_EQ(bar_cells(), c.cells);
    std::string expected = "\xB3 " + std::string(static_cast<size_t>(c.cells), '\xDB');
    if (c.cells < 76) expected += std::string(static_cast<size_t>(76 - c.cells), '\xB1');
    expected += c.cells < 77 ? " \xB3" : "\xB3";
    EXPECT_EQ(row(14), expected);
    EXPECT_EQ(count(MEMORY_WRITE_CHARS), c.cells > 0 ? 1 : 0);
    EXPECT_EQ(cursor_column(), 3 + c.cells);
    EXPECT_EQ(cursor_row(), 14);
  }
}

TEST_F(ScreenTest, StatusTextFillsExactly78Columns) {
  struct Case {
    std::string text;
    std::string shown;  // columns 1 to 78
  };
  const std::string long_text(78, 'L');
  const Case cases[] = {
      {std::string(78, 'a'), std::string(78, 'a')},
      {std::string(78, 'b') + "c", std::string(78, 'b')},  // 79 characters lose the last
      {"", std::string(78, ' ')},
      {"Unpacking: README.TXT", "Unpacking: README.TXT" + std::string(57, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    draw();
    poke(79, 25, "YZ");  // columns 79 and 80 are never written
    show_status(long_text.c_str());
    show_status(c.text.c_str());
    EXPECT_EQ(row(25), c.shown + "YZ");
    EXPECT_EQ(cursor_column(), 79);
    EXPECT_EQ(cursor_row(), 25);
    EXPECT_EQ(count(MEMORY_SCROLL_UP), 0);
  }
}

// The status line is row 25, so an LF in a status text scrolls the screen.
TEST_F(ScreenTest, ControlByteInAStatusTextActsOnTheScreen) {
  draw();
  show_status("Unpacking: A\nB\tC");
  EXPECT_EQ(count(MEMORY_SCROLL_UP), 1);
  EXPECT_EQ(row(24), padded("Unpacking: A"));
  EXPECT_EQ(row(25).substr(0, 20), std::string(12, ' ') + "B\tC" + std::string(5, ' '));
  EXPECT_EQ(row(23), RULE);  // the lower rule moved up with everything else
}

// A command's output stays in rows 17 to 23, below the box, whatever it
// writes: the box's bottom edge (row 16) is never written over.
TEST_F(ScreenTest, CommandOutputStaysInTheAreaBelowTheBox) {
  std::vector<std::string> layout = expected_layout();
  draw();
  begin_command_area();
  EXPECT_EQ(cursor_column(), 1);
  EXPECT_EQ(cursor_row(), 17);
  EXPECT_NE(m.cursor_attr, -1) << "the cursor shows where the output goes";
  ASSERT_FALSE(m.calls.empty());
  EXPECT_EQ(m.calls.back().kind, MEMORY_RELEASE);

  struct Case {
    std::vector<std::string> writes;
    std::vector<std::string> rows;  // rows 17 on; the rest blank
    int cursor_column, cursor_row;
  };
  std::string ten;
  for (int i = 1; i <= 10; i++) ten += "line " + std::to_string(i) + (i < 10 ? "\n" : "");
  const Case cases[] = {
      {{"copying 3 files\r\n\r\nsecond line\n"}, {"copying 3 files", "", "second line"}, 1, 20},
      {{"10%\r20%\r", "30%"}, {"30%"}, 4, 17},
      {{"\x1b[31mred\x1b[0m \x1b", "[1mbold"}, {"red bold"}, 9, 17},
      {{"a\tb\x07"
        "c\bd"},
       {"a       bd"},
       11,
       17},
      {{std::string(85, 'x')}, {std::string(80, 'x'), "xxxxx"}, 6, 18},
      // Seven rows: the first ones move up and out.
      {{ten}, {"line 4", "line 5", "line 6", "line 7", "line 8", "line 9", "line 10"}, 8, 23},
  };
  for (const Case& c : cases) {
    begin_command_area();
    for (const std::string& w : c.writes) command_area_write(w.data(), w.size());
    for (int r = 17; r <= 23; r++) {
      size_t k = static_cast<size_t>(r - 17);
      EXPECT_EQ(row(r), padded(k < c.rows.size() ? c.rows[k] : "")) << c.writes[0] << " row " << r;
    }
    EXPECT_EQ(row(16), layout[15]) << c.writes[0];
    EXPECT_EQ(row(24), RULE);
    EXPECT_EQ(cursor_column(), c.cursor_column) << c.writes[0];
    EXPECT_EQ(cursor_row(), c.cursor_row) << c.writes[0];
    EXPECT_EQ(count(MEMORY_SCROLL_UP), 0);
    end_command_area();
  }

  m.calls.clear();
  begin_command_area();
  command_area_write("last\n", 5);
  m.calls.clear();
  end_command_area();
  ASSERT_FALSE(m.calls.empty());
  EXPECT_EQ(m.calls.front().kind, MEMORY_INVALIDATE);
  for (int r = 16; r <= 25; r++) EXPECT_EQ(row(r), layout[static_cast<size_t>(r - 1)]) << r;
  EXPECT_EQ(row(14), layout[13]);
  EXPECT_EQ(m.cursor_attr, -1) << "hidden again";
}

TEST_F(ScreenTest, CompletionMessage) {
  struct Case {
    unsigned failed;
    bool stdout_is_console;
    std::string message;
  };
  const Case cases[] = {
      {0, true, COMPLETION_CP437},
      {0, false, COMPLETION_CP437},
      {1, true, "Installation incomplete: 1 item failed."},
      {3, false, "Installation incomplete: 3 items failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    memory_screen_init(&m, 80, 25);
    m.stdout_is_console = c.stdout_is_console;
    draw();
    show_status("Executing: SETUP");
    show_completion(c.failed);
    if (c.stdout_is_console) {
      EXPECT_EQ(m.out, c.message);
      EXPECT_EQ(row(12), padded(c.message));
    } else {
      // Redirected: the message goes to the file and the screen stays blank.
      EXPECT_EQ(m.out, c.message + "\n");
      EXPECT_EQ(row(12), padded(""));
    }
    for (int r = 1; r <= 25; r++) {
      if (r != 12) {
        EXPECT_EQ(row(r), padded("")) << "row " << r;
      }
    }
    EXPECT_EQ(cursor_column(), 1);
    EXPECT_EQ(cursor_row(), 24);
    EXPECT_EQ(m.cursor_attr, 1);
    EXPECT_EQ(m.cursor_start, 14);
    EXPECT_EQ(m.cursor_end, 15);
  }
}

TEST_F(ScreenTest, LineModeWritesPlainLines) {
  m.line_mode = true;
  start();
  show_screen();
  show_status("Creating directory: DATA");
  for (uint64_t position = 0; position <= 500; position += 5) show_progress(position, 1000);
  begin_command_area();
  end_command_area();
  show_status("Unpacking: A\tB   ");
  for (uint64_t position = 500; position <= 1000; position += 170) show_progress(position, 1000);
  show_progress(1000, 1000);
  show_completion(0);
  leave_screen();

  EXPECT_EQ(m.err,
            "Creating directory: DATA\n"
            "progress: 10%\nprogress: 20%\nprogress: 30%\nprogress: 40%\nprogress: 50%\n"
            "Unpacking: A\tB\n"
            "progress: 60%\nprogress: 80%\nprogress: 100%\n");
  EXPECT_EQ(m.out, COMPLETION_CP437 + "\n");
  for (const MemoryCall& call : m.calls) {
    EXPECT_TRUE(call.kind == MEMORY_WRITE_STDERR || call.kind == MEMORY_WRITE_STDOUT)
        << "call of kind " << call.kind;
  }

  // A new run starts counting afresh.
  m.err.clear();
  init_console();
  show_screen();
  show_progress(150, 1000);
  EXPECT_EQ(m.err, "progress: 10%\n");
}

TEST_F(ScreenTest, LeaveScreenKeepsTheStatusLineAndShowsTheCursor) {
  start();
  leave_screen();  // nothing drawn yet: nothing to do
  EXPECT_TRUE(m.calls.empty());

  show_screen();
  show_status("Unpacking: BIG.DAT");
  m.calls.clear();
  leave_screen();
  EXPECT_EQ(count(MEMORY_LEAVE), 1);
  EXPECT_EQ(m.cursor_attr, 1);
  EXPECT_EQ(m.cursor_start, 14);
  EXPECT_EQ(row(24), padded("Unpacking: BIG.DAT"));
  EXPECT_EQ(row(25), padded(""));
  EXPECT_EQ(cursor_column(), 1);
  EXPECT_EQ(cursor_row(), 25);

  m.calls.clear();
  leave_screen();  // once is enough
  EXPECT_TRUE(m.calls.empty());

  show_screen();
  show_completion(0);
  m.calls.clear();
  leave_screen();  // the completion screen already left the screen
  EXPECT_TRUE(m.calls.empty());
}

}  // namespace

namespace {

// On 80x24, the most common default terminal size: rows 1 to 23 as on 25
// rows, no lower rule, and the status line on row 24.
TEST_F(ScreenTest, TwentyFourRowsLeaveOutTheLowerRuleAndPutTheStatusOnRow24) {
  memory_screen_init(&m, 80, 24);
  m.text_modes = {{80, 24}};
  m.stdout_is_console = true;
  start();
  show_screen();
  show_status("Unpacking: QUOR.EXE");
  std::vector<std::string> expected = expected_layout();
  for (int r = 3; r <= 23; r++) EXPECT_EQ(row(r), expected[static_cast<size_t>(r - 1)]) << r;
  EXPECT_EQ(row(24), padded("Unpacking: QUOR.EXE"));
  show_completion(0);
  EXPECT_EQ(row(12), padded("Installation complete. Type QUOR <\xC4\xD9 to start."));
  EXPECT_EQ(cursor_row(), 24);
}

// Row 10: the installation directory, centred; a long one cut at its left
// end so that its last components show.
TEST_F(ScreenTest, TheInstallationDirectoryStandsCentredOnRow10) {
  struct Case {
    std::string directory;
    std::string shown;
  };
  const std::string deep = "/home/user/" + std::string(70, 'd') + "/QUOR";
  const Case cases[] = {
      {"/opt/quor", std::string(35, ' ') + "/opt/quor"},
      {std::string(76, 'x'), "  " + std::string(76, 'x')},
      {deep, "  ..." + deep.substr(deep.size() - 73)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    draw();
    show_destination(c.directory.c_str(), false);
    EXPECT_EQ(row(10), padded(c.shown));
    std::vector<std::string> expected = expected_layout();
    expected[9] = padded(c.shown);
    for (int r = 3; r <= 25; r++) EXPECT_EQ(row(r), expected[static_cast<size_t>(r - 1)]) << r;
  }
}

}  // namespace

namespace {

// The package's own texts, cell by cell: row 1 and row 2 as given, the
// rest of the layout unchanged, a title of the full 70 columns reaching
// column 80 without moving row 2, and the completion with and without a
// start command.
TEST_F(ScreenTest, ThePackagesOwnTextsTakeRowsOneAndTwoAndTheCompletion) {
  ScreenTexts texts;
  texts.given = true;
  texts.title = "Pager v5.90 - a pager with its documentation \x81";  // ü in code page 437
  texts.notice = "Installs the pager and its manual pages.";
  texts.has_start = true;
  texts.start = "pager";
  start();
  screen_set_texts(&texts);
  show_screen();
  EXPECT_EQ(row(1), padded("          " + texts.title));
  EXPECT_EQ(row(2), padded("        " + texts.notice));
  std::vector<std::string> expected = expected_layout();
  for (int r = 3; r <= 25; r++)
    EXPECT_EQ(row(r), expected[static_cast<size_t>(r - 1)]) << "row " << r;
  show_completion(0);
  EXPECT_EQ(m.out, "Installation complete. Type pager <\xC4\xD9 to start.\n");

  texts.title = std::string(70, 'T');
  texts.notice = std::string(72, 'N');
  texts.has_start = false;
  memory_screen_init(&m, 80, 25);
  start();
  screen_set_texts(&texts);
  show_screen();
  EXPECT_EQ(row(1), std::string(10, ' ') + texts.title);
  EXPECT_EQ(row(2), std::string(8, ' ') + texts.notice);
  for (int r = 3; r <= 25; r++)
    EXPECT_EQ(row(r), expected[static_cast<size_t>(r - 1)]) << "row " << r;
  EXPECT_EQ(count(MEMORY_SCROLL_UP), 0);
  show_completion(0);
  EXPECT_EQ(m.out, "Installation complete.\n");

  // The longest start command the packer takes: the whole message, 79
  // columns.
  texts.has_start = true;
  texts.start = std::string(37, 's');
  memory_screen_init(&m, 80, 25);
  start();
  screen_set_texts(&texts);
  show_screen();
  show_completion(0);
  EXPECT_EQ(m.out, "Installation complete. Type " + texts.start + " <\xC4\xD9 to start.\n");
  EXPECT_EQ(m.out.size(), 80u);

  // Line mode names the product first.
  memory_screen_init(&m, 80, 25);
  m.line_mode = true;
  start();
  texts.title = "Pager v5.90 - a pager";
  texts.product = "Pager v5.90";
  screen_set_texts(&texts);
  show_screen();
  show_destination("/opt/pager", false);
  EXPECT_EQ(m.err, "installing Pager v5.90 into /opt/pager (new installation)\n");

  // A new console start shows the described system's texts again.
  memory_screen_init(&m, 80, 25);
  draw();
  EXPECT_EQ(row(1).substr(0, 31), "          QuorBBS-OS/2 v2.35 - ");
}

}  // namespace
