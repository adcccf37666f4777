// The video services: each call goes to the backend selected last.
#include "platform/video.h"

#include "platform/video_backend.h"

namespace {

// Statically set to the terminal, so the services have a backend before any select call. Each
// service reads the pointer at the time of its call.
const VideoBackend* backend = &TERMINAL_BACKEND;

}  // namespace

// Only the pointer changes: the old backend is not released and the new one is not opened, so
// video_open has to follow.
void video_select(const VideoBackend* selected) { backend = selected; }

void video_use_terminal() {
  // The capture double also runs on TERMINAL_BACKEND and differs only in its port. Without this
  // call, output after video_use_capture would still go to the capture.
  terminal_select(nullptr);
  backend = &TERMINAL_BACKEND;
}

int video_open() { return backend->open(); }
const char* video_lines_reason() {
  // The reason belongs to the terminal backend and may be left from an earlier open, so another
  // backend gets "". A capture counts as the terminal here.
  return backend == &TERMINAL_BACKEND ? terminal_lines_reason() : "";
}
int video_get_mode(VideoMode* mode) { return backend->get_mode(mode); }
int video_set_mode(const VideoMode* mode) { return backend->set_mode(mode); }
int video_get_cursor(int* row, int* column) { return backend->get_cursor(row, column); }
int video_set_cursor(int row, int column) { return backend->set_cursor(row, column); }

int video_read_cell(int row, int column, uint8_t* character, uint8_t* attribute) {
  return backend->read_cell(row, column, character, attribute);
}

int video_write_chars(const char* text, int length, int row, int column, uint8_t attribute) {
  return backend->write_chars(text, length, row, column, attribute);
}

int video_write_cells(uint8_t character, uint8_t attribute, int count, int row, int column) {
  return backend->write_cells(character, attribute, count, row, column);
}

int video_scroll_up(uint8_t character, uint8_t attribute) {
  return backend->scroll_up(character, attribute);
}

int video_set_cursor_type(int start, int end, int width, int attribute) {
  return backend->set_cursor_type(start, end, width, attribute);
}

void video_beep(int frequency, int milliseconds) { backend->beep(frequency, milliseconds); }
void video_flush() { backend->flush(); }
void video_release() { backend->release(); }
void video_invalidate() { backend->invalidate(); }
void video_leave(uint8_t character, uint8_t attribute) { backend->leave(character, attribute); }
bool video_stdout_is_console() { return backend->stdout_is_console(); }
void video_write_stdout(const char* text, int length, bool end_line) {
  backend->write_stdout(text, length, end_line);
}

void video_write_stderr_line(const char* text, int length) {
  backend->write_stderr_line(text, length);
}
