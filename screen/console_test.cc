// The console layer on the in-memory screen: wrap, scroll, control bytes,
// runs, cursor moves, clearing, start-up and cursor shapes.
#include "screen/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/video_memory.h"
#include "tests/memory_console.h"

namespace {

using ConsoleTest = MemoryConsoleTest;

// write_text tests for a wrap and then for a scroll after every byte, so the last cell does not
// hold a pending wrap. The X takes the 0-based column from 79 to 80, the wrap takes the row from
// 24 to 25, and the scroll follows without a further character.
TEST_F(ConsoleTest, CharacterInTheLastCellScrollsAtOnce) {
  start();
  poke(1, 1, "TOP");
  poke(1, 2, "SECOND");
  move_cursor(80, 25);
  write_text("X");
  EXPECT_EQ(count(MEMORY_SCROLL_UP), 1);
  EXPECT_EQ(row(1), padded("SECOND"));
  // The wrap writes the run out before the scroll, so the X moves up with its row. Scrolling first
  // would leave it on row 25.
  EXPECT_EQ(row(24), std::string(79, ' ') + "X");
  EXPECT_EQ(row(25), padded(""));
  EXPECT_EQ(cursor_column(), 1);
  EXPECT_EQ(cursor_row(), 25);
}

// The wrap takes the 0-based row from 23 to 24, still below 25, so nothing scrolls. show_screen
// depends on this when it draws its lower rule on row 24.
TEST_F(ConsoleTest, EightyCharactersFromRow24WrapWithoutScroll) {
  start();
  move_cursor(1, 24);
  write_text(std::string(80, 'a').c_str());
  EXPECT_EQ(count(MEMORY_SCROLL_UP), 0);
  EXPECT_EQ(row(24), std::string(80, 'a'));
  EXPECT_EQ(cursor_column(), 1);
  EXPECT_EQ(cursor_row(), 25);
}

TEST_F(ConsoleTest, ControlBytesMoveTheCursorWithoutWriting) {
  struct Case {
    const char* text;
    int column, row;          // where the cursor starts
    int end_column, end_row;  // where it ends
    int scrolls;
    int beeps;
  };
  const Case cases[] = {
      {"\n", 5, 10, 5, 11, 0, 0},                              // LF keeps the column
      {"\n", 5, 25, 5, 25, 1, 0},                              // LF on the last row scrolls
      {"\r", 5, 10, 1, 10, 0, 0}, {"\b", 5, 10, 4, 10, 0, 0},  // BS erases nothing
      {"\b", 1, 10, 1, 10, 0, 0},                              // and stops at column 1
      {"\a", 5, 10, 5, 10, 0, 1}, {"\r\n", 80, 25, 1, 25, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(std::string(c.text))
                                    << " from (" << c.column << ", " << c.row << ")");
    // The screen is set up anew for every case because the scroll and beep counts below are per
    // case.
    memory_screen_init(&m, 80, 25);
    start();
    // Rows get different letters, from B on row 1 to Z on row 25, so a shifted row or an erased
    // cell shows up in the comparison with the copy.
    for (int r = 1; r <= 25; r++) poke(1, r, std::string(80, static_cast<char>('A' + r)));
    MemoryScreen before = m;
    move_cursor(c.column, c.row);
    write_text(c.text);
    EXPECT_EQ(cursor_column(), c.end_column);
    EXPECT_EQ(cursor_row(), c.end_row);
    // A control byte does not join a run, so run_length stays 0 and end_run has nothing to write.
    EXPECT_EQ(count(MEMORY_WRITE_CHARS), 0);
    EXPECT_EQ(count(MEMORY_SCROLL_UP), c.scrolls);
    // A scroll changes the cells by design, so the comparison holds just for the cases without
    // one.
    if (c.scrolls == 0) {
      EXPECT_EQ(m.chars, before.chars);
    }
    ASSERT_EQ(static_cast<int>(m.beeps.size()), c.beeps);
    for (const MemoryBeep& beep : m.beeps) {
      EXPECT_EQ(beep.frequency, 3000);
      EXPECT_EQ(beep.milliseconds, 100);
    }
  }
}

// Four bytes get special treatment in write_text: BEL, BS, LF and CR. A tab therefore fills one
// cell instead of moving to a tab stop, and ESC starts no sequence: six bytes move the cursor from
// column 1 to 7.
TEST_F(ConsoleTest, OtherControlBytesShowAsTheirGlyphs) {
  start();
  move_cursor(1, 1);
  write_text("\t\x1b\x01\x0c\x7f\xff");
  EXPECT_EQ(row(1).substr(0, 6), "\t\x1b\x01\x0c\x7f\xff");
  EXPECT_EQ(cursor_column(), 7);
  EXPECT_EQ(count(MEMORY_WRITE_CHARS), 1);
}

// Runs end before a control byte, at a wrap, before a scroll and at the end
// of the text; the cursor is read once and set once.
TEST_F(ConsoleTest, TextGoesOutInRuns) {
  struct Call {
    int kind;
    int row, column;  // from 0, as the video services count
    std::string text;
  };
  // Leaves the cursor calls out, so the checks see the order of writes, tones and scrolls alone.
  auto runs = [this]() {
    std::vector<Call> calls;
    for (const MemoryCall& call : m.calls) {
      if (call.kind == MEMORY_WRITE_CHARS || call.kind == MEMORY_BEEP ||
          call.kind == MEMORY_SCROLL_UP) {
        calls.push_back({call.kind, call.row, call.column, call.text});
      }
    }
    return calls;
  };

  start();
  move_cursor(78, 25);
  // Drops the call made by move_cursor, which would otherwise add to the single cursor set
  // expected of write_text.
  m.calls.clear();
  // From 0-based column 77, "ab" fills 77 and 78 and the BEL ends that run. The c fills 79 and
  // brings the column to 80, which forces the wrap and the scroll, and "de" then starts a new run
  // at column 0 of the last row.
  write_text("ab\acde");
  std::vector<Call> calls = runs();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].kind, MEMORY_WRITE_CHARS);
  EXPECT_EQ(calls[0].text, "ab");
  EXPECT_EQ(calls[0].column, 77);
  EXPECT_EQ(calls[1].kind, MEMORY_BEEP);
  EXPECT_EQ(calls[2].kind, MEMORY_WRITE_CHARS);
  EXPECT_EQ(calls[2].text, "c");  // column 80: written before the scroll
  EXPECT_EQ(calls[2].row, 24);
  EXPECT_EQ(calls[2].column, 79);
  EXPECT_EQ(calls[3].kind, MEMORY_SCROLL_UP);
  EXPECT_EQ(calls[4].kind, MEMORY_WRITE_CHARS);
  EXPECT_EQ(calls[4].text, "de");
  EXPECT_EQ(calls[4].row, 24);
  EXPECT_EQ(calls[4].column, 0);
  EXPECT_EQ(count(MEMORY_GET_CURSOR), 1);
  EXPECT_EQ(count(MEMORY_SET_CURSOR), 1);
  EXPECT_EQ(cursor_column(), 3);
  // Index 76 is column 77, blank because the text began at column 78. The BEL took no cell, so the
  // c stands right after "ab".
  EXPECT_EQ(row(24).substr(76), " ab" + std::string("c"));

  // A wrap away from the last row splits the text as well, since a run is written from one
  // starting position: "xy" fills columns 79 and 80, and z begins the next row.
  move_cursor(79, 1);
  m.calls.clear();
  write_text("xyz");
  calls = runs();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text, "xy");
  EXPECT_EQ(calls[1].text, "z");
  EXPECT_EQ(calls[1].row, 1);
  EXPECT_EQ(calls[1].column, 0);
}

