#include "screen/console.h"

#include "platform/video.h"

namespace {

constexpr char BEL = 0x07;
constexpr char BS = 0x08;
constexpr char LF = 0x0A;
constexpr char CR = 0x0D;

constexpr int BEEP_FREQUENCY = 3000;  // Hz
constexpr int BEEP_DURATION = 100;    // ms

// Assumed when the mode cannot be queried.
constexpr int DEFAULT_COLUMNS = 80;
constexpr int DEFAULT_ROWS = 25;
constexpr int DEFAULT_CELL_HEIGHT = 16;

int columns = DEFAULT_COLUMNS;
int rows = DEFAULT_ROWS;
uint8_t text_attribute = DEFAULT_ATTRIBUTE;
bool line_mode = false;

// The text attribute is taken from the cell under the cursor, without its
// blink bit, so everything is shown in the colours the console had where
// the installer was started.
uint8_t attribute_under_cursor() {
  int row = 0;
  int column = 0;
  uint8_t character = 0;
  uint8_t attribute = 0;
  if (video_get_cursor(&row, &column) != 0) return DEFAULT_ATTRIBUTE;
  if (video_read_cell(row, column, &character, &attribute) != 0) return DEFAULT_ATTRIBUTE;
  return static_cast<uint8_t>(attribute & 0x7F);
}

// A graphics mode gives way to the text mode of the same size, or to 80x25
// when there is none. When neither can be set the console goes on with the
// size the mode reported.
void leave_graphics_mode(const VideoMode& mode) {
  VideoMode text = mode;
  text.graphics = false;
  if (video_set_mode(&text) != 0) {
    text.columns = DEFAULT_COLUMNS;
    text.rows = DEFAULT_ROWS;
    if (video_set_mode(&text) != 0) return;
  }
  columns = text.columns;
  rows = text.rows;
}

// Writes a run of characters that began at (row, column) and is length
// bytes long, if there is one.
void end_run(const char* run, int length, int row, int column) {
  if (length > 0) video_write_chars(run, length, row, column, text_attribute);
}

}  // namespace

void start_console() {
  line_mode = video_open() == VIDEO_LINES;
  columns = DEFAULT_COLUMNS;
  rows = DEFAULT_ROWS;
  text_attribute = DEFAULT_ATTRIBUTE;
  VideoMode mode;
  if (video_get_mode(&mode) != 0) return;
  columns = mode.columns;
  rows = mode.rows;
  if (mode.graphics) {
    leave_graphics_mode(mode);
  } else {
    text_attribute = attribute_under_cursor();
  }
}

bool console_line_mode() { return line_mode; }

int console_rows() { return rows; }

void move_cursor(int column, int row) {
  if (column < 1 || column > columns || row < 1 || row > rows) return;
  video_set_cursor(row - 1, column - 1);
}

// The cursor is read once and set once; characters between control bytes,
// wraps and scrolls go out as one run, so everything in front of a BEL is
// on the screen when the tone sounds.
void write_text(const char* text) {
  int row = 0;
  int column = 0;
  video_get_cursor(&row, &column);
  const char* run = text;
  int run_length = 0;
  int run_row = row;
  int run_column = column;
  for (const char* p = text; *p != '\0'; p++) {
    char c = *p;
    if (c == BEL || c == BS || c == LF || c == CR) {
      end_run(run, run_length, run_row, run_column);
      run_length = 0;
      if (c == BEL) video_beep(BEEP_FREQUENCY, BEEP_DURATION);
      if (c == BS && column > 0) column--;
      if (c == LF) row++;
      if (c == CR) column = 0;
    } else {
      if (run_length == 0) {
        run = p;
        run_row = row;
        run_column = column;
      }
      run_length++;
      column++;
    }
    if (column >= columns) {
      end_run(run, run_length, run_row, run_column);
      run_length = 0;
      column = 0;
      row++;
    }
    if (row >= rows) {
      end_run(run, run_length, run_row, run_column);
      run_length = 0;
      video_scroll_up(' ', text_attribute);
      row = rows - 1;
    }
  }
  end_run(run, run_length, run_row, run_column);
  video_set_cursor(row, column);
}

void clear_screen() {
  video_write_cells(' ', text_attribute, columns * rows, 0, 0);
  move_cursor(1, 1);
}

// The normal cursor is an underline in the last scan lines of the cell: the
// last line alone in a cell of up to 8 lines, the last two in a taller one.
// When the mode cannot be queried the cell is taken to be 16 lines high.
void set_cursor_shape(int shape) {
  if (shape == CURSOR_HIDDEN) {
    video_set_cursor_type(0, 0, 0, -1);
    return;
  }
  int height = DEFAULT_CELL_HEIGHT;
  VideoMode mode;
  if (video_get_mode(&mode) == 0 && mode.rows > 0 && mode.vres / mode.rows > 0) {
    height = mode.vres / mode.rows;
  }
  int start = height <= 8 ? height - 1 : height - 2;
  video_set_cursor_type(start, height - 1, 0, 1);
}

void leave_console() {
  set_cursor_shape(CURSOR_NORMAL);
  video_leave(' ', text_attribute);
  video_flush();
}
