#include "platform/passphrase.h"

#include "platform/file.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int terminal_read_secret(const char* prompt, std::string* secret) {
  secret->clear();
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return -1;
  struct termios before;
  if (tcgetattr(tty, &before) != 0) {
    int error = errno;
    close(tty);
    errno = error == ENOTTY ? ENXIO : error;
    return -1;
  }
  // No echo of what is typed; the line end alone is shown, so that the
  // next output starts on a line of its own. Echo goes off before the
  // prompt is shown: what is typed once it shows is never echoed, and the
  // flush of what was typed ahead cannot take it.
  struct termios quiet = before;
  quiet.c_lflag &= ~(tcflag_t)ECHO;
  quiet.c_lflag |= ECHONL;
  size_t length = strlen(prompt);
  int error = 0;
  // file_write goes on after a short write and keeps the errno of one that fails.
  if (tcsetattr(tty, TCSAFLUSH, &quiet) != 0 || file_write(tty, prompt, length) < 0)
    error = errno ? errno : EIO;
  bool ended = false;
  while (!error && !ended) {
    char c;
    ssize_t n = read(tty, &c, 1);
    if (n < 0) {
      error = errno;
    } else if (n == 0) {
      error = -1;  // the terminal ended first
    } else if (c == '\n') {
      ended = true;
    } else {
      secret->push_back(c);
    }
  }
  tcsetattr(tty, TCSAFLUSH, &before);
  close(tty);
  if (!error) return 0;
  // What was typed goes, and is no more in memory than it must be.
  if (!secret->empty()) memset(secret->data(), 0, secret->size());
  secret->clear();
  errno = error < 0 ? 0 : error;
  return -1;
}
