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
// Cost: the backend keeps a copy of the cells it has drawn and one of the
// cells the installer has put, and sends only the cells that differ,
// gathered into one buffer that goes out in one write. A redraw that
// changes nothing therefore sends nothing. The end of a screen operation
// (video_flush) sends at most every 16 ms: a run of 20,000 small members
// would otherwise be 20,000 writes to the terminal. What an operation
// leaves unsent is compared and sent by the next one that is due, or by a
// thread of the backend's own (the flusher) once the 16 ms are over, so
// the terminal is never more than that behind. Everything is sent at once
// before a command runs, before text goes to standard output at the
// cursor, when the cursor is shown or hidden (the completion screen, the
// start), when the screen is left, before a stop (Ctrl-Z) and before the
// terminal is restored at exit or on a fatal signal. The emulator's own wrap at the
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
#include <pthread.h>
#include <sched.h>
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

// The cells put since the last send, which may differ from what the
// terminal shows: compared and sent when a send is due.
bool dirty_row[CONSOLE_ROWS];
bool dirty_cell[CONSOLE_ROWS][CONSOLE_COLUMNS];
bool any_dirty = false;
// The pace of the sends (see Cost above).
constexpr long long SEND_INTERVAL_NS = 16LL * 1000 * 1000;
long long last_send_ns = 0;
bool ever_sent = false;
// A bell: it rings at the end of its operation, not up to 16 ms later.
bool send_forced = false;
// Changes wait for a send; the flusher looks at it.
std::atomic<bool> deferred{false};
// Room kept in pending for a send from a signal handler, which must not
// allocate: every cell of the console with a position of its own.
constexpr size_t PENDING_RESERVE = 64 * 1024;
constexpr size_t HANDLER_SEND_MOST = CONSOLE_ROWS * CONSOLE_COLUMNS * 14 + 256;

// Who has the state above now: the screen operations (the main thread),
// the flusher, or a signal handler, which always runs on the main thread
// since the flusher blocks every signal. A lock-free atomic rather than a
// mutex, so that a handler may ask for it.
constexpr int HELD_BY_NONE = 0;
constexpr int HELD_BY_MAIN = 1;
constexpr int HELD_BY_FLUSHER = 2;
constexpr int HELD_BY_HANDLER = 3;
std::atomic<int> holder{HELD_BY_NONE};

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

// ---- Who holds the state ----

// The screen operations wait for a send of the flusher, which is short. A
// handler never holds the state while they want it: it runs on their
// thread.
void hold_as_main() {
  int expected = HELD_BY_NONE;
  while (!holder.compare_exchange_weak(expected, HELD_BY_MAIN)) {
    expected = HELD_BY_NONE;
    sched_yield();
  }
}

void let_go() { holder.store(HELD_BY_NONE); }

struct MainHold {
  MainHold() { hold_as_main(); }
  ~MainHold() { let_go(); }
};

// A handler waits for the flusher's send to end, so that its own bytes
// never land in the middle of it; false when the handler came in the middle
// of a screen operation or of another handler, whose state it must not
// touch.
bool hold_as_handler() {
  for (;;) {
    int expected = HELD_BY_NONE;
    if (holder.compare_exchange_weak(expected, HELD_BY_HANDLER)) return true;
    if (expected == HELD_BY_MAIN || expected == HELD_BY_HANDLER) return false;
  }
}

bool hold_as_flusher() {
  int expected = HELD_BY_NONE;
  return holder.compare_exchange_strong(expected, HELD_BY_FLUSHER);
}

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

long long tty_now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

const TerminalPort TTY_PORT = {tty_open, tty_rows, tty_write, tty_now};
const TerminalPort* port = &TTY_PORT;

// ---- Writing ----

void send_pending() {
  if (pending.empty()) return;
  port->write(TO_TERMINAL, pending.data(), pending.size());
  pending.clear();
  last_send_ns = port->now_ns();
  ever_sent = true;
}

// Appends the decimal digits of value (not negative) without snprintf: a
// signal handler sends through here too.
void append_number(int value, std::string* out) {
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && count < 12);
  while (count > 0) out->push_back(digits[--count]);
}

