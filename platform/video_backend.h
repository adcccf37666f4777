// The table of functions behind the video services, one per backend. Only
// video.cc and the backends themselves include this.
#pragma once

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

extern const VideoBackend MEMORY_BACKEND;
extern const VideoBackend TERMINAL_BACKEND;

// Which screen or capture the backends work on; set by video_use_*.
void memory_select(MemoryScreen* screen);
// nullptr: the real terminal.
void terminal_select(TerminalCapture* capture);
