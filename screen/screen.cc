// The installation screen: 80 columns by 25 rows, drawn once by show_screen
// and afterwards changed in four places only: the status line (row 25), the
// progress bar (row 14), the command area (rows 17 to 23) and, at the end,
// the completion message.
//
// When the console cannot show a full screen, the same operations write
// plain lines instead: each status text on a line of its own on standard
// error, a progress line at most once every ten percentage points and one
// of 100 % when the walk has ended, nothing for the command area (a
// command's output goes straight to the installer's own handles) and the
// completion message on standard output. Every such line also goes to
// the line sink (a run's log), whatever the mode.
#include "screen/screen.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/cp437.h"
#include "platform/video.h"
#include "screen/console.h"

namespace {

constexpr char TAGLINE[] = "Bulletin board system for 32-bit OS/2";
constexpr char NOTICE[] = "Installs into the current directory; your data files are kept.";
constexpr char TITLE[] = "SOFTWARE INSTALLATION";
// "<" and the bytes 0xC4 0xD9: a picture of the Enter key.
constexpr char COMPLETION_MESSAGE[] = "Installation complete. Type QUOR <\xC4\xD9 to start.";

static_assert(sizeof(TAGLINE) - 1 == 37, "the header line ends in column 68");
static_assert(sizeof(NOTICE) - 1 == 62, "the notice line ends in column 70");
static_assert(sizeof(COMPLETION_MESSAGE) - 1 == 46, "the message fills columns 1 to 46");

constexpr char HORIZONTAL = '\xC4';    // ─
constexpr char TOP_LEFT = '\xDA';      // ┌
constexpr char TOP_RIGHT = '\xBF';     // ┐
constexpr char BOTTOM_LEFT = '\xC0';   // └
constexpr char BOTTOM_RIGHT = '\xD9';  // ┘
constexpr char VERTICAL = '\xB3';      // │
constexpr char TRACK = '\xB1';         // ▒
constexpr char BAR = '\xDB';           // █

constexpr int SCREEN_COLUMNS = 80;
constexpr int BOX_ROWS = 5;
constexpr int TRACK_CELLS = 76;
// The command area: rows 17 to 23, below the box.
constexpr int COMMAND_AREA_FIRST_ROW = 17;
constexpr int COMMAND_AREA_ROWS = 7;

// The visible bar ends at a NUL put at index 0 to 77; a full bar of 77
// cells also covers the blank column 79 in front of the box's right edge.
constexpr int PROGRESS_BUFFER_SIZE = 80;
constexpr int FULL_BAR = PROGRESS_CELLS;
char progress_buffer[PROGRESS_BUFFER_SIZE];

// Status texts are formed in buffers of 80 bytes, so at most 79 characters.
constexpr int STATUS_BUFFER_SIZE = 80;

// Whether the full screen is up: from show_screen to show_completion or
// leave_screen.
bool screen_drawn = false;
// --quiet: no screen and no progress; the completion message alone.
bool quiet = false;
// The row of the status line: 25, or 24 on a console of 24 rows, which
// has no lower rule.
int status_row = 25;
constexpr int FULL_ROWS = 25;
// The installation directory is shown centred on row 10, in at most this
// many columns.
constexpr int DESTINATION_ROW = 10;
constexpr int DESTINATION_COLUMNS = 76;
// Line mode: the last progress line written, in tens of percent.
int progress_tenths = 0;
// The package's own texts, when it gives them.
ScreenTexts texts;
constexpr size_t TITLE_COLUMNS = 70;
constexpr size_t NOTICE_COLUMNS = 72;
constexpr size_t START_COLUMNS = 37;

// position * scale / length, truncated, for 0 <= position <= length, in 64
// bits: the same as the 32-bit product for every position up to 27,889,398
// and exact far beyond. Only when the product itself would not fit (past
// 2^64 / scale, hundreds of petabytes) is it formed by long multiplication,
// adding position to a remainder kept below length scale times. A position
// past the length counts as the length, so the result never exceeds scale.
uint64_t scaled(uint64_t position, uint64_t length, uint64_t scale) {
  if (length == 0) return 0;
  if (position >= length) return scale;
  if (position <= UINT64_MAX / scale) return position * scale / length;
  uint64_t quotient = 0;
  uint64_t remainder = 0;  // always below length
  for (uint64_t i = 0; i < scale; i++) {
    if (remainder >= length - position) {
      remainder -= length - position;
      quotient++;
    } else {
      remainder += position;
    }
  }
  return quotient;
}

void fill(char* at, char c, int count) { std::memset(at, c, static_cast<size_t>(count)); }

void put(char* at, const char* text) { std::memcpy(at, text, std::strlen(text)); }

// The five rows of the box, 80 characters each: top edge, scale, two
// interior rows and bottom edge.
void make_box(char* box) {
  char* row = box;
  row[0] = TOP_LEFT;
  fill(row + 1, HORIZONTAL, SCREEN_COLUMNS - 2);
  row[SCREEN_COLUMNS - 1] = TOP_RIGHT;
  for (int i = 1; i <= 3; i++) {
    row = box + i * SCREEN_COLUMNS;
    row[0] = VERTICAL;
    fill(row + 1, ' ', SCREEN_COLUMNS - 2);
    row[SCREEN_COLUMNS - 1] = VERTICAL;
  }
  row = box + SCREEN_COLUMNS;
  put(row + 2, "0%");     // columns 3-4
  put(row + 38, "50%");   // columns 39-41
  put(row + 74, "100%");  // columns 75-78
  row = box + 4 * SCREEN_COLUMNS;
  row[0] = BOTTOM_LEFT;
  fill(row + 1, HORIZONTAL, SCREEN_COLUMNS - 2);
  row[SCREEN_COLUMNS - 1] = BOTTOM_RIGHT;
  box[BOX_ROWS * SCREEN_COLUMNS] = '\0';
}

void write_rule() {
  char rule[SCREEN_COLUMNS + 1];
  fill(rule, HORIZONTAL, SCREEN_COLUMNS);
  rule[SCREEN_COLUMNS] = '\0';
  write_text(rule);
}

// Plain lines: the screen is not drawn, or --quiet asked for nothing.
bool lines_only() { return quiet || console_line_mode(); }

// Where the lines go as well (screen_set_line_sink).
void (*line_sink)(const char* line) = nullptr;

// A line of line mode: to the sink in every mode, and on standard error
// in line mode without --quiet: the text on a line of its own, trailing
// blanks dropped. A control byte in the text shows as its glyph, so the
// text stays on its one line.
void write_line(const char* text) {
  int length = static_cast<int>(std::strlen(text));
  while (length > 0 && text[length - 1] == ' ') length--;
  if (line_sink) line_sink(std::string(text, static_cast<size_t>(length)).c_str());
  if (lines_only() && !quiet) video_write_stderr_line(text, length);
}

// --verbose: a line for every file too.
bool verbose = false;

}  // namespace

