#include "platform/process.h"

#include "platform/file.h"
#include "platform/hook_points.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

static volatile sig_atomic_t received_signal = 0;
// A signal that came for the installer alone, to be passed on to the
// command it waits for; 0 when there is none.
static volatile sig_atomic_t forward_signal = 0;

static void child_ended(int) {}

// The start itself: the child has the given signal mask and the default
// disposition of every signal the installer handles or ignores.
static int start_program(const char* program, char* const argv[], const sigset_t* mask,
                         pid_t* pid) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : WAITED_SIGNALS) sigaddset(&defaults, sig);
  sigaddset(&defaults, SIGXFSZ);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(pid, program, nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return 0;
}

// Waits for pid with the waited signals held back everywhere but in
// sigsuspend, so that none comes between a look and the wait.
static int wait_program(pid_t pid, const sigset_t* open_mask) {
  int status;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (int sig = forward_signal) {
      forward_signal = 0;
      kill(pid, sig);
      continue;
    }
    sigsuspend(open_mask);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int run_program_wait(const char* program, char* const argv[]) {
  if (SpawnHook hook = spawn_hook()) return hook(program, argv);
  sigset_t waited, old;
  sigemptyset(&waited);
  for (int sig : WAITED_SIGNALS) sigaddset(&waited, sig);
  struct sigaction on_child = {}, old_child;
  on_child.sa_handler = child_ended;
  sigemptyset(&on_child.sa_mask);
  sigaction(SIGCHLD, &on_child, &old_child);
  sigprocmask(SIG_BLOCK, &waited, &old);
  sigset_t open_mask = old;
  for (int sig : WAITED_SIGNALS) sigdelset(&open_mask, sig);

  int result = -1;
  pid_t pid;
  forward_signal = 0;
  if (received_signal) {
    errno = EINTR;
  } else if (start_program(program, argv, &old, &pid) == 0) {
    result = wait_program(pid, &open_mask);
  }
  int error = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGCHLD, &old_child, nullptr);
  errno = error;
  return result;
}

int process_id() { return (int)getpid(); }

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

static void note_signal(int sig, siginfo_t* info, void*) {
  if (!received_signal) received_signal = sig;
  // The terminal sends its signals to the whole foreground group, which
  // the command belongs to: that one has reached it already.
  if (info->si_code != SI_KERNEL) forward_signal = sig;
}

void interrupts_install() {
  struct sigaction sa = {};
  sa.sa_sigaction = note_signal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: an open, a read or a wait that a signal interrupts
  // returns, and the run notices the signal at its next safe point.
  sa.sa_flags = SA_SIGINFO;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

int interrupt_signal() { return received_signal; }

void interrupts_reset() { received_signal = 0; }

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    default: return "a signal";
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
