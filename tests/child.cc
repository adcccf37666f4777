/*
 * Runs a program as a child whose handles, limits, environment and signals are set beforehand, and
 * reports how it ended. start_child forks and returns in the parent at once, while the child half
 * sets itself up and ends in execv; finish_child waits for it and reads the two output files,
 * which live in the Child's scratch directory in between. A test that acts on the running program
 * calls these two itself, with wait_until between them; run_child does both in a row.
 */
#include "tests/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

static void set_limit(int resource, long bytes) {
  struct rlimit limit = {(rlim_t)bytes, (rlim_t)bytes};
  setrlimit(resource, &limit);
}

void start_child(Child* c, const std::vector<std::string>& argv, const std::string& cwd,
                 const ChildSetup& setup) {
  std::string out_path = c->io.path("out"), err_path = c->io.path("err");
  c->pid = fork();
  if (c->pid != 0) return;
  setsid();
  int in = open("/dev/null", O_RDONLY);
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (setup.stderr_to_closed_pipe) {
    int p[2];
    if (pipe(p) != 0) _exit(126);
    // Handle 2 ends as the one write end of a pipe nobody reads, so a write there raises SIGPIPE,
    // set to its default further down.
    dup2(p[1], 2);
    close(p[0]);
    close(p[1]);
  }
  // The handles opened above are among those dropped here, so this has to follow the dup2 calls.
  for (int fd = 3; fd < 64; fd++) close(fd);
  if (setup.close_stdin) close(0);
  if (setup.close_stderr) close(2);
  if (chdir(cwd.c_str()) != 0) _exit(126);
  umask(022);
  set_limit(RLIMIT_CORE, 0);
  if (setup.memory_limit >= 0) set_limit(RLIMIT_AS, setup.memory_limit);
  if (setup.file_size_limit >= 0) set_limit(RLIMIT_FSIZE, setup.file_size_limit);
  // The test binary may ignore or block signals; the installer starts clean.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_DFL);
  for (const std::string& e : setup.env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos)
      unsetenv(e.c_str());
    else
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  // Reached only when execv fails; a plain exit would flush stdio buffers copied from the test
  // process a second time.
  _exit(127);
}

RunResult finish_child(Child* c, int deadline_seconds) {
  RunResult r;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_seconds);
  bool hung = false;
  while (waitpid(c->pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      hung = true;
      kill(c->pid, SIGKILL);
      waitpid(c->pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A death by signal counts as in a shell: SIGTERM, 15, gives 143. A hang is -1, since status
  // then tells only of the SIGKILL sent above.
  r.status = hung ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(c->io.path("out"));
  r.err = read_file(c->io.path("err"));
  c->pid = -1;
  return r;
}

RunResult run_child(const std::vector<std::string>& argv, const std::string& cwd,
                    const ChildSetup& setup, int deadline_seconds) {
  Child c;
  start_child(&c, argv, cwd, setup);
  return finish_child(&c, deadline_seconds);
}

bool wait_until(const std::function<bool()>& done, int deadline_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}
