// The real installer as a child process with what run_process (support.h)
// does not give it: closed or broken standard handles, a memory limit, a
// deadline, and signals from the test while it runs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support.h"

struct ChildSetup {
  std::vector<std::string> env;  // "NAME=value" added, "NAME" alone removed
  bool close_stdin = false;
  bool close_stderr = false;
  bool stderr_to_closed_pipe = false;  // a pipe whose read end is closed
  long memory_limit = -1;              // RLIMIT_AS in bytes
  long file_size_limit = -1;           // RLIMIT_FSIZE in bytes
};

// Started in cwd with stdin from /dev/null, stdout and stderr to files,
// no controlling terminal, umask 022 and no core files.
struct Child {
  pid_t pid = -1;
  Scratch io;
};
void start_child(Child* c, const std::vector<std::string>& argv, const std::string& cwd,
                 const ChildSetup& setup = {});
// Waits for the child to end. One still running after deadline_seconds is
// killed and gets the status -1: it hung.
RunResult finish_child(Child* c, int deadline_seconds = 30);
RunResult run_child(const std::vector<std::string>& argv, const std::string& cwd,
                    const ChildSetup& setup = {}, int deadline_seconds = 30);

// Polls until done() holds; false when it did not within deadline_seconds.
bool wait_until(const std::function<bool()>& done, int deadline_seconds = 30);
