#include "platform/process.h"

#include "platform/file.h"
#include "platform/hook_points.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

extern char** environ;

int own_executable_path(const char* argv0, std::string* path) {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) {
    buffer[n] = 0;
    *path = buffer;
    return 0;
  }
  // Without /proc (an empty root, a container): the path the program was
  // started by, as the system passed it on, taken from the current
  // directory, which the program has not changed yet.
  const char* started_as = (const char*)getauxval(AT_EXECFN);
  if (started_as && *started_as && path_resolve(started_as, path) == 0) return 0;
  return executable_path_from_argv0(argv0, path);
}

int executable_path_from_argv0(const char* argv0, std::string* path) {
  if (!argv0 || !*argv0) {
    errno = ENOENT;
    return -1;
  }
  for (const char* p = argv0; *p; p++)
    if (*p == '/') return path_resolve(argv0, path);
  // A bare name was found through PATH by the shell that started us.
  const char* search = getenv("PATH");
  return path_search(search ? search : "/usr/bin:/bin", ":", argv0, path);
}

// The signals the run handles, and the one that says a child has ended.
static const int WAITED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD};

// Read on the decoder's thread as well as the run's (a copy's stream
// unpacked into nothing stops at an interrupt): an atomic, which a handler
// may set as it sets a sig_atomic_t, since it is free of locks.
static std::atomic<int> received_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
// A signal that came for the installer, to be passed on to the process
// group of the command it waits for; 0 when there is none.
static volatile sig_atomic_t forward_signal = 0;
// interrupts_install has put the run's handlers in place.
static bool interrupts_handled = false;

static void child_ended(int) {}

// The pipes of the output taken from a program while the installer waits
// for it: the read ends (-1 once closed or not taken), and what each was
// written to.
struct OutputPipes {
  const ProgramOutput* output = nullptr;
  int read_end[2] = {-1, -1};
  int write_end[2] = {-1, -1};
  int from[2] = {1, 2};
};

static void close_end(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// One pipe for each handle taken (one for both when merged), both ends
// closed on exec; the read ends do not block. 0, or -1 with errno.
static int open_pipes(OutputPipes* p, const ProgramOutput* output) {
  p->output = output;
  if (!output || !output->take || !(output->take_stdout || output->take_stderr)) return 0;
  int count = output->merged || !(output->take_stdout && output->take_stderr) ? 1 : 2;
  if (count == 1) p->from[0] = output->merged || output->take_stdout ? 1 : 2;
  for (int i = 0; i < count; i++) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    p->read_end[i] = ends[0];
    p->write_end[i] = ends[1];
  }
  return 0;
}

static void close_pipes(OutputPipes* p) {
  for (int i = 0; i < 2; i++) {
    close_end(&p->read_end[i]);
    close_end(&p->write_end[i]);
  }
}

// The child's handles 1 and 2 onto the write ends of the pipes that take
// them.
static void redirect_child(const OutputPipes* p, posix_spawn_file_actions_t* actions) {
  for (int i = 0; i < 2; i++) {
    if (p->write_end[i] < 0) continue;
    bool merged = p->output->merged;
    if (merged || p->from[i] == 1) posix_spawn_file_actions_adddup2(actions, p->write_end[i], 1);
    if (merged || p->from[i] == 2) posix_spawn_file_actions_adddup2(actions, p->write_end[i], 2);
  }
}

// Whatever the pipes hold now, handed on; a pipe whose writers have all
// gone is closed.
static void drain_pipes(OutputPipes* p) {
  char buffer[16384];
  for (int i = 0; i < 2; i++) {
    while (p->read_end[i] >= 0) {
      ssize_t n = read(p->read_end[i], buffer, sizeof buffer);
      if (n > 0) {
        p->output->take(p->output->context, p->from[i], buffer, (size_t)n);
        continue;
      }
      if (n == 0) close_end(&p->read_end[i]);
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
}

// The start itself: the child in a process group of its own, with the
// given signal mask and the default disposition of every signal the
// installer handles or ignores, its output handles onto the pipes.
static int start_program(const char* program, char* const argv[], char* const envp[],
                         const sigset_t* mask, OutputPipes* pipes, pid_t* pid) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : WAITED_SIGNALS) sigaddset(&defaults, sig);
  sigaddset(&defaults, SIGXFSZ);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, mask);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  redirect_child(pipes, &actions);
  int rc = posix_spawn(pid, program, &actions, &attr, argv, envp ? envp : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child holds the write ends now: the pipes end when it and what it
  // started have gone.
  for (int& end : pipes->write_end) close_end(&end);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return 0;
}

