// The terminal backend: the video services on the controlling terminal.
//
// The console is the top-left 80 columns by 25 rows of the terminal that
// /dev/tty names, whatever its real size beyond that; on a terminal of
// exactly 24 rows, the most common default size, it is 80 by 24. Standard output is
// left to the completion message, so `installer > log` still draws the
// screen and the message lands in the log.
//
// Only sequences that every common emulator has are sent: cursor position
// (CSI row;col H), erase display (CSI 2 J), cursor shown and hidden
// (CSI ? 25 h/l), the reset of the cursor shape to the terminal's own
// default (CSI 0 SP q) when the cursor is shown again, the reset of the
// attributes (CSI 0 m) and a line feed on the terminal's last row to
// scroll. No colours are set: the text attribute is 0x07 here, drawn in
// the terminal's default colours, and after a command, which may have set
// colours of its own, the attributes are reset first. No alternate screen
// either, so the completion message stays visible after the process ends.
//
// Keys: the screen takes no input, so while it is up the terminal neither
// echoes what is typed nor collects it into lines (the keys that send
// signals still work), and what was typed is thrown away when the screen
// gives up the terminal: it was meant for nothing, and the shell is not to
// run it. The user's own mode is back while a command runs, while the
// process is stopped and once it ends, whichever way it ends.
//
// Ctrl-Z: before the process stops, the terminal gets the user's mode and
// a visible cursor on a blank line below the screen, where the shell says
// what it did; when the process goes on, the mode is set again and the
// next screen operation draws the whole console afresh, from the copy of
// what the installer put there.
//
// Cost: the backend keeps a copy of the cells it has drawn and sends only
// the cells that differ, gathered into one buffer that goes out in one
// write at the end of each screen operation (video_flush). A redraw that
// changes nothing therefore sends nothing. The emulator's own wrap at the
// last column is never relied on: many emulators hold a "pending wrap"
// there, so every run starts with an explicit cursor position unless the
// terminal's cursor is known to stand there already.
//
// Scrolling: on a terminal of exactly 25 rows, a line feed on row 25 scrolls
// just the console. A taller terminal scrolls only at its own last row, so
// the line feed is sent there: the whole terminal moves up one row, the
// console with it, and row 25 of the console, which then holds what was on
// row 26, is blanked from the copy. This keeps cells that a command wrote
// moving along with everything else, which a redraw from the copy could
// not do (the copy does not know what a command wrote).
//
// When no full screen can be drawn (no terminal, fewer than 80 columns or
// 24 rows, TERM unset or "dumb"), the backend has no cells at all and only
// standard output and standard error work; the screen operations then
// write plain lines.
//
// Everything that reaches the terminal or the standard streams goes through
// a TerminalPort (video_backend.h): here the controlling terminal, in tests
// a made-up terminal that keeps the bytes. The terminal's mode, the stop
// and the restore at exit belong to the controlling terminal alone.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/cp437.h"
#include "platform/video.h"
#include "platform/video_backend.h"

