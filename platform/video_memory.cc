// The in-memory screen: the video services on a MemoryScreen, every call
// recorded, for exact tests of the console layer and the screen operations.
#include "platform/video_memory.h"

#include <cstddef>

#include "platform/video_backend.h"

namespace {

// The selected screen, borrowed and never freed here; null until video_use_memory sets it. The
// services check it first: on null, those returning int give -1, except memory_open, which reports
// VIDEO_LINES. The helpers below do not check, so their callers must.
MemoryScreen* screen = nullptr;

// Logs the call, then runs the test's hook. Services call this before their range checks and
// before they change the screen, so refused calls are logged too, and the hook sees the state from
// before the call.
void record(int kind, int row = 0, int column = 0, int length = 0, int value = 0,
            const char* text = nullptr) {
  MemoryCall call{kind, row, column, length, value, std::string()};
  // The bytes are copied, so the log does not depend on the caller's buffer. A length of zero or
  // less leaves text empty, while the length field keeps the number as given.
  if (text != nullptr && length > 0) call.text.assign(text, static_cast<size_t>(length));
  screen->calls.push_back(call);
  // The hook may change the screen, and the current call already feels it: mode_fails set here
  // makes the same memory_get_mode fail.
  if (screen->after_call) screen->after_call(screen);
}

bool on_screen(int row, int column) {
  return row >= 0 && row < screen->rows && column >= 0 && column < screen->columns;
}

// Row after row: with 80 columns, row 2, column 5 is 165. Nothing is checked here, so the position
// must be on the screen.
size_t cell_index(int row, int column) {
  return static_cast<size_t>(row) * static_cast<size_t>(screen->columns) +
         static_cast<size_t>(column);
}

// Also resizes both vectors, so columns and rows must hold the new size before the call.
void fill_cells(uint8_t character, uint8_t attribute) {
  size_t count = static_cast<size_t>(screen->columns) * static_cast<size_t>(screen->rows);
  screen->chars.assign(count, character);
  screen->attrs.assign(count, attribute);
}

// Moves the cells up one row in place. Going forward is what makes this work, as each source is
// read before it is overwritten. At 80x25, cells 0 to 1919 take 80 to 1999, then 1920 to 1999 get
// the fill. The cursor is left to the caller.
void scroll_cells(uint8_t character, uint8_t attribute) {
  size_t width = static_cast<size_t>(screen->columns);
  size_t last = cell_index(screen->rows - 1, 0);
  for (size_t i = 0; i < last; i++) {
    screen->chars[i] = screen->chars[i + width];
    screen->attrs[i] = screen->attrs[i + width];
  }
  for (size_t i = last; i < last + width; i++) {
    screen->chars[i] = character;
    screen->attrs[i] = attribute;
  }
}

int memory_open() {
  if (screen == nullptr) return VIDEO_LINES;
  return screen->line_mode ? VIDEO_LINES : VIDEO_SCREEN;
}

int memory_get_mode(VideoMode* mode) {
  if (screen == nullptr) return -1;
  record(MEMORY_GET_MODE);
  if (screen->mode_fails) return -1;
  mode->columns = screen->columns;
  mode->rows = screen->rows;
  mode->vres = screen->vres;
  mode->graphics = screen->graphics;
  return 0;
}

// A text mode that the screen offers: the cells are blanked, as a mode
// switch does, and cells become 16 pels high.
int memory_set_mode(const VideoMode* mode) {
  if (screen == nullptr) return -1;
  record(MEMORY_SET_MODE, mode->rows, mode->columns);
  // Only a listed size is accepted; any other returns -1 and leaves the screen as it was.
  for (const MemoryTextMode& text_mode : screen->text_modes) {
    if (text_mode.columns == mode->columns && text_mode.rows == mode->rows) {
      screen->columns = mode->columns;
      screen->rows = mode->rows;
      screen->vres = mode->rows * 16;
      screen->graphics = false;
      fill_cells(' ', 0x07);
      screen->cursor_row = 0;
      screen->cursor_column = 0;
      return 0;
    }
  }
  return -1;
}

int memory_get_cursor(int* row, int* column) {
  if (screen == nullptr) return -1;
  record(MEMORY_GET_CURSOR);
  *row = screen->cursor_row;
  *column = screen->cursor_column;
  return 0;
}

int memory_set_cursor(int row, int column) {
  if (screen == nullptr) return -1;
  record(MEMORY_SET_CURSOR, row, column);
  // A refused position leaves the cursor where it was.
  if (!on_screen(row, column)) return -1;
  screen->cursor_row = row;
  screen->cursor_column = column;
  return 0;
}

int memory_read_cell(int row, int column, uint8_t* character, uint8_t* attribute) {
  if (screen == nullptr) return -1;
  record(MEMORY_READ_CELL, row, column);
  if (!screen->cells_readable || screen->graphics || !on_screen(row, column)) return -1;
  *character = screen->chars[cell_index(row, column)];
  *attribute = screen->attrs[cell_index(row, column)];
  return 0;
}

int memory_write_chars(const char* text, int length, int row, int column, uint8_t attribute) {
  if (screen == nullptr) return -1;
  record(MEMORY_WRITE_CHARS, row, column, length, attribute, text);
  if (!on_screen(row, column)) return -1;
  // One past the last cell. Text runs on from one row into the next but never scrolls: at 80x25,
  // five characters at row 24, column 78 start at index 1998, so two are stored and three dropped,
  // and the result is still 0.
  size_t end = cell_index(screen->rows - 1, screen->columns - 1) + 1;
  size_t at = cell_index(row, column);
  for (int i = 0; i < length && at < end; i++, at++) {
    screen->chars[at] = static_cast<uint8_t>(text[i]);
    screen->attrs[at] = attribute;
  }
  return 0;
}

int memory_write_cells(uint8_t character, uint8_t attribute, int count, int row, int column) {
  if (screen == nullptr) return -1;
  record(MEMORY_WRITE_CELLS, row, column, count, attribute);
  if (!on_screen(row, column)) return -1;
  size_t end = cell_index(screen->rows - 1, screen->columns - 1) + 1;
  size_t at = cell_index(row, column);
  for (int i = 0; i < count && at < end; i++, at++) {
    screen->chars[at] = character;
    screen->attrs[at] = attribute;
  }
  return 0;
}

int memory_scroll_up(uint8_t character, uint8_t attribute) {
  if (screen == nullptr) return -1;
  record(MEMORY_SCROLL_UP, 0, 0, 0, attribute);
  scroll_cells(character, attribute);
  return 0;
}

// The log keeps only the attribute; start, end and width are found in the screen's own fields.
int memory_set_cursor_type(int start, int end, int width, int attribute) {
  if (screen == nullptr) return -1;
  record(MEMORY_SET_CURSOR_TYPE, 0, 0, 0, attribute);
  screen->cursor_start = start;
  screen->cursor_end = end;
  screen->cursor_width = width;
  screen->cursor_attr = attribute;
  return 0;
}

void memory_beep(int frequency, int milliseconds) {
  if (screen == nullptr) return;
  // In the log the duration travels as length and the frequency as value.
  record(MEMORY_BEEP, 0, 0, milliseconds, frequency);
  screen->beeps.push_back(MemoryBeep{frequency, milliseconds});
}

// Nothing is held back here, since the other services change the cells at once; the call is not
// logged either.
void memory_flush() {}

void memory_release() {
  if (screen != nullptr) record(MEMORY_RELEASE);
}

void memory_invalidate() {
  if (screen != nullptr) record(MEMORY_INVALIDATE);
}

void memory_leave(uint8_t character, uint8_t attribute) {
  if (screen == nullptr) return;
  record(MEMORY_LEAVE, 0, 0, 0, attribute);
  // The cursor then goes to the start of the row this scroll has just filled.
  scroll_cells(character, attribute);
  screen->cursor_row = screen->rows - 1;
  screen->cursor_column = 0;
}

bool memory_stdout_is_console() { return screen != nullptr && screen->stdout_is_console; }

// Standard output on the console behaves like a teletype: characters go
// into the cells at the cursor (keeping each cell's attribute), the last
// column wraps, the last row scrolls, and a line end goes to the start of
// the next row.
void memory_write_stdout(const char* text, int length, bool end_line) {
  if (screen == nullptr) return;
  record(MEMORY_WRITE_STDOUT, 0, 0, length, end_line ? 1 : 0, text);
  // The text is collected whether or not it also lands in the cells. The length must not be
  // negative, as the cast would make it huge.
  screen->out.append(text, static_cast<size_t>(length));
  if (end_line) screen->out.push_back('\n');
  if (!screen->stdout_is_console) return;
  // One step more than there are characters: the last stands for the line end, so both share the
  // wrap and scroll checks below. Eighty characters from column 0 of an 80-column screen wrap
  // once, and a line end then moves down again, leaving an empty row.
  for (int i = 0; i <= length; i++) {
    if (i == length) {
      if (!end_line) break;
      screen->cursor_column = 0;
      screen->cursor_row++;
    } else {
      screen->chars[cell_index(screen->cursor_row, screen->cursor_column)] =
          static_cast<uint8_t>(text[i]);
      screen->cursor_column++;
    }
    if (screen->cursor_column >= screen->columns) {
      screen->cursor_column = 0;
      screen->cursor_row++;
    }
    if (screen->cursor_row >= screen->rows) {
      scroll_cells(' ', 0x07);
      screen->cursor_row = screen->rows - 1;
    }
  }
}

void memory_write_stderr_line(const char* text, int length) {
  if (screen == nullptr) return;
  record(MEMORY_WRITE_STDERR, 0, 0, length, 0, text);
  screen->err.append(text, static_cast<size_t>(length));
  screen->err.push_back('\n');
}

// The entries are matched by position, so their order must follow the members of VideoBackend.
const VideoBackend MEMORY_BACKEND = {
    memory_open,         memory_get_mode,          memory_set_mode,    memory_get_cursor,
    memory_set_cursor,   memory_read_cell,         memory_write_chars, memory_write_cells,
    memory_scroll_up,    memory_set_cursor_type,   memory_beep,        memory_flush,
    memory_release,      memory_invalidate,        memory_leave,       memory_stdout_is_console,
    memory_write_stdout, memory_write_stderr_line,
};

}  // namespace

