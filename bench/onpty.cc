// Runs a command on a terminal of its own, so that bench/run can time the
// installer's full screen without a terminal emulator in the loop:
//
//   onpty COLUMNS ROWS COMMAND [ARG...]
//
// The command gets a new pseudo-terminal of that size as its controlling
// terminal and as standard input, output and error; everything it writes
// there is copied to our standard output. The exit status is the command's
// (128 + n when signal n ended it).
//
// script(1) would do the same, but with its standard input at end of file it
// waits some 20 ms before it lets the command go, longer than the full
// screen of a small package takes to draw; here there is no wait.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

static void fail(const char* what) {
  std::fprintf(stderr, "onpty: %s: %s\n", what, std::strerror(errno));
  std::exit(125);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: onpty COLUMNS ROWS COMMAND [ARG...]\n");
    return 125;
  }
  struct winsize size = {};
  size.ws_col = static_cast<unsigned short>(std::atoi(argv[1]));
  size.ws_row = static_cast<unsigned short>(std::atoi(argv[2]));

  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) fail("posix_openpt");
  const char* slave_name = ptsname(master);
  if (slave_name == nullptr) fail("ptsname");
  if (ioctl(master, TIOCSWINSZ, &size) != 0) fail("TIOCSWINSZ");

  pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    if (setsid() < 0) fail("setsid");
    int slave = open(slave_name, O_RDWR);
    if (slave < 0) fail(slave_name);
    if (ioctl(slave, TIOCSCTTY, 0) != 0) fail("TIOCSCTTY");
    for (int fd = 0; fd < 3; fd++)
      if (dup2(slave, fd) < 0) fail("dup2");
    if (slave > 2) close(slave);
    execvp(argv[3], argv + 3);
    fail(argv[3]);
  }

  // Read until the last holder of the terminal's other side closes it: then
  // the master reads EIO. Reading all along keeps the command from blocking
  // on a full terminal buffer.
  char buffer[65536];
  for (;;) {
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) {
      if (std::fwrite(buffer, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n))
        fail("stdout");
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  std::fflush(stdout);
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) fail("waitpid");
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