// The controlling terminal while a command runs: the command's process
// group has its foreground when the installer's had it, as a shell gives
// it to a job, so that the command reads the terminal and gets its Ctrl-C
// and Ctrl-Z. SIGTTOU is held back for the whole wait, so the installer
// takes the terminal back from the background.
struct Terminal {
  int handle = -1;
  bool handed = false;  // the command's group has the foreground
};

static void hand_terminal(Terminal* t, pid_t group) {
  if (t->handle < 0 || tcgetpgrp(t->handle) != getpgrp()) return;
  t->handed = tcsetpgrp(t->handle, group) == 0;
  // A read of the terminal before the hand-over stopped the command.
  if (t->handed) kill(-group, SIGCONT);
}

static void take_terminal_back(Terminal* t) {
  if (t->handed) tcsetpgrp(t->handle, getpgrp());
  t->handed = false;
}

// Ctrl-Z stopped the command, which had the terminal: the installer's own
// group stops as the terminal would have stopped it, and once continued
// (fg) gives the terminal back to the command and continues it.
static void stop_with_command(Terminal* t, pid_t group) {
  take_terminal_back(t);
  kill(0, SIGTSTP);
  hand_terminal(t, group);
  kill(-group, SIGCONT);
}

static double seconds_now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

// The wait in sigsuspend's manner (the waited signals let in only here),
// until a signal, output in one of the pipes, or the deadline where there
// is one (> 0); what the pipes hold then is handed on.
static void pause_until(const sigset_t* open_mask, double deadline, OutputPipes* pipes) {
  struct pollfd fds[2];
  nfds_t count = 0;
  for (int fd : pipes->read_end)
    if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
  struct timespec timeout = {0, 0};
  if (deadline > 0) {
    double left = deadline - seconds_now();
    if (left < 0) left = 0;
    timeout = {(time_t)left, (long)((left - (double)(time_t)left) * 1e9)};
  }
  ppoll(count ? fds : nullptr, count, deadline > 0 ? &timeout : nullptr, open_mask);
  if (count) drain_pipes(pipes);
}

// Waits for pid with the waited signals held back everywhere but in the
// pause, so that none comes between a look and the wait. A signal for the
// installer goes to the command's whole group; the group gets
// COMMAND_GRACE_SECONDS to end, then SIGKILL. *deadline is when, and
// *forwarded the last signal passed on.
static int wait_program(pid_t pid, const sigset_t* open_mask, Terminal* t, double* deadline,
                        int* forwarded, OutputPipes* pipes) {
  int status;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG | (t->handed ? WUNTRACED : 0));
    if (r == pid && WIFSTOPPED(status)) {
      stop_with_command(t, pid);
      continue;
    }
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (int sig = forward_signal) {
      forward_signal = 0;
      *forwarded = sig;
      kill(-pid, sig);
      if (*deadline <= 0) *deadline = seconds_now() + COMMAND_GRACE_SECONDS;
      continue;
    }
    if (*deadline > 0 && seconds_now() >= *deadline) {
      kill(-pid, SIGKILL);
      *deadline = 0;
      continue;
    }
    pause_until(open_mask, *deadline, pipes);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// After a signal the command's group may outlive the command itself: a
// child it started in the background, or one it started just as the
// signal came, which the signal missed and gets once more. The group gets
// what is left of the time, then SIGKILL.
static void end_group(pid_t group, int sig, double deadline, const sigset_t* open_mask,
                      OutputPipes* pipes) {
  kill(-group, sig);
  while (kill(-group, 0) == 0 && seconds_now() < deadline) {
    double step = seconds_now() + 0.02;
    pause_until(open_mask, step < deadline ? step : deadline, pipes);
  }
  kill(-group, SIGKILL);
}

// A Ctrl-C or Ctrl-\ went to the command alone, which had the terminal:
// it is the installer's too, as it was the terminal's whole foreground's
// before the command had a group of its own.
static void note_terminal_interrupt(int exit_status) {
  int sig = exit_status - 128;
  if (interrupts_handled && !received_signal && (sig == SIGINT || sig == SIGQUIT))
    received_signal = sig;
}