namespace {

constexpr int CONSOLE_COLUMNS = 80;
// The console's rows: 25, or 24 on a terminal of exactly 24 rows (the
// screen then leaves out its lower rule). console_rows is set by each open.
constexpr int CONSOLE_ROWS = 25;
constexpr int CONSOLE_ROWS_MIN = 24;
int console_rows = CONSOLE_ROWS;
// 16-pel cells, the usual VGA text cell, so that the console layer computes
// the usual underline for its normal cursor.
constexpr int CELL_HEIGHT = 16;
// A cell value that no character and attribute make: what the terminal
// shows there is not known.
constexpr uint32_t CELL_UNKNOWN = 0x10000;
constexpr int UNKNOWN = -1;
// Unchanged cells between two changed ones are sent again when they are
// fewer than this: cheaper than a cursor position sequence.
constexpr int SMALL_GAP = 6;
// The console layer's text attribute here: the terminal's cells cannot be
// read, so it takes the default.
constexpr uint8_t TEXT_ATTRIBUTE = 0x07;

constexpr char HIDE_CURSOR[] = "\x1b[?25l";
// Shown again, in the terminal's default shape.
constexpr char SHOW_CURSOR[] = "\x1b[?25h\x1b[0 q";
constexpr char CLEAR_DISPLAY[] = "\x1b[H\x1b[2J";
constexpr char RESET_ATTRIBUTES[] = "\x1b[0m";

int tty = -1;  // the controlling terminal, when the port is TTY_PORT
bool full_screen = false;
// Why the last open found no full screen on a terminal that is there, or
// "" (no terminal at all, TERM unset or "dumb", or a full screen).
char lines_reason[120] = "";
bool utf8 = false;
bool stdout_console = false;

// What the terminal shows, as far as is known, for sending only what
// changes; and what the installer has put into each cell, which a command
// does not make unknown, for drawing the console again after a stop.
uint32_t shown[CONSOLE_ROWS][CONSOLE_COLUMNS];
uint32_t painted[CONSOLE_ROWS][CONSOLE_COLUMNS];
int cursor_row = 0;  // the console's cursor
int cursor_column = 0;
int sent_row = UNKNOWN;  // where the terminal's cursor stands
int sent_column = UNKNOWN;
int want_visible = UNKNOWN;  // 1 shown, 0 hidden, UNKNOWN never set
int sent_visible = UNKNOWN;
std::string pending;  // bytes for the next write to the terminal

// For the restore at exit or on a fatal signal: written with one write(2),
// which a signal handler may call.
volatile sig_atomic_t cursor_hidden = 0;
int restore_fd = -1;
char restore_sequence[64];
int restore_length = 0;
int restore_show_length = 0;  // the part that resets the attributes and shows the cursor
bool restore_armed = false;

// The terminal's modes: the user's, read at the start, and the screen's.
// Signal handlers look at the flags.
struct termios user_mode;
struct termios screen_mode;
volatile sig_atomic_t have_mode = 0;    // user_mode was read
volatile sig_atomic_t mode_wanted = 0;  // the screen's mode belongs on the terminal now
volatile sig_atomic_t mode_set = 0;     // the screen's mode is on the terminal
volatile sig_atomic_t continued = 0;    // the process went on after a stop

// What the console looks like, as bytes that draw it whole on an erased
// terminal: written by the SIGCONT handler itself, so that after fg the
// screen is back at once, also while a member is copied or a command runs
// and no screen operation comes for a while. Two buffers: the handler
// reads the one the last render finished, never the one being written.
constexpr size_t SNAPSHOT_SIZE = 16384;  // 80 x 25 cells of up to 3 bytes, and positions
char snapshot[2][SNAPSHOT_SIZE];
size_t snapshot_length[2] = {0, 0};
volatile sig_atomic_t snapshot_ready = -1;  // the buffer to write, or -1 for none
bool painted_changed = false;
struct timespec snapshot_taken = {0, 0};
// A snapshot is taken at most this often while the screen changes; before
// a command always.
constexpr long SNAPSHOT_INTERVAL_NS = 50L * 1000 * 1000;

// ---- The controlling terminal ----

void write_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
}

bool tty_open(TerminalInfo* info) {
  info->utf8 = locale_is_utf8();
  // Read and write: the terminal's mode is set through it too.
  tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return false;
  struct winsize size;
  if (ioctl(tty, TIOCGWINSZ, &size) == 0) {
    info->columns = size.ws_col;
    info->rows = size.ws_row;
  }
  info->term = std::getenv("TERM");
  // Standard output is the console when it is this process's controlling
  // terminal, the one that /dev/tty names.
  info->stdout_is_console = tcgetsid(STDOUT_FILENO) != -1;
  return true;
}

