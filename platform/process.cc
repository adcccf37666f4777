#include "platform/process.h"

#include "platform/file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <sched.h>
#include <spawn.h>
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

int run_program_wait(const char* program, char* const argv[]) {
  // The child starts with the default disposition for the interrupt
  // signals, whatever the installer's own handlers do.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = posix_spawn(&pid, program, nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int process_id() { return (int)getpid(); }

unsigned processor_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return (unsigned)CPU_COUNT(&set);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? (unsigned)online : 1;
}

static volatile sig_atomic_t received_signal = 0;

static void note_signal(int sig) {
  if (!received_signal) received_signal = sig;
}

void interrupts_install() {
  struct sigaction sa = {};
  sa.sa_handler = note_signal;
  sigemptyset(&sa.sa_mask);
  // Restarted system calls: the run notices the signal at its next safe
  // point instead of seeing a read or a wait fail half-way.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGXFSZ, SIG_IGN);
}

int interrupt_signal() { return received_signal; }

void interrupts_reset() { received_signal = 0; }

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}
