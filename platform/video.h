// The video services: the installer's console as a grid of cells.
//
// The console layer (screen/console.h) is written against these services
// and nothing else. Two backends stand behind them:
//
//   - the terminal: the controlling terminal, opened as /dev/tty, of which
//     the top-left 80 columns by 25 rows are the console; or, when no full
//     screen can be drawn there, plain lines on standard error;
//   - an in-memory screen (MemoryScreen below), the double for exact tests
//     of every screen operation.
//
// A third way in, TerminalCapture, runs the terminal backend's own code but
// collects its bytes in memory instead of writing them, so that tests can
// see exactly what a terminal would be sent.
//
// Rows and columns count from 0 here, as the video services always have;
// the console layer above counts positions from 1. The services return 0 on
// success and -1 on failure, and the console layer ignores most results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What video_open found.
constexpr int VIDEO_LINES = 0;   // no screen of cells: plain lines only
constexpr int VIDEO_SCREEN = 1;  // a full screen of cells

struct VideoMode {
  int columns;
  int rows;      // text rows
  int vres;      // vertical resolution in pels (cell height = vres / rows)
  bool graphics;
};

// ---- Choosing a backend (before init_console) ----

struct MemoryScreen;
struct TerminalCapture;

// The terminal (the default).
void video_use_terminal();
// The in-memory screen; the caller keeps it alive while it is in use.
void video_use_memory(MemoryScreen* screen);
// The terminal backend with its bytes collected in capture.
void video_use_capture(TerminalCapture* capture);

// Opens the selected backend and tells whether it can show a full screen.
// The terminal can when /dev/tty opens, reports at least 80 columns and 25
// rows, and TERM is set and not "dumb". Calling it again starts afresh.
int video_open();

// ---- The services the console layer relies on ----

int video_get_mode(VideoMode* mode);
// Switches to the text mode of mode->columns by mode->rows.
int video_set_mode(const VideoMode* mode);
int video_get_cursor(int* row, int* column);
int video_set_cursor(int row, int column);
// One cell. The terminal cannot report its cells and always fails here.
int video_read_cell(int row, int column, uint8_t* character, uint8_t* attribute);
// length characters from (row, column), all in one attribute, without moving
// the cursor; a run longer than the row goes on at the start of the next
// one and stops at the end of the screen.
int video_write_chars(const char* text, int length, int row, int column, uint8_t attribute);
// The cell (character, attribute) count times from (row, column), running on
// over row ends like video_write_chars.
int video_write_cells(uint8_t character, uint8_t attribute, int count, int row, int column);
// The whole screen moves up one row; the freed bottom row is filled with the
// cell (character, attribute). The cursor does not move.
int video_scroll_up(uint8_t character, uint8_t attribute);
// attribute -1 hides the cursor. The terminal cannot draw a given shape: it
// shows its own default shape for any other attribute.
int video_set_cursor_type(int start, int end, int width, int attribute);
// On the terminal, the terminal's own bell.
void video_beep(int frequency, int milliseconds);

// ---- Housekeeping around the services ----

// The end of a screen operation: the terminal is sent what the operation
// changed, in one write. The position of a hidden cursor is not sent, since
// nothing shows it (see video_release).
void video_flush();
// Another writer is about to use the console (a command that the run
// starts): everything is sent now, the cursor position included.
void video_release();
// The other writer has finished: what the terminal shows and where its
// cursor stands are no longer known, so the next writes are all sent.
void video_invalidate();
// Leaves the screen in the middle of the run: the terminal's cursor goes to
// the start of a blank line after everything shown (a line feed on the last
// row), and the screen is sent in that state. Memory screens scroll up one
// row, the new bottom row filled with (character, attribute), and put the
// cursor at its start.
void video_leave(uint8_t character, uint8_t attribute);

// Whether standard output is the console itself, so that text written
// there lands at the console's cursor.
bool video_stdout_is_console();
// Writes code page 437 text to standard output, then a line end when
// end_line is set. When standard output is the console, pending output is
// sent first, the text continues at the cursor and the cursor ends behind
// it. Every byte of the text is a glyph, control bytes included; only the
// line end moves to a new line. The terminal backend translates the text
// (UTF-8 or ASCII stand-ins, by the locale rule in video_terminal.cc) even
// when standard output is a file: a log is read by a person, and raw code
// page 437 bytes would be mojibake there.
void video_write_stdout(const char* text, int length, bool end_line);
// Writes code page 437 text to standard error, translated the same way, as
// a line of its own.
void video_write_stderr_line(const char* text, int length);

// ---- The in-memory screen ----

// Kinds of the calls recorded in MemoryScreen::calls.
constexpr int MEMORY_GET_MODE = 1;
constexpr int MEMORY_SET_MODE = 2;         // row = the mode's rows, column = its columns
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
constexpr int MEMORY_WRITE_STDOUT = 14;    // length, value = 1 with a line end
constexpr int MEMORY_WRITE_STDERR = 15;    // length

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
  int vres;                 // vertical resolution in pels
  bool graphics;            // the console is in a graphics mode
  bool mode_fails;          // video_get_mode fails
  bool cells_readable;      // video_read_cell works
  std::vector<MemoryTextMode> text_modes;  // what video_set_mode accepts
  bool line_mode;           // video_open reports VIDEO_LINES: the screen
                            // operations then write only to out and err
  bool stdout_is_console;   // standard output lands in the cells at the cursor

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

// The terminal backend as it would run on a terminal of the given size,
// with its output collected here instead of written.
struct TerminalCapture {
  // Set by the test.
  int columns;              // the size the terminal reports
  int rows;
  const char* term;         // the value of TERM, or nullptr when unset
  bool utf8;                // the locale's character set is UTF-8
  bool stdout_is_console;   // standard output is the same terminal

  // Filled in by the backend.
  std::vector<std::string> writes;  // each write to the terminal, in order
  std::string out;                  // what went to standard output
  std::string err;                  // what went to standard error
};