void screen_set_quiet(bool on) { quiet = on; }

void screen_set_verbose(bool on) { verbose = on; }

void screen_set_line_sink(void (*sink)(const char* line)) { line_sink = sink; }

void screen_set_texts(const ScreenTexts* t) {
  texts = *t;
  // Cut to their rows, whatever a package holds: the screen never wraps.
  if (texts.title.size() > TITLE_COLUMNS) texts.title.resize(TITLE_COLUMNS);
  if (texts.notice.size() > NOTICE_COLUMNS) texts.notice.resize(NOTICE_COLUMNS);
  if (texts.start.size() > START_COLUMNS) texts.start.resize(START_COLUMNS);
  // A control byte would move the cursor: it shows as a blank.
  for (std::string* s : {&texts.title, &texts.notice, &texts.start})
    for (char& c : *s)
      if ((unsigned char)c < 0x20) c = ' ';
}

void init_console() {
  start_console();
  screen_drawn = false;
  texts = ScreenTexts{};
  verbose = false;
  progress_tenths = 0;
  status_row = console_rows() >= FULL_ROWS ? FULL_ROWS : console_rows();
}

void show_screen() {
  progress_tenths = 0;
  if (quiet) return;
  if (console_line_mode()) {
    // A terminal too small for the screen: the next line says so.
    const char* reason = video_lines_reason();
    if (reason[0]) write_line(reason);
    return;
  }
  set_cursor_shape(CURSOR_HIDDEN);
  clear_screen();

  char line[SCREEN_COLUMNS + 3];
  if (texts.given) {
    // Placed row by row: a text that reaches column 80 moves the cursor on
    // by itself.
    std::snprintf(line, sizeof line, "          %s", texts.title.c_str());
    write_text(line);
    move_cursor(1, 2);
    std::snprintf(line, sizeof line, "        %s", texts.notice.c_str());
    write_text(line);
    move_cursor(1, 3);
  } else {
    std::snprintf(line, sizeof line, "          %s - %s\r\n", product_and_version().c_str(),
                  TAGLINE);
    write_text(line);
    std::snprintf(line, sizeof line, "        %s\r\n", NOTICE);
    write_text(line);
  }
  write_rule();  // row 3; the wrap brings the cursor to (1, 4)

  if (status_row == FULL_ROWS) {
    move_cursor(1, 24);
    write_rule();  // row 24; the wrap brings the cursor to (1, 25), no scroll
  }

  move_cursor(30, 9);
  write_text(TITLE);

  // Rows 12 to 16 in one text: each row wraps to the next.
  char box[BOX_ROWS * SCREEN_COLUMNS + 1];
  make_box(box);
  move_cursor(1, 12);
  write_text(box);

  char track[TRACK_CELLS + 1];
  fill(track, TRACK, TRACK_CELLS);
  track[TRACK_CELLS] = '\0';
  move_cursor(3, 14);
  write_text(track);

  video_flush();
  screen_drawn = true;
}

