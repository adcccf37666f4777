/*
 * Reads keys and lines from standard input through read_byte, one byte at a time and unbuffered,
 * so neither kind of read holds back input meant for the next.
 */
#include "platform/terminal_prompt.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

bool input_is_terminal() { return isatty(STDIN_FILENO) == 1; }

int terminal_output() {
  if (isatty(STDOUT_FILENO) == 1) return STDOUT_FILENO;
  if (isatty(STDERR_FILENO) == 1) return STDERR_FILENO;
  return -1;
}

void terminal_size(int fd, int* rows, int* columns) {
  struct winsize size = {};
  bool known = ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0;
  *rows = known ? size.ws_row : 24;
  *columns = known ? size.ws_col : 80;
}

// One byte from standard input: the byte, or -1 (errno 0 at the end).
static int read_byte() {
  unsigned char c;
  ssize_t n = read(STDIN_FILENO, &c, 1);
  if (n == 1) return c;
  if (n == 0) errno = 0;
  return -1;
}

int terminal_read_key() {
  struct termios before;
  bool changed = false;
  if (tcgetattr(STDIN_FILENO, &before) == 0) {
    struct termios keys = before;
    // ISIG is left as it was, so Ctrl-C can still raise its signal instead of arriving as a byte.
    keys.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    changed = tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0;
  }
  int key = read_byte();
  // tcsetattr may change errno, by which the caller tells an interrupt from the end of the input.
  int error = errno;
  if (changed) tcsetattr(STDIN_FILENO, TCSANOW, &before);
  errno = error;
  return key;
}

int terminal_read_line(std::string* line) {
  line->clear();
  for (;;) {
    int c = read_byte();
    // Input that ends in mid-line gives -1 too, with the bytes read so far left in line.
    if (c < 0) return -1;
    if (c == '\n') return 0;
    line->push_back((char)c);
  }
}
