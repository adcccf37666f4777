// The video services: the installer's console as a grid of cells.
//
// The console layer (screen/console.h) is written against these services
// and nothing else. Behind them stands the terminal backend: the
// controlling terminal, opened as /dev/tty, of which the top-left 80
// columns by 25 rows are the console; or, when no full screen can be drawn
// there, plain lines on standard error.
//
// Tests put doubles in its place (platform/video_memory.h, a library of
// their own that the installer does not link): an in-memory screen, and a
// capture that runs the terminal backend's own code on a made-up terminal
// and keeps every byte it would send.
//
// Rows and columns count from 0 here, as the video services always have;
// the console layer above counts positions from 1. The services return 0 on
// success and -1 on failure, and the console layer ignores most results.
#pragma once

#include <cstdint>

// What video_open found.
constexpr int VIDEO_LINES = 0;   // no screen of cells: plain lines only
constexpr int VIDEO_SCREEN = 1;  // a full screen of cells

struct VideoMode {
  int columns;
  int rows;  // text rows
  int vres;  // vertical resolution in pels (cell height = vres / rows)
  bool graphics;
};

// ---- Choosing a backend (before init_console) ----

// The terminal (the default). The test doubles are chosen with the calls
// of platform/video_memory.h.
void video_use_terminal();

// Opens the selected backend and tells whether it can show a full screen.
// The terminal can when /dev/tty opens, reports at least 80 columns and 24
// rows, and TERM is set and not "dumb". Calling it again starts afresh.
int video_open();
// After a video_open that found plain lines only on a terminal that is
// there but too small: why, in one sentence; "" otherwise.
const char* video_lines_reason();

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