// The line mode's first line, and on the screen the directory alone.
static void show_directory(const std::string& line, const char* directory) {
  write_line(line.c_str());
  if (lines_only()) return;
  // Cut at its left end: the last components tell most.
  std::string shown = directory;
  if (shown.size() > DESTINATION_COLUMNS)
    shown = "..." + shown.substr(shown.size() - (DESTINATION_COLUMNS - 3));
  move_cursor(1 + (SCREEN_COLUMNS - static_cast<int>(shown.size())) / 2, DESTINATION_ROW);
  write_text(shown.c_str());
  video_flush();
}

// The package's own name and version and a blank, when it gives them.
static std::string product_text() {
  return texts.given && !texts.product.empty() ? texts.product + " " : "";
}

void show_destination(const char* directory, bool update) {
  show_directory("installing " + product_text() + "into " + directory +
                     (update ? " (update)" : " (new installation)"),
                 directory);
}

void show_uninstall_destination(const char* directory) {
  show_directory("uninstalling " + product_text() + "from " + directory, directory);
}

void show_rollback_destination(const char* directory) {
  show_directory("rolling back " + product_text() + "in " + directory, directory);
}

// A status text names a file or a command, whose bytes are UTF-8 where the
// locale is: shown as the characters they are, as far as code page 437 has
// them ("?" for one it has not), so that "\xc3\xa9" shows as an accented
// e, not as two box-drawing glyphs. Every other byte shows its glyph.
static std::string status_text(const char* text) {
  return locale_is_utf8() ? cp437_from_utf8(text) : std::string(text);
}

void show_step(const char* text) {
  if (verbose) write_line(status_text(text).c_str());
}

void show_line(const char* text) { write_line(status_text(text).c_str()); }

// The status line on the screen; in line mode a line when lined is set.
static void put_status(const char* raw, bool lined) {
  std::string shown = status_text(raw);
  const char* text = shown.c_str();
  if (lined) write_line(text);
  if (lines_only()) return;
  char field[STATUS_BUFFER_SIZE];
  std::snprintf(field, sizeof field, "%-78.78s", text);
  move_cursor(1, status_row);
  write_text(field);
  video_flush();
}