int run_program_wait(const char* program, char* const argv[], char* const envp[],
                     const ProgramOutput* output) {
  if (SpawnHook hook = spawn_hook()) return hook(program, argv);
  sigset_t waited, old;
  sigemptyset(&waited);
  for (int sig : WAITED_SIGNALS) sigaddset(&waited, sig);
  sigaddset(&waited, SIGTTOU);
  struct sigaction on_child = {}, old_child;
  on_child.sa_handler = child_ended;
  sigemptyset(&on_child.sa_mask);
  sigaction(SIGCHLD, &on_child, &old_child);
  sigprocmask(SIG_BLOCK, &waited, &old);
  sigset_t open_mask = old;
  for (int sig : WAITED_SIGNALS) sigdelset(&open_mask, sig);
  sigaddset(&open_mask, SIGTTOU);

  int result = -1;
  pid_t pid;
  forward_signal = 0;
  Terminal t;
  double deadline = 0;
  int forwarded = 0;
  OutputPipes pipes;
  if (received_signal) {
    errno = EINTR;
  } else if (open_pipes(&pipes, output) == 0 &&
             start_program(program, argv, envp, &old, &pipes, &pid) == 0) {
    t.handle = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    hand_terminal(&t, pid);
    result = wait_program(pid, &open_mask, &t, &deadline, &forwarded, &pipes);
    bool had_terminal = t.handed;
    take_terminal_back(&t);
    if (had_terminal) note_terminal_interrupt(result);
    if (deadline > 0) end_group(pid, forwarded, deadline, &open_mask, &pipes);
  }
  int error = errno;
  // Everything the program wrote before it ended is in the pipes by now.
  if (pipes.output && pipes.output->take) drain_pipes(&pipes);
  close_pipes(&pipes);
  if (t.handle >= 0) close(t.handle);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGCHLD, &old_child, nullptr);
  errno = error;
  return result;
}

std::vector<std::string> environment_with(const std::vector<std::string>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& s : set)
      if (s.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

int process_id() { return (int)getpid(); }

// Written out field by field rather than through strftime, which would
// bring the C library's whole table of conversions into the stub for this
// one line (3.5 KB of the stub on musl). The offset is the zone's hours and
// minutes east of UTC as strftime's %z gives them, a part of a minute left
// off.
std::string local_time_text(long long when) {
  time_t t = (time_t)when;
  struct tm local;
  if (!localtime_r(&t, &local)) return "";
  long east = (long)local.tm_gmtoff;
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %c%02ld%02ld", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
           east < 0 ? '-' : '+', labs(east) / 3600, labs(east) % 3600 / 60);
  return text;
}

std::string local_time_now() { return local_time_text((long long)time(nullptr)); }

bool handle_is_terminal(int handle) { return isatty(handle) == 1; }

void handle_write_all(int handle, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(handle, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    length -= (size_t)n;
  }
}

int standard_handles_open() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lower ones are open by now, so the open takes fd itself.
    int opened = open("/dev/null", O_RDWR | O_NOCTTY);
    struct stat st;
    if (opened >= 0 && (fstat(opened, &st) != 0 || !S_ISCHR(st.st_mode))) {
      close(opened);  // a chroot's stand-in, perhaps a plain file: never written into
      opened = -1;
    }
    if (opened < 0) opened = open("/", O_PATH);
    if (opened < 0) return -1;
    if (opened != fd) {
      if (dup2(opened, fd) < 0) return -1;
      close(opened);
    }
  }
  return 0;
}

unsigned processor_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return (unsigned)CPU_COUNT(&set);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? (unsigned)online : 1;
}

static void note_signal(int sig) {
  if (!received_signal) received_signal = sig;
  // The command runs in a group of its own, which no signal for the
  // installer reaches by itself: the terminal's included, which it sends
  // only to the group that has its foreground.
  forward_signal = sig;
}

void interrupts_install() {
  struct sigaction sa = {};
  sa.sa_handler = note_signal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: an open, a read or a wait that a signal interrupts
  // returns, and the run notices the signal at its next safe point.
  sa.sa_flags = 0;
  interrupts_handled = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

int interrupt_signal() { return received_signal; }

void interrupts_reset() { received_signal = 0; }

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "a signal";
  }
}

int process_change_dir(const char* path) { return chdir(path); }

int dir_create_all(const char* path) {
  std::string p = path;
  for (size_t i = 1; i <= p.size(); i++) {
    if (i < p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return -1;
  }
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

int dir_writable(const char* path) { return access(path, W_OK | X_OK); }