TEST_F(ConsoleTest, MoveCursorOffTheScreenDoesNothing) {
  start();
  move_cursor(7, 9);
  // Goes past each of the four limits by one, then past both lower limits together. move_cursor
  // rejects the position as a whole and does not clamp it.
  const int outside[][2] = {{81, 1}, {1, 26}, {0, 5}, {5, 0}, {-1, -1}};
  for (const auto& position : outside) {
    m.calls.clear();
    move_cursor(position[0], position[1]);
    EXPECT_EQ(count(MEMORY_SET_CURSOR), 0) << position[0] << ", " << position[1];
    EXPECT_EQ(cursor_column(), 7);
    EXPECT_EQ(cursor_row(), 9);
  }
  move_cursor(80, 25);
  EXPECT_EQ(cursor_column(), 80);
  EXPECT_EQ(cursor_row(), 25);
}

TEST_F(ConsoleTest, ClearScreenBlanksEveryCellInTheTextAttribute) {
  m.attrs[0] = 0x1E;  // the cell under the cursor at start-up
  start();
  for (int r = 1; r <= 25; r++) poke(1, r, std::string(80, 'x'));
  // Moves the cursor away from the corner, so that its end at (1, 1) must come from clear_screen.
  move_cursor(40, 20);
  clear_screen();
  for (int r = 1; r <= 25; r++) {
    EXPECT_EQ(row(r), padded("")) << "row " << r;
    for (int column = 1; column <= 80; column++) ASSERT_EQ(attr(column, r), 0x1E);
  }
  EXPECT_EQ(cursor_column(), 1);
  EXPECT_EQ(cursor_row(), 1);
  EXPECT_EQ(count(MEMORY_WRITE_CELLS), 1);
}