void show_status(const char* text) { put_status(text, true); }

void show_file_status(const char* text) { put_status(text, verbose); }

void show_progress(uint64_t position, uint64_t length) {
  int tenths = static_cast<int>(scaled(position, length, 10));
  if (tenths > progress_tenths) {
    progress_tenths = tenths;
    char line[32];
    std::snprintf(line, sizeof line, "progress: %d%%", tenths * 10);
    write_line(line);
  }
  if (lines_only()) return;
  fill(progress_buffer, BAR, FULL_BAR);
  int cells = static_cast<int>(scaled(position, length, FULL_BAR));
  progress_buffer[cells] = '\0';
  move_cursor(3, 14);
  if (cells > 0) write_text(progress_buffer);
  video_flush();
}

void lend_terminal() {
  fflush(nullptr);
  video_release();
}

void take_terminal_back() { video_invalidate(); }

namespace {

// The command area while a command runs: its rows as shown, in code page
// 437, and where the next character goes.
struct CommandArea {
  std::string rows[COMMAND_AREA_ROWS];
  int row = 0;
  int column = 0;
  int escape = 0;       // within an escape sequence: 1 after ESC, 2 within CSI
  std::string partial;  // the first bytes of a UTF-8 character cut off by a read
};
CommandArea area;

void draw_command_area() {
  for (int i = 0; i < COMMAND_AREA_ROWS; i++) {
    std::string cells = area.rows[i];
    cells.resize(SCREEN_COLUMNS, ' ');
    // A glyph of a control byte's code would move the cursor.
    for (char& c : cells)
      if (c == '\a' || c == '\b' || c == '\n' || c == '\r' || c == 0) c = ' ';
    move_cursor(1, COMMAND_AREA_FIRST_ROW + i);
    write_text(cells.c_str());
  }
  move_cursor(1 + area.column, COMMAND_AREA_FIRST_ROW + area.row);
  video_flush();
}

// The next row of the area, the rows moving up under the last one.
void area_new_row() {
  area.column = 0;
  if (area.row + 1 < COMMAND_AREA_ROWS) {
    area.row++;
  } else {
    for (int i = 0; i + 1 < COMMAND_AREA_ROWS; i++) area.rows[i] = std::move(area.rows[i + 1]);
  }
  area.rows[area.row].clear();
}

void area_put(char cell) {
  if (area.column >= SCREEN_COLUMNS) area_new_row();
  std::string& row = area.rows[area.row];
  if (static_cast<int>(row.size()) <= area.column) row.resize(area.column + 1, ' ');
  row[area.column++] = cell;
}

// Whether c ends or continues an escape sequence, which shows nothing.
bool area_escape(unsigned char c) {
  if (area.escape == 1) {
    area.escape = c == '[' ? 2 : 0;
    return true;
  }
  if (area.escape == 2) {
    if (c >= 0x40 && c <= 0x7E) area.escape = 0;
    return true;
  }
  if (c == 0x1B) area.escape = 1;
  return c == 0x1B;
}

void area_control(unsigned char c) {
  if (c == '\n') area_new_row();
  if (c == '\r') area.column = 0;
  if (c == '\b' && area.column > 0) area.column--;
  if (c == '\t') {
    do area_put(' ');
    while (area.column % 8 != 0 && area.column < SCREEN_COLUMNS);
  }
}

// The printable characters of text, as the screen shows them.
void area_text(const std::string& text) {
  std::string cells = locale_is_utf8() ? cp437_from_utf8(text.c_str()) : text;
  for (char cell : cells) area_put(cell);
}

void area_take(const char* bytes, size_t length) {
  std::string text = area.partial;
  area.partial.clear();
  for (size_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (area_escape(c)) continue;
    if (c >= 0x20 && c != 0x7F) {
      text.push_back(static_cast<char>(c));
      continue;
    }
    area_text(text);
    text.clear();
    area_control(c);
  }
  // A UTF-8 character that the next read completes waits for it.
  size_t cut = text.size();
  if (locale_is_utf8()) {
    size_t lead = cut;
    while (lead > 0 && cut - lead < 3 && (text[lead - 1] & 0xC0) == 0x80) lead--;
    if (lead > 0) {
      unsigned char first = static_cast<unsigned char>(text[lead - 1]);
      size_t wanted = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
      if (cut - (lead - 1) < wanted) cut = lead - 1;
    }
  }
  area.partial = text.substr(cut);
  text.resize(cut);
  area_text(text);
}

void blank_command_area() {
  char blanks[SCREEN_COLUMNS + 1];
  fill(blanks, ' ', SCREEN_COLUMNS);
  blanks[SCREEN_COLUMNS] = '\0';
  move_cursor(1, COMMAND_AREA_FIRST_ROW);
  // Each row of blanks wraps to the next: rows 17 to 23, ending at (1, 24)
  // without a scroll.
  for (int i = 0; i < COMMAND_AREA_ROWS; i++) write_text(blanks);
}

}  // namespace

