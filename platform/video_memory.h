// The test doubles of the video services, in a library that only tests
// link: an in-memory screen on which every screen operation can be checked
// cell by cell, and a capture of the bytes that the terminal backend would
// send to a terminal. Either is chosen before init_console, and
// video_use_terminal (platform/video.h) puts the terminal back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/video.h"
#include "platform/video_backend.h"

struct MemoryScreen;
struct TerminalCapture;

// The in-memory screen; the caller keeps it alive while it is in use.
void video_use_memory(MemoryScreen* screen);
// The terminal backend with its bytes collected in capture, which the
// caller keeps alive while it is in use.
void video_use_capture(TerminalCapture* capture);

// ---- The in-memory screen ----

// Kinds of the calls recorded in MemoryScreen::calls.
constexpr int MEMORY_GET_MODE = 1;
constexpr int MEMORY_SET_MODE = 2;  // row = the mode's rows, column = its columns
constexpr int MEMORY_GET_CURSOR = 3;
constexpr int MEMORY_SET_CURSOR = 4;       // row, column
constexpr int MEMORY_READ_CELL = 5;        // row, column
constexpr int MEMORY_WRITE_CHARS = 6;      // row, column, length, value = attribute
constexpr int MEMORY_WRITE_CELLS = 7;      // row, column, length = count, value = attribute
constexpr int MEMORY_SCROLL_UP = 8;        // value = attribute of the fill
constexpr int MEMORY_SET_CURSOR_TYPE = 9;  // value = attribute
constexpr int MEMORY_BEEP = 10;
constexpr int MEMORY_RELEASE = 11;
constexpr int MEMORY_INVALIDATE = 12;
constexpr int MEMORY_LEAVE = 13;
constexpr int MEMORY_WRITE_STDOUT = 14;  // length, value = 1 with a line end
constexpr int MEMORY_WRITE_STDERR = 15;  // length

struct MemoryCall {
  int kind;
  int row;
  int column;
  int length;
  int value;
  std::string text;  // the bytes of MEMORY_WRITE_CHARS and the stdout/stderr writes
};

struct MemoryBeep {
  int frequency;
  int milliseconds;
};

struct MemoryTextMode {
  int columns;
  int rows;
};

// A screen in memory. memory_screen_init fills it as a plain 80x25 (or any
// size) text mode; a test then changes what it needs, selects it with
// video_use_memory and calls init_console. Everything the services do is
// visible in it afterwards.
struct MemoryScreen {
  // Set by the test.
  int columns;
  int rows;
  int vres;                                // vertical resolution in pels
  bool graphics;                           // the console is in a graphics mode
  bool mode_fails;                         // video_get_mode fails
  bool cells_readable;                     // video_read_cell works
  std::vector<MemoryTextMode> text_modes;  // what video_set_mode accepts
  bool line_mode;                          // video_open reports VIDEO_LINES: the screen
                                           // operations then write only to out and err
  bool stdout_is_console;                  // standard output lands in the cells at the cursor

  // The screen: rows * columns cells, row after row.
  std::vector<uint8_t> chars;
  std::vector<uint8_t> attrs;
  int cursor_row;
  int cursor_column;
  // The last video_set_cursor_type.
  int cursor_start;
  int cursor_end;
  int cursor_width;
  int cursor_attr;

  // Filled in by the services.
  std::vector<MemoryBeep> beeps;
  std::vector<MemoryCall> calls;
  // Everything written to standard output and standard error, in code page
  // 437 as written, each line end as "\n".
  std::string out;
  std::string err;
  // When set, called after every recorded call: a test can act in the
  // middle of a run (say, raise a signal at the third progress redraw).
  void (*after_call)(MemoryScreen* screen);
};

// columns x rows text mode, 16-pel cells, every cell a blank in attribute
// 0x07, cursor at (0, 0) in the normal underline shape, cells readable,
// set_mode accepting this size and 80x25, standard output not the console.
void memory_screen_init(MemoryScreen* screen, int columns, int rows);
// Row row (from 0) as a string of code page 437 bytes, one per column.
std::string memory_screen_row(const MemoryScreen* screen, int row);
// The cell at (row, column), counted from 0.
uint8_t memory_screen_char(const MemoryScreen* screen, int row, int column);
uint8_t memory_screen_attr(const MemoryScreen* screen, int row, int column);

// ---- The terminal's bytes, captured ----

// The terminal backend as it would run on the terminal described here,
// with its output collected here instead of written.
struct TerminalCapture {
  // Set by the test: what the terminal reports. It keeps reporting its
  // rows, so a change between calls is a resize.
  TerminalInfo terminal;
  // The terminal's clock. When manual_clock is false, every reading is a
  // second after the last, so that each screen operation is sent at once;
  // otherwise it reads now_ns, which the test moves on.
  bool manual_clock = false;
  long long now_ns = 0;

  // Filled in by the backend.
  std::vector<std::string> writes;  // each write to the terminal, in order
  std::string out;                  // what went to standard output
  std::string err;                  // what went to standard error
};