void append_position(int row, int column) {
  pending += "\x1b[";
  append_number(row + 1, &pending);
  pending.push_back(';');
  append_number(column + 1, &pending);
  pending.push_back('H');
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

void send_from_handler();
void stop_flusher_for_good();

// What waits for the flusher goes out first; after the restore the flusher
// sends nothing more.
void restore_at_exit() {
  hold_as_main();
  stop_flusher_for_good();
  restore_now();
  let_go();
}

void restore_on_signal(int signal_number) {
  // The hold is kept: the flusher must send nothing after the restore, and
  // the signal ends the process once the handler returns.
  if (hold_as_handler()) send_from_handler();
  restore_now();
  // The handler was installed with SA_RESETHAND: the signal now ends the
  // process as it would have without us.
  raise(signal_number);
}

// Ctrl-Z: the terminal as the user had it, then the stop itself, which is
// the default action's. The process goes on here after SIGCONT.
void stop_on_signal(int signal_number) {
  // After a send of the flusher, never in its middle; and the flusher sends
  // nothing from here to the SIGCONT, so the shell's line stays below.
  bool held = hold_as_handler();
  if (writing) {
    stop_held = 1;  // tty_write stops once its write is done
    if (held) let_go();
    return;
  }
  int saved_errno = errno;
  if (held) send_from_handler();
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
  if (held) let_go();
  errno = saved_errno;
}

// The mode again at once, so that keys typed from now on are not echoed;
// the console is drawn again at the next screen operation.
void continue_on_signal(int) {
  int saved_errno = errno;
  continued = 1;
  bool held = hold_as_handler();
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
  if (held) let_go();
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
  restore_length = std::snprintf(restore_sequence, sizeof restore_sequence, "%s%s\x1b[%d;1H\n",
                                 RESET_ATTRIBUTES, SHOW_CURSOR, rows);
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

void forget_dirty() {
  std::memset(dirty_cell, 0, sizeof dirty_cell);
  std::memset(dirty_row, 0, sizeof dirty_row);
  any_dirty = false;
}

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
  forget_dirty();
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

// Puts count cell values into row from column on (all within the row);
// they are compared with what the terminal shows when a send is due.
void put_cells(int row, int column, const uint32_t* values, int count) {
  std::memcpy(&painted[row][column], values, sizeof *values * static_cast<size_t>(count));
  painted_changed = true;
  std::memset(&dirty_cell[row][column], 1, static_cast<size_t>(count));
  dirty_row[row] = true;
  any_dirty = true;
}

bool needs_sending(int row, int column) {
  return dirty_cell[row][column] && shown[row][column] != painted[row][column];
}

// A cell between two that need sending may go out again with them when the
// terminal is known to show what it is sent anyway.
bool resendable(int row, int column) {
  return shown[row][column] == painted[row][column] && painted[row][column] != CELL_UNKNOWN;
}

// Sends the cells of row put since the last send that differ from what the
// terminal shows, a short stretch of unchanged ones between two of them
// included.
void render_row(int row) {
  int column = 0;
  while (column < CONSOLE_COLUMNS) {
    if (!needs_sending(row, column)) {
      column++;
      continue;
    }
    int end = column + 1;
    for (int j = end; j < CONSOLE_COLUMNS && j - end < SMALL_GAP; j++) {
      if (needs_sending(row, j)) {
        end = j + 1;
      } else if (!resendable(row, j)) {
        break;
      }
    }
    for (int k = column; k < end; k++) shown[row][k] = painted[row][k];
    send_cells(row, column, end - column);
    column = end;
  }
  std::memset(dirty_cell[row], 0, sizeof dirty_cell[row]);
  dirty_row[row] = false;
}

// Everything put since the last send into pending, in the order of the
// rows: the last put of a cell is all that the terminal needs of it.
void render_changes() {
  if (!any_dirty) return;
  for (int row = 0; row < console_rows; row++) {
    if (dirty_row[row]) render_row(row);
  }
  any_dirty = false;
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
  render_changes();
  sent_visible = UNKNOWN;
}

// Whether sync_cursor would show or hide the cursor: the screen starts or
// gives way, and that goes out at once.
bool visibility_changes() {
  return (want_visible == 0 && sent_visible != 0) || (want_visible == 1 && sent_visible != 1);
}

// Sends everything the operations have left: the cells that changed, the
// cursor (its position too when cursor_forced is set) and whatever else
// waits in pending. After a stop the whole console goes out again.
void send_changes(bool cursor_forced) {
  if (continued) repaint();
  render_changes();
  sync_cursor(cursor_forced);
  send_pending();
  send_forced = false;
  deferred = false;
}

// ---- The services ----

bool term_usable(const char* term) {
  return term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

bool full_screen_allowed(int columns, int rows, const char* term) {
  return columns >= CONSOLE_COLUMNS && rows >= CONSOLE_ROWS_MIN && term_usable(term);
}

void start_flusher();

int terminal_open() {
  MainHold hold;
  close_tty();
  full_screen = false;
  snapshot_ready = -1;
  painted_changed = false;
  pending.clear();
  pending.reserve(PENDING_RESERVE);
  forget_cells();
  deferred = false;
  ever_sent = false;
  send_forced = false;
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
    start_flusher();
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
  MainHold hold;
  cursor_row = row;
  cursor_column = column;
  return 0;
}

// A terminal cannot be asked what a cell holds.
int terminal_read_cell(int, int, uint8_t*, uint8_t*) { return -1; }

int terminal_write_chars(const char* text, int length, int row, int column, uint8_t attribute) {
  if (!full_screen || !on_console(row, column)) return -1;
  MainHold hold;
  uint32_t values[CONSOLE_COLUMNS];
  while (length > 0 && row < console_rows) {
    int count = length < CONSOLE_COLUMNS - column ? length : CONSOLE_COLUMNS - column;
    for (int i = 0; i < count; i++)
      values[i] = cell_value(static_cast<uint8_t>(text[i]), attribute);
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
  MainHold hold;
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
    // Nothing put before the erase is to be sent any more.
    forget_dirty();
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
  MainHold hold;
  // The cells put before go out before the terminal moves them.
  render_changes();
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
  uint32_t fill =
      rows == console_rows && character == ' ' ? cell_value(character, attribute) : CELL_UNKNOWN;
  for (uint32_t& cell : shown[console_rows - 1]) cell = fill;
  uint32_t values[CONSOLE_COLUMNS];
  for (uint32_t& cell : values) cell = cell_value(character, attribute);
  put_cells(console_rows - 1, 0, values, CONSOLE_COLUMNS);
  return 0;
}

int terminal_set_cursor_type(int, int, int, int attribute) {
  if (!full_screen) return -1;
  MainHold hold;
  want_visible = attribute == -1 ? 0 : 1;
  return 0;
}

// The terminal's bell; the tone's pitch and length are the terminal's own.
// It goes into the same buffer as the cells, after everything in front of
// it.
void terminal_beep(int, int) {
  if (!full_screen) return;
  MainHold hold;
  render_changes();
  pending += '\a';
  send_forced = true;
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

// ---- The flusher ----
//
// A thread that sends what the screen operations left unsent once the
// pause after the last send is over, so that the terminal is never more
// than SEND_INTERVAL_NS behind, also while a member is copied or files are
// synced and no screen operation comes. It blocks every signal, so the
// handlers always run on the main thread, and it sends only while it holds
// the state: never in the middle of a handler's restore.

pthread_mutex_t wake_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
bool wake_wanted = false;  // under wake_lock
std::atomic<bool> flusher_running{false};
// Set at exit: the terminal is restored, nothing more goes out.
std::atomic<bool> flusher_stopped{false};

bool flusher_ready() { return port != &TTY_PORT || flusher_running; }

// Sends, when it can hold the state, what waits if the pause is over; false
// when the state was held elsewhere.
bool timed_flush() {
  if (!hold_as_flusher()) return false;
  if (full_screen && deferred && !flusher_stopped &&
      port->now_ns() - last_send_ns >= SEND_INTERVAL_NS) {
    send_changes(false);
    take_snapshot(false);
  }
  let_go();
  return true;
}

void sleep_ns(long long ns) {
  struct timespec pause = {static_cast<time_t>(ns / 1000000000LL),
                           static_cast<long>(ns % 1000000000LL)};
  clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
}

// A main thread that holds the state now lets go of it within an
// operation, so a retry a little later finds it free.
constexpr long long RETRY_NS = 200LL * 1000;

void* flusher_main(void*) {
  for (;;) {
    pthread_mutex_lock(&wake_lock);
    while (!wake_wanted) pthread_cond_wait(&wake, &wake_lock);
    wake_wanted = false;
    pthread_mutex_unlock(&wake_lock);
    while (deferred && !flusher_stopped && port == &TTY_PORT) {
      long long wait = last_send_ns + SEND_INTERVAL_NS - tty_now();
      if (wait > 0) {
        sleep_ns(wait);
        continue;
      }
      if (timed_flush()) break;
      sleep_ns(RETRY_NS);
    }
  }
  return nullptr;
}

// Once per process. Where no thread can be started, every operation sends
// at its end, as if each pause were over.
void start_flusher() {
  static bool tried = false;
  if (tried) return;
  tried = true;
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, flusher_main, nullptr) == 0) {
    pthread_detach(thread);
    flusher_running = true;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The operations leave changes unsent: on the controlling terminal the
// flusher is woken, once for all that come before its send.
void defer() {
  if (deferred) return;
  deferred = true;
  if (port != &TTY_PORT) return;
  pthread_mutex_lock(&wake_lock);
  wake_wanted = true;
  pthread_cond_signal(&wake);
  pthread_mutex_unlock(&wake_lock);
}

// Before a stop or a fatal signal's restore: what waits goes out now. The
// handler neither allocates nor takes a lock: pending has room kept for a
// whole console. After a stop the terminal shows the shell's lines, and the
// next send draws the whole console anyway.
void send_from_handler() {
  if (!full_screen || port != &TTY_PORT || restore_fd < 0 || continued) return;
  if (!any_dirty && pending.empty()) return;
  if (pending.capacity() - pending.size() < HANDLER_SEND_MOST) return;
  render_changes();
  sync_cursor(false);
  sigset_t old;
  if (hold_foreground(&old)) write_all(restore_fd, pending.data(), pending.size());
  release_foreground(&old);
  pending.clear();
  deferred = false;
}

// At exit, with the state held: what waits goes out, and the flusher sends
// nothing after the restore that follows.
void stop_flusher_for_good() {
  if (full_screen && port == &TTY_PORT && !continued && (any_dirty || !pending.empty())) {
    render_changes();
    sync_cursor(false);
    send_pending();
  }
  deferred = false;
  flusher_stopped = true;
}

// The end of an operation sends when the last send is SEND_INTERVAL_NS
// ago or more, and at once what must not wait; otherwise the flusher sends
// later what is left, unless an operation that is due comes first.
void terminal_flush() {
  if (!full_screen) return;
  MainHold hold;
  bool due = continued || send_forced || visibility_changes() || !ever_sent || !flusher_ready() ||
             port->now_ns() - last_send_ns >= SEND_INTERVAL_NS;
  if (!due) {
    if (any_dirty || !pending.empty()) defer();
    return;
  }
  send_changes(false);
  take_snapshot(false);
}

// The command gets the terminal in the user's mode.
void terminal_release() {
  if (!full_screen) return;
  MainHold hold;
  send_changes(true);
  take_snapshot(true);
  mode_wanted = 0;
  sync_mode();
}

void terminal_invalidate() {
  if (!full_screen) return;
  MainHold hold;
  mode_wanted = 1;
  sync_mode();
  forget_shown();
  sent_visible = UNKNOWN;
  pending += RESET_ATTRIBUTES;
}

void terminal_leave(uint8_t, uint8_t) {
  if (!full_screen) return;
  MainHold hold;
  // What the last operations put goes out first; after a stop the terminal
  // shows what the shell wrote, and the screen is left as it is.
  if (!continued) render_changes();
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
  deferred = false;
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
  MainHold hold;
  if (at_cursor) {
    // The text is to appear at the console's cursor, so everything put
    // before and the terminal's cursor must be there first.
    send_changes(true);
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
  MainHold hold;
  // Standard error may be the same terminal: the line comes after what the
  // screen operations put there.
  if (full_screen && (any_dirty || !pending.empty())) send_changes(false);
  port->write(TO_STDERR, bytes.data(), bytes.size());
}

}  // namespace

const VideoBackend TERMINAL_BACKEND = {
    terminal_open,         terminal_get_mode,
    terminal_set_mode,     terminal_get_cursor,
    terminal_set_cursor,   terminal_read_cell,
    terminal_write_chars,  terminal_write_cells,
    terminal_scroll_up,    terminal_set_cursor_type,
    terminal_beep,         terminal_flush,
    terminal_release,      terminal_invalidate,
    terminal_leave,        terminal_stdout_is_console,
    terminal_write_stdout, terminal_write_stderr_line,
};

const char* terminal_lines_reason() { return lines_reason; }

void terminal_timed_flush() { timed_flush(); }

bool terminal_hold_as_handler() { return hold_as_handler(); }

void terminal_let_go_as_handler() { let_go(); }

void terminal_select(const TerminalPort* selected) {
  MainHold hold;
  close_tty();
  full_screen = false;
  port = selected != nullptr ? selected : &TTY_PORT;
}