// What init_console takes from the console, seen through what it then
// does: the attribute of the cells clear_screen blanks and the number of
// cells it blanks.
TEST_F(ConsoleTest, StartUpTakesSizeAndAttributeFromTheConsole) {
  struct Case {
    const char* name;
    int columns, rows;
    bool graphics;
    bool mode_fails;
    bool cells_readable;
    std::vector<MemoryTextMode> text_modes;
    uint8_t attribute_under_cursor;
    uint8_t expected_attribute;
    int expected_cells;
  };
  // The attribute is read from the cell just when the mode is known and is a text mode; the other
  // cases expect 0x07 although the cell holds 0x1E. In "graphics to 80x25" the 100x37 request
  // fails and the second one succeeds, giving 2000 cells; in "graphics stays" both fail and 100 *
  // 37 = 3700 remains.
  const Case cases[] = {
      {"attribute under the cursor", 80, 25, false, false, true, {{80, 25}}, 0x1E, 0x1E, 2000},
      {"blink bit cleared", 80, 25, false, false, true, {{80, 25}}, 0x9E, 0x1E, 2000},
      {"cell not readable", 80, 25, false, false, false, {{80, 25}}, 0x1E, 0x07, 2000},
      {"size from the mode", 132, 43, false, false, true, {{132, 43}}, 0x17, 0x17, 132 * 43},
      {"mode not known", 40, 10, false, true, true, {{40, 10}}, 0x1E, 0x07, 2000},
      {"graphics to same size", 80, 30, true, false, true, {{80, 30}, {80, 25}}, 0x1E, 0x07, 2400},
      {"graphics to 80x25", 100, 37, true, false, true, {{80, 25}}, 0x1E, 0x07, 2000},
      {"graphics stays", 100, 37, true, false, true, {}, 0x1E, 0x07, 3700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_screen_init(&m, c.columns, c.rows);
    m.graphics = c.graphics;
    m.mode_fails = c.mode_fails;
    m.cells_readable = c.cells_readable;
    m.text_modes = c.text_modes;
    // A position off the corner shows that the attribute comes from the cursor's cell. Rows and
    // columns count from 0 here, so at 80 columns the cell's index is 3 * 80 + 5 = 245.
    m.cursor_row = 3;
    m.cursor_column = 5;
    m.attrs[3 * static_cast<size_t>(c.columns) + 5] = c.attribute_under_cursor;
    start();
    clear_screen();
    ASSERT_EQ(count(MEMORY_WRITE_CELLS), 1);
    for (const MemoryCall& call : m.calls) {
      if (call.kind != MEMORY_WRITE_CELLS) continue;
      EXPECT_EQ(call.length, c.expected_cells);
      EXPECT_EQ(call.value, c.expected_attribute);
      EXPECT_EQ(call.row, 0);
      EXPECT_EQ(call.column, 0);
    }
  }
}

TEST_F(ConsoleTest, StartingAgainTakesTheNewConsole) {
  m.attrs[0] = 0x1E;
  start();
  MemoryScreen second;
  memory_screen_init(&second, 80, 25);
  // The switch must come before init_console, which takes size and attribute from the screen then
  // in use.
  video_use_memory(&second);
  init_console();
  clear_screen();
  // start_console resets its file-level state before it queries the mode; an attribute kept from
  // the first screen would show here as 0x1E.
  EXPECT_EQ(second.attrs[0], 0x07);
  EXPECT_EQ(m.calls.size(), 0u);
}

TEST_F(ConsoleTest, CursorShapeFollowsTheCellHeight) {
  struct Case {
    int vres, rows;
    bool mode_fails;
    int start, end;
  };
  const Case cases[] = {
      {400, 25, false, 14, 15},  // 16-line cells
      {350, 25, false, 12, 13},  // 14-line cells
      {200, 25, false, 7, 7},    // 8-line cells: the last line alone
      {400, 25, true, 14, 15},   // mode not known: taken as 16-line cells
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.vres << " pels, " << c.rows << " rows");
    memory_screen_init(&m, 80, c.rows);
    m.vres = c.vres;
    start();
    // Set after start(), so start-up still finds the mode and the failure meets the query that
    // set_cursor_shape makes for itself.
    m.mode_fails = c.mode_fails;
    move_cursor(10, 10);
    set_cursor_shape(CURSOR_HIDDEN);
    EXPECT_EQ(m.cursor_attr, -1);
    EXPECT_EQ(m.cursor_start, 0);
    EXPECT_EQ(m.cursor_end, 0);
    EXPECT_EQ(m.cursor_width, 0);
    set_cursor_shape(CURSOR_NORMAL);
    EXPECT_EQ(m.cursor_start, c.start);
    EXPECT_EQ(m.cursor_end, c.end);
    EXPECT_EQ(m.cursor_width, 0);
    EXPECT_EQ(m.cursor_attr, 1);
    EXPECT_EQ(cursor_column(), 10);
    EXPECT_EQ(cursor_row(), 10);
  }
}

TEST_F(ConsoleTest, WrapAndScrollFollowTheConsoleSize) {
  // The new size must be in place before start(), because write_text wraps and scrolls by the
  // columns and rows that start_console stored.
  memory_screen_init(&m, 40, 10);
  start();
  move_cursor(1, 10);
  write_text(std::string(40, 'w').c_str());
  EXPECT_EQ(count(MEMORY_SCROLL_UP), 1);
  // This helper counts rows from 0: the text was written on row 10, index 9, and the scroll moved
  // it to index 8.
  EXPECT_EQ(memory_screen_row(&m, 8), std::string(40, 'w'));
  EXPECT_EQ(cursor_column(), 1);
  EXPECT_EQ(cursor_row(), 10);
}

}  // namespace
