// The table of functions behind the video services, one per backend, and
// the seams through which the test doubles (platform/video_memory.h) take
// the terminal's place. Only video.cc, the terminal backend and the doubles
// use this.
#pragma once

#include <cstddef>

#include "platform/video.h"

struct VideoBackend {
  int (*open)();
  int (*get_mode)(VideoMode* mode);
  int (*set_mode)(const VideoMode* mode);
  int (*get_cursor)(int* row, int* column);
  int (*set_cursor)(int row, int column);
  int (*read_cell)(int row, int column, uint8_t* character, uint8_t* attribute);
  int (*write_chars)(const char* text, int length, int row, int column, uint8_t attribute);
  int (*write_cells)(uint8_t character, uint8_t attribute, int count, int row, int column);
  int (*scroll_up)(uint8_t character, uint8_t attribute);
  int (*set_cursor_type)(int start, int end, int width, int attribute);
  void (*beep)(int frequency, int milliseconds);
  void (*flush)();
  void (*release)();
  void (*invalidate)();
  void (*leave)(uint8_t character, uint8_t attribute);
  bool (*stdout_is_console)();
  void (*write_stdout)(const char* text, int length, bool end_line);
  void (*write_stderr_line)(const char* text, int length);
};

extern const VideoBackend TERMINAL_BACKEND;

// The backend that the video services call from now on (video.cc).
void video_select(const VideoBackend* backend);

// ---- Where the terminal backend meets its terminal ----

// What the terminal backend learns of its terminal when it opens it.
struct TerminalInfo {
  int columns;  // the size the terminal reports
  int rows;
  const char* term;        // the value of TERM, or nullptr when unset
  bool utf8;               // the locale's character set is UTF-8
  bool stdout_is_console;  // standard output is the same terminal
};

// Where a write of the terminal backend goes.
constexpr int TO_TERMINAL = 0;
constexpr int TO_STDOUT = 1;
constexpr int TO_STDERR = 2;

// The terminal backend's dealings with the outside: the controlling
// terminal and the standard streams, unless a test puts a made-up terminal
// in their place to see every byte the backend's own code sends.
struct TerminalPort {
  // Fills in info (the locale's character set even when there is no
  // terminal, since plain lines are translated too); false when there is
  // no terminal.
  bool (*open)(TerminalInfo* info);
  // The terminal's rows now: the user may have resized it since.
  int (*rows)();
  void (*write)(int where, const char* bytes, size_t length);
  // Monotonic time in nanoseconds, which paces the sends to the terminal.
  long long (*now_ns)();
};

// The port the terminal backend uses from its next video_open on;
// nullptr: the controlling terminal.
void terminal_select(const TerminalPort* port);
// Why the terminal backend's last open found no full screen (video.h).
const char* terminal_lines_reason();

// What the terminal backend's flusher does when it wakes: what the screen
// operations left unsent goes out if the pause since the last send is over
// and no signal handler is restoring the terminal. On the controlling
// terminal a thread of its own calls it; tests call it after moving a
// made-up terminal's clock on.
void terminal_timed_flush();
// A signal handler's hold of the terminal, for tests that show what a
// timed flush does meanwhile (nothing). Not for use beside real handlers.
bool terminal_hold_as_handler();
void terminal_let_go_as_handler();