void video_use_memory(MemoryScreen* selected) {
  screen = selected;
  video_select(&MEMORY_BACKEND);
}

// Replaces the whole value first, so the log, the output, the beeps and the hook of an earlier use
// are gone. Set after_call and other changes afterwards.
void memory_screen_init(MemoryScreen* m, int columns, int rows) {
  *m = MemoryScreen();
  m->columns = columns;
  m->rows = rows;
  m->vres = rows * 16;
  m->graphics = false;
  m->mode_fails = false;
  m->cells_readable = true;
  m->text_modes = {MemoryTextMode{columns, rows}, MemoryTextMode{80, 25}};
  m->line_mode = false;
  m->stdout_is_console = false;
  size_t count = static_cast<size_t>(columns) * static_cast<size_t>(rows);
  m->chars.assign(count, ' ');
  m->attrs.assign(count, 0x07);
  m->cursor_row = 0;
  m->cursor_column = 0;
  m->cursor_start = 14;
  m->cursor_end = 15;
  m->cursor_width = 0;
  m->cursor_attr = 1;
}

// A row off the screen gives an empty string.
std::string memory_screen_row(const MemoryScreen* m, int row) {
  if (row < 0 || row >= m->rows) return std::string();
  size_t at = static_cast<size_t>(row) * static_cast<size_t>(m->columns);
  return std::string(reinterpret_cast<const char*>(m->chars.data()) + at,
                     static_cast<size_t>(m->columns));
}

// Unlike memory_screen_row this checks nothing: a column equal to columns reads the next row's
// first cell.
uint8_t memory_screen_char(const MemoryScreen* m, int row, int column) {
  return m->chars[static_cast<size_t>(row) * static_cast<size_t>(m->columns) +
                  static_cast<size_t>(column)];
}

uint8_t memory_screen_attr(const MemoryScreen* m, int row, int column) {
  return m->attrs[static_cast<size_t>(row) * static_cast<size_t>(m->columns) +
                  static_cast<size_t>(column)];
}