int tty_rows() {
  struct winsize size;
  if (ioctl(tty, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
  return console_rows;
}

// Set by tty_write while its write is under way, and by the stop handler
// for a stop that came meanwhile.
volatile sig_atomic_t writing = 0;
volatile sig_atomic_t stop_held = 0;

void tty_write(int where, const char* bytes, size_t length) {
  if (where != TO_TERMINAL) {
    write_all(where == TO_STDOUT ? STDOUT_FILENO : STDERR_FILENO, bytes, length);
    return;
  }
  // A stop in the middle of the write would put the bytes sent on the
  // way to the stop into the middle of a sequence: one that comes during
  // the write is held until it is done. A flag rather than the signal
  // mask, so that a write costs no system call beside itself.
  writing = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  write_all(tty, bytes, length);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  writing = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (stop_held) {
    stop_held = 0;
    raise(SIGTSTP);
  }
}

const TerminalPort TTY_PORT = {tty_open, tty_rows, tty_write};
const TerminalPort* port = &TTY_PORT;

// ---- Writing ----

void send_pending() {
  if (pending.empty()) return;
  port->write(TO_TERMINAL, pending.data(), pending.size());
  pending.clear();
}

void append_position(int row, int column) {
  char sequence[32];
  std::snprintf(sequence, sizeof sequence, "\x1b[%d;%dH", row + 1, column + 1);
  pending += sequence;
}

// ---- The terminal's mode ----
//
// Everything here may run in a signal handler: the terminal calls and
// write(2) alone, nothing that could take a lock.

// A terminal call from a process in the background stops it (SIGTTOU),
// and the process loses the foreground without warning when its parent
// (a script it was started from) is stopped and the shell takes the
// terminal back. With the signal blocked the calls go through instead, and
// the caller asks first whether the terminal is still this process's.
bool hold_foreground(sigset_t* old) {
  sigset_t ttou;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &ttou, old);
  return tcgetpgrp(restore_fd) == getpgrp();
}

void release_foreground(const sigset_t* old) { sigprocmask(SIG_SETMASK, old, nullptr); }

// The user's mode back, and what was typed at the screen thrown away. A
// shell that has the terminal already has set its own mode.
void give_back_mode() {
  if (!mode_set || restore_fd < 0) return;
  mode_set = 0;
  sigset_t old;
  if (hold_foreground(&old)) {
    tcflush(restore_fd, TCIFLUSH);
    tcsetattr(restore_fd, TCSANOW, &user_mode);
  }
  release_foreground(&old);
}

// Puts on the terminal the mode that mode_wanted asks for. In the
// background the screen's mode waits for the SIGCONT that comes with the
// foreground.
void sync_mode() {
  if (!have_mode || restore_fd < 0) return;
  if (!mode_wanted) {
    give_back_mode();
    return;
  }
  if (mode_set) return;
  sigset_t old;
  if (hold_foreground(&old) && tcsetattr(restore_fd, TCSANOW, &screen_mode) == 0) mode_set = 1;
  release_foreground(&old);
}

// The screen's mode: no echo and no line editing. Nothing is read, so one
// key at a time is as good as any.
void take_mode() {
  if (tcgetattr(tty, &user_mode) != 0) return;
  screen_mode = user_mode;
  screen_mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
  screen_mode.c_cc[VMIN] = 1;
  screen_mode.c_cc[VTIME] = 0;
  have_mode = 1;
  mode_wanted = 1;
  sync_mode();
}

// ---- Leaving the terminal sane ----

// Where the shell has the terminal back, the cursor is shown but not
// moved: the shell's prompt is already there.
void write_restore_sequence() {
  if (cursor_hidden && restore_fd >= 0) {
    sigset_t old;
    int length = hold_foreground(&old) ? restore_length : restore_show_length;
    ssize_t ignored = write(restore_fd, restore_sequence, static_cast<size_t>(length));
    (void)ignored;
    release_foreground(&old);
  }
  cursor_hidden = 0;
}

void restore_now() {
  mode_wanted = 0;
  give_back_mode();
  write_restore_sequence();
}

void restore_at_exit() { restore_now(); }

void restore_on_signal(int signal_number) {
  restore_now();
  // The handler was installed with SA_RESETHAND: the signal now ends the
  // process as it would have without us.
  raise(signal_number);
}

// Ctrl-Z: the terminal as the user had it, then the stop itself, which is
// the default action's. The process goes on here after SIGCONT.
void stop_on_signal(int signal_number) {
  if (writing) {
    stop_held = 1;  // tty_write stops once its write is done
    return;
  }
  int saved_errno = errno;
  give_back_mode();
  write_restore_sequence();
  struct sigaction ours;
  struct sigaction stop;
  std::memset(&stop, 0, sizeof stop);
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(signal_number, &stop, &ours);
  sigset_t unblock;
  sigset_t old;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal_number);
  sigprocmask(SIG_UNBLOCK, &unblock, &old);
  raise(signal_number);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  sigaction(signal_number, &ours, nullptr);
  errno = saved_errno;
}

