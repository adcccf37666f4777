// Process services over POSIX: the running program's own path, starting a
// program and waiting for it, and the interrupt signals.
#pragma once

#include <string>

// The full path of the running executable as the system names the loaded
// program file, whatever the user typed to start it. Falls back to
// executable_path_from_argv0 where the system does not say. Returns 0, or
// -1 with errno set.
int own_executable_path(const char* argv0, std::string* path);
// Where argv0 leads, as the shell that started the program found it: a
// name with a "/" resolved against the current directory, a bare name
// looked up on PATH (/usr/bin:/bin when PATH is unset). Returns 0, or -1
// with errno set.
int executable_path_from_argv0(const char* argv0, std::string* path);

// Starts program with the given argument vector (argv[0] included, null
// terminated), with the process's environment, current directory and
// standard handles, and waits for it to end. Returns its exit status
// (128 + signal when a signal ended it), or -1 when it could not be started.
int run_program_wait(const char* program, char* const argv[]);

int process_id();
// The processors this process may run on (its affinity mask), at least 1.
unsigned processor_count();

// SIGINT, SIGTERM and SIGHUP only note that they came; the run looks at
// interrupt_signal() at its safe points and stops there. SIGXFSZ is
// ignored, so a write over the file size limit fails with EFBIG instead of
// ending the process.
void interrupts_install();
int interrupt_signal();  // 0, or the number of the first signal received
void interrupts_reset();  // forgets a received signal (tests)
const char* signal_name(int sig);  // "SIGINT", ...