bool command_area_shown() { return screen_drawn && !lines_only(); }

void begin_command_area() {
  if (!command_area_shown()) return;
  area = CommandArea{};
  blank_command_area();
  // The cursor stands where the command's output goes, and where what is
  // typed for it is echoed.
  move_cursor(1, COMMAND_AREA_FIRST_ROW);
  set_cursor_shape(CURSOR_NORMAL);
  // The command may read the terminal and write to it itself: it must find
  // everything drawn, the cursor in place and the user's mode.
  video_release();
}

void command_area_write(const char* bytes, size_t length) {
  if (!command_area_shown()) return;
  area_take(bytes, length);
  draw_command_area();
}

void end_command_area() {
  if (!command_area_shown()) return;
  video_invalidate();
  blank_command_area();
  set_cursor_shape(CURSOR_HIDDEN);
  video_flush();
}

void show_completion(unsigned failed) {
  char message[STATUS_BUFFER_SIZE];
  if (failed == 0 && texts.given && texts.has_start) {
    std::snprintf(message, sizeof message, "Installation complete. Type %s <\xC4\xD9 to start.",
                  texts.start.c_str());
  } else if (failed == 0 && texts.given) {
    std::snprintf(message, sizeof message, "Installation complete.");
  } else if (failed == 0) {
    std::snprintf(message, sizeof message, "%s", COMPLETION_MESSAGE);
  } else {
    std::snprintf(message, sizeof message, "Installation incomplete: %u item%s failed.", failed,
                  failed == 1 ? "" : "s");
  }
  show_end_message(message);
}

void show_uninstall_completion(unsigned failed) {
  char message[STATUS_BUFFER_SIZE];
  if (failed == 0)
    std::snprintf(message, sizeof message, "Uninstallation complete.");
  else
    std::snprintf(message, sizeof message, "Uninstallation incomplete: %u item%s failed.", failed,
                  failed == 1 ? "" : "s");
  show_end_message(message);
}

void show_end_message(const char* message) {
  int length = static_cast<int>(std::strlen(message));
  // The walk has come to the end of the file, the trailer that no
  // progress redraw follows included.
  if (progress_tenths < 10) {
    progress_tenths = 10;
    write_line("progress: 100%");
  }
  if (line_sink) line_sink(message);
  if (lines_only()) {
    video_write_stdout(message, length, true);
    return;
  }
  clear_screen();
  move_cursor(1, 12);
  // On the console itself the message continues at the cursor; anywhere
  // else (a log file, a pipe) it is a line of its own.
  video_write_stdout(message, length, !video_stdout_is_console());
  move_cursor(1, 24);
  set_cursor_shape(CURSOR_NORMAL);
  video_flush();
  screen_drawn = false;
}

void leave_screen() {
  if (!screen_drawn) return;
  screen_drawn = false;
  leave_console();
}