// The mode again at once, so that keys typed from now on are not echoed;
// the console is drawn again at the next screen operation.
void continue_on_signal(int) {
  int saved_errno = errno;
  continued = 1;
  sync_mode();
  // The last snapshot drawn now, unless a write to the terminal is under
  // way (a SIGCONT without a stop): the next screen operation draws it
  // then, as it does in any case.
  int ready = snapshot_ready;
  if (ready >= 0 && !writing && restore_fd >= 0) {
    sigset_t old;
    if (hold_foreground(&old)) {
      ssize_t ignored = write(restore_fd, snapshot[ready], snapshot_length[ready]);
      (void)ignored;
    }
    release_foreground(&old);
  }
  errno = saved_errno;
}

void handle_if_default(int signal_number, void (*handler)(int), int flags) {
  struct sigaction current;
  if (sigaction(signal_number, nullptr, &current) != 0) return;
  if (current.sa_handler != SIG_DFL) return;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

// A process that ends or stops in the middle of the run (a fatal error
// that calls exit, a signal, Ctrl-Z) would otherwise leave the terminal
// without a cursor, echo or line editing. Only signals still at their
// default action get these handlers: ignored ones end nothing, and a
// program that handles them itself leaves the screen itself. The installer
// installs its interrupt handlers (interrupts_install) before the screen
// opens, so there SIGINT, SIGTERM and SIGHUP stop the run at a safe point
// and only SIGQUIT, SIGTSTP and SIGCONT come here.
void arm_restore(int rows) {
  restore_fd = tty;
  restore_show_length = std::snprintf(restore_sequence, sizeof restore_sequence, "%s%s",
                                      RESET_ATTRIBUTES, SHOW_CURSOR);
  restore_length = std::snprintf(restore_sequence, sizeof restore_sequence,
                                 "%s%s\x1b[%d;1H\n", RESET_ATTRIBUTES, SHOW_CURSOR, rows);
  if (restore_armed) return;
  restore_armed = true;
  std::atexit(restore_at_exit);
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  for (int signal_number : signals) {
    handle_if_default(signal_number, restore_on_signal, SA_RESETHAND);
  }
  // A stop must not make the run's reads, writes and waits fail.
  handle_if_default(SIGTSTP, stop_on_signal, SA_RESTART);
  handle_if_default(SIGCONT, continue_on_signal, SA_RESTART);
}

// Restores the terminal if need be and closes it.
void close_tty() {
  restore_now();
  have_mode = 0;
  restore_fd = -1;
  if (tty >= 0) close(tty);
  tty = -1;
}

// ---- The copy of the cells ----

// What the terminal shows is not known; what the installer put there
// still is.
void forget_shown() {
  for (auto& row : shown) {
    for (uint32_t& cell : row) cell = CELL_UNKNOWN;
  }
  sent_row = UNKNOWN;
  sent_column = UNKNOWN;
}

void forget_cells() {
  forget_shown();
  for (auto& row : painted) {
    for (uint32_t& cell : row) cell = CELL_UNKNOWN;
  }
}

uint32_t cell_value(uint8_t character, uint8_t attribute) {
  return static_cast<uint32_t>(character) | static_cast<uint32_t>(attribute) << 8;
}

// Sends count cells of row from column on, as the copy now holds them.
void send_cells(int row, int column, int count) {
  if (sent_row != row || sent_column != column) append_position(row, column);
  char characters[CONSOLE_COLUMNS];
  for (int i = 0; i < count; i++) {
    characters[i] = static_cast<char>(shown[row][column + i] & 0xFF);
  }
  cp437_translate(characters, count, utf8, &pending);
  sent_row = row;
  sent_column = column + count;
  // At the last column the emulator may hold a pending wrap: the position
  // is not to be trusted.
  if (sent_column >= CONSOLE_COLUMNS) {
    sent_row = UNKNOWN;
    sent_column = UNKNOWN;
  }
}

// Puts count cell values into row from column on (all within the row) and
// sends those that differ from the copy.
void put_cells(int row, int column, const uint32_t* values, int count) {
  std::memcpy(&painted[row][column], values, sizeof *values * static_cast<size_t>(count));
  painted_changed = true;
  uint32_t* cells = &shown[row][column];
  int i = 0;
  while (i < count) {
    if (cells[i] == values[i]) {
      i++;
      continue;
    }
    int start = i;
    int end = i + 1;
    for (int j = end; j < count && j - end < SMALL_GAP; j++) {
      if (cells[j] != values[j]) end = j + 1;
    }
    for (int k = start; k < end; k++) cells[k] = values[k];
    send_cells(row, column + start, end - start);
    i = end;
  }
}

bool on_console(int row, int column) {
  return row >= 0 && row < console_rows && column >= 0 && column < CONSOLE_COLUMNS;
}

// Brings the terminal's cursor in line with the console's: its visibility
// always, its position when it is visible or when force is set.
void sync_cursor(bool force) {
  if (want_visible == 0 && sent_visible != 0) {
    pending += HIDE_CURSOR;
    sent_visible = 0;
    cursor_hidden = 1;
  }
  bool placed = cursor_row != UNKNOWN;
  if (placed && (want_visible == 1 || force) &&
      (sent_row != cursor_row || sent_column != cursor_column)) {
    append_position(cursor_row, cursor_column);
    sent_row = cursor_row;
    sent_column = cursor_column;
  }
  if (want_visible == 1 && sent_visible != 1) {
    pending += SHOW_CURSOR;
    sent_visible = 1;
    cursor_hidden = 0;
  }
}

// After a stop the terminal shows what the shell wrote meanwhile: the
// console is erased and drawn again from what the installer put there.
// What a command wrote is not in that copy, so its cells show what the
// installer had put there before, or a blank. What the operation queued
// is in the copy too.
void repaint() {
  continued = 0;
  pending = RESET_ATTRIBUTES;
  pending += CLEAR_DISPLAY;
  sent_row = 0;
  sent_column = 0;
  const uint32_t blank = cell_value(' ', TEXT_ATTRIBUTE);
  for (int row = 0; row < console_rows; row++) {
    uint32_t values[CONSOLE_COLUMNS];
    for (int column = 0; column < CONSOLE_COLUMNS; column++) {
      shown[row][column] = blank;
      uint32_t cell = painted[row][column];
      values[column] = cell == CELL_UNKNOWN ? blank : cell;
    }
    put_cells(row, 0, values, CONSOLE_COLUMNS);
  }
  sent_visible = UNKNOWN;
}

// ---- The services ----

bool term_usable(const char* term) {
  return term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

bool full_screen_allowed(int columns, int rows, const char* term) {
  return columns >= CONSOLE_COLUMNS && rows >= CONSOLE_ROWS_MIN && term_usable(term);
}

int terminal_open() {
  close_tty();
  full_screen = false;
  snapshot_ready = -1;
  painted_changed = false;
  pending.clear();
  forget_cells();
  cursor_row = 0;
  cursor_column = 0;
  want_visible = UNKNOWN;
  sent_visible = UNKNOWN;
  cursor_hidden = 0;

  TerminalInfo info = {0, 0, nullptr, false, false};
  bool opened = port->open(&info);
  utf8 = info.utf8;
  stdout_console = info.stdout_is_console;
  lines_reason[0] = '\0';
  if (!opened) return VIDEO_LINES;
  full_screen = full_screen_allowed(info.columns, info.rows, info.term);
  if (!full_screen) {
    if (term_usable(info.term))
      std::snprintf(lines_reason, sizeof lines_reason,
                    "terminal of %dx%d is smaller than the %dx%d screen; plain lines instead",
                    info.columns, info.rows, CONSOLE_COLUMNS, CONSOLE_ROWS_MIN);
    close_tty();
    return VIDEO_LINES;
  }
  console_rows = info.rows >= CONSOLE_ROWS ? CONSOLE_ROWS : CONSOLE_ROWS_MIN;
  // A made-up terminal does not outlive the process and has no mode:
  // nothing to restore.
  if (port == &TTY_PORT) {
    arm_restore(info.rows);
    take_mode();
  }
  return VIDEO_SCREEN;
}

int terminal_get_mode(VideoMode* mode) {
  if (!full_screen) return -1;
  mode->columns = CONSOLE_COLUMNS;
  mode->rows = console_rows;
  mode->vres = console_rows * CELL_HEIGHT;
  mode->graphics = false;
  return 0;
}

// A terminal is always in a text mode, and the console's size is fixed.
int terminal_set_mode(const VideoMode* mode) {
  if (!full_screen) return -1;
  return mode->columns == CONSOLE_COLUMNS && mode->rows == console_rows ? 0 : -1;
}

int terminal_get_cursor(int* row, int* column) {
  if (!full_screen || cursor_row == UNKNOWN) return -1;
  *row = cursor_row;
  *column = cursor_column;
  return 0;
}

int terminal_set_cursor(int row, int column) {
  if (!full_screen || !on_console(row, column)) return -1;
  cursor_row = row;
  cursor_column = column;
  return 0;
}

// A terminal cannot be asked what a cell holds.
int terminal_read_cell(int, int, uint8_t*, uint8_t*) { return -1; }

int terminal_write_chars(const char* text, int length, int row, int column, uint8_t attribute) {
  if (!full_screen || !on_console(row, column)) return -1;
  uint32_t values[CONSOLE_COLUMNS];
  while (length > 0 && row < console_rows) {
    int count = length < CONSOLE_COLUMNS - column ? length : CONSOLE_COLUMNS - column;
    for (int i = 0; i < count; i++) values[i] = cell_value(static_cast<uint8_t>(text[i]), attribute);
    put_cells(row, column, values, count);
    text += count;
    length -= count;
    row++;
    column = 0;
  }
  return 0;
}

int terminal_write_cells(uint8_t character, uint8_t attribute, int count, int row, int column) {
  if (!full_screen || !on_console(row, column)) return -1;
  uint32_t value = cell_value(character, attribute);
  if (row == 0 && column == 0 && count >= CONSOLE_COLUMNS * console_rows && character == ' ') {
    // Blanking the whole console: one erase of the display, which also
    // blanks whatever a bigger terminal shows beyond the console.
    bool changes = false;
    for (auto& cells : shown) {
      for (uint32_t& cell : cells) {
        if (cell != value) changes = true;
        cell = value;
      }
    }
    for (auto& cells : painted) {
      for (uint32_t& cell : cells) cell = value;
    }
    if (changes) {
      pending += CLEAR_DISPLAY;
      sent_row = 0;
      sent_column = 0;
    }
    return 0;
  }
  uint32_t values[CONSOLE_COLUMNS];
  for (uint32_t& cell : values) cell = value;
  while (count > 0 && row < console_rows) {
    int n = count < CONSOLE_COLUMNS - column ? count : CONSOLE_COLUMNS - column;
    put_cells(row, column, values, n);
    count -= n;
    row++;
    column = 0;
  }
  return 0;
}

int terminal_scroll_up(uint8_t character, uint8_t attribute) {
  if (!full_screen) return -1;
  int rows = port->rows();
  append_position(rows - 1, 0);
  pending += '\n';
  sent_row = rows == console_rows ? console_rows - 1 : UNKNOWN;
  sent_column = rows == console_rows ? 0 : UNKNOWN;
  for (int row = 0; row + 1 < console_rows; row++) {
    for (int column = 0; column < CONSOLE_COLUMNS; column++) {
      shown[row][column] = shown[row + 1][column];
      painted[row][column] = painted[row + 1][column];
      painted_changed = true;
    }
  }
  // The emulator blanks the new last row in its default colours, which is
  // what a blank in any attribute looks like here. On a taller terminal
  // the console's last row now shows the terminal's row 26.
  uint32_t fill = rows == console_rows && character == ' ' ? cell_value(character, attribute)
                                                           : CELL_UNKNOWN;
  for (uint32_t& cell : shown[console_rows - 1]) cell = fill;
  uint32_t values[CONSOLE_COLUMNS];
  for (uint32_t& cell : values) cell = cell_value(character, attribute);
  put_cells(console_rows - 1, 0, values, CONSOLE_COLUMNS);
  return 0;
}

int terminal_set_cursor_type(int, int, int, int attribute) {
  if (!full_screen) return -1;
  want_visible = attribute == -1 ? 0 : 1;
  return 0;
}

// The terminal's bell; the tone's pitch and length are the terminal's own.
// It goes into the same buffer as the cells, after everything in front of
// it.
void terminal_beep(int, int) {
  if (full_screen) pending += '\a';
}

// The snapshot the SIGCONT handler draws, made anew from what the
// installer put on the console when that changed: at most every
// SNAPSHOT_INTERVAL_NS, or now when always is set.
void take_snapshot(bool always) {
  if (port != &TTY_PORT || !painted_changed) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long since = (long long)(now.tv_sec - snapshot_taken.tv_sec) * 1000000000LL +
                    (now.tv_nsec - snapshot_taken.tv_nsec);
  if (!always && snapshot_ready >= 0 && since < SNAPSHOT_INTERVAL_NS) return;
  snapshot_taken = now;
  painted_changed = false;
  std::string bytes = RESET_ATTRIBUTES;
  bytes += CLEAR_DISPLAY;
  const uint32_t blank = cell_value(' ', TEXT_ATTRIBUTE);
  for (int row = 0; row < console_rows; row++) {
    char characters[CONSOLE_COLUMNS];
    for (int column = 0; column < CONSOLE_COLUMNS; column++) {
      uint32_t cell = painted[row][column];
      characters[column] = static_cast<char>((cell == CELL_UNKNOWN ? blank : cell) & 0xFF);
    }
    char position[32];
    std::snprintf(position, sizeof position, "\x1b[%d;1H", row + 1);
    bytes += position;
    cp437_translate(characters, CONSOLE_COLUMNS, utf8, &bytes);
  }
  if (cursor_row != UNKNOWN) {
    char position[32];
    std::snprintf(position, sizeof position, "\x1b[%d;%dH", cursor_row + 1, cursor_column + 1);
    bytes += position;
  }
  bytes += want_visible == 1 ? SHOW_CURSOR : HIDE_CURSOR;
  if (bytes.size() > SNAPSHOT_SIZE) return;
  int next = snapshot_ready == 0 ? 1 : 0;
  std::memcpy(snapshot[next], bytes.data(), bytes.size());
  snapshot_length[next] = bytes.size();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  snapshot_ready = next;
}

void terminal_flush() {
  if (!full_screen) return;
  if (continued) repaint();
  sync_cursor(false);
  send_pending();
  take_snapshot(false);
}

// The command gets the terminal in the user's mode.
void terminal_release() {
  if (!full_screen) return;
  if (continued) repaint();
  sync_cursor(true);
  send_pending();
  take_snapshot(true);
  mode_wanted = 0;
  sync_mode();
}

void terminal_invalidate() {
  if (!full_screen) return;
  mode_wanted = 1;
  sync_mode();
  forget_shown();
  sent_visible = UNKNOWN;
  pending += RESET_ATTRIBUTES;
}

void terminal_leave(uint8_t, uint8_t) {
  if (!full_screen) return;
  if (want_visible == 1 && sent_visible != 1) {
    pending += SHOW_CURSOR;
    sent_visible = 1;
    cursor_hidden = 0;
  }
  // A line feed on the terminal's last row always ends on a blank line and
  // never overwrites anything shown: on a 25-row terminal the status line
  // moves up to row 24.
  append_position(port->rows() - 1, 0);
  pending += '\n';
  send_pending();
  mode_wanted = 0;
  sync_mode();
  forget_cells();
  snapshot_ready = -1;
  // The cursor stays on that line, wherever it is: nothing moves it back.
  cursor_row = UNKNOWN;
  cursor_column = UNKNOWN;
}

bool terminal_stdout_is_console() { return full_screen && stdout_console; }

void terminal_write_stdout(const char* text, int length, bool end_line) {
  std::string bytes;
  cp437_translate(text, length, utf8, &bytes);
  if (end_line) bytes.push_back('\n');
  bool at_cursor = full_screen && stdout_console;
  if (at_cursor) {
    // The text is to appear at the console's cursor, so the terminal's
    // cursor must be there first.
    if (continued) repaint();
    sync_cursor(true);
    send_pending();
  }
  port->write(TO_STDOUT, bytes.data(), bytes.size());
  if (!at_cursor || cursor_row == UNKNOWN) return;
  // The terminal moved on by one column a character; what the cells hold
  // is the terminal's business now.
  for (int i = 0; i < length && cursor_column < CONSOLE_COLUMNS; i++) {
    shown[cursor_row][cursor_column] = CELL_UNKNOWN;
    painted[cursor_row][cursor_column] = cell_value(static_cast<uint8_t>(text[i]), TEXT_ATTRIBUTE);
    painted_changed = true;
    cursor_column++;
  }
  if (cursor_column >= CONSOLE_COLUMNS) cursor_column = CONSOLE_COLUMNS - 1;
  if (end_line) {
    cursor_column = 0;
    if (cursor_row + 1 < console_rows) cursor_row++;
  }
  sent_row = UNKNOWN;
  sent_column = UNKNOWN;
}

void terminal_write_stderr_line(const char* text, int length) {
  std::string bytes;
  cp437_translate(text, length, utf8, &bytes);
  bytes.push_back('\n');
  port->write(TO_STDERR, bytes.data(), bytes.size());
}

}  // namespace

const VideoBackend TERMINAL_BACKEND = {
    terminal_open,       terminal_get_mode,    terminal_set_mode,
    terminal_get_cursor, terminal_set_cursor,  terminal_read_cell,
    terminal_write_chars, terminal_write_cells, terminal_scroll_up,
    terminal_set_cursor_type, terminal_beep,   terminal_flush,
    terminal_release,    terminal_invalidate,  terminal_leave,
    terminal_stdout_is_console, terminal_write_stdout, terminal_write_stderr_line,
};

const char* terminal_lines_reason() { return lines_reason; }

void terminal_select(const TerminalPort* selected) {
  close_tty();
  full_screen = false;
  port = selected != nullptr ? selected : &TTY_PORT;
}
