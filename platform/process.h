// Process services over POSIX: the running program's own path, starting a
// program and waiting for it, and the interrupt signals.
#pragma once

#include <string>
#include <vector>

// The full path of the running executable as the system names the loaded
// program file, whatever the user typed to start it. Where /proc does not
// say, the path the program was started by is resolved against the current
// directory, and failing that executable_path_from_argv0. Call it before
// the current directory changes. Returns 0, or -1 with errno set.
int own_executable_path(const char* argv0, std::string* path);
// Where argv0 leads, as the shell that started the program found it: a
// name with a "/" resolved against the current directory, a bare name
// looked up on PATH (/usr/bin:/bin when PATH is unset). Returns 0, or -1
// with errno set.
int executable_path_from_argv0(const char* argv0, std::string* path);

// Makes sure descriptors 0, 1 and 2 are open, so that nothing opened later
// takes their place (and progress meant for standard error never lands in
// a file being written). A closed one is opened on /dev/null; where there
// is no such device (a bare chroot), on a handle that can be neither read
// nor written, so reads and writes fail harmlessly. Call before anything
// else is opened. 0, or -1.
int standard_handles_open();

// Starts program with the given argument vector (argv[0] included, null
// terminated), with the environment envp (null: the process's own), the
// process's current directory and standard handles, in a process group of its own, and waits for it
// to end. Where the installer has the foreground of its controlling terminal, the program's group
// gets it while it runs (the terminal's Ctrl-C and Ctrl-Z reach the program; a Ctrl-Z stops the
// installer with it, and fg continues both; a program that a Ctrl-C or Ctrl-\ ends passes that
// interrupt on to the installer). An interrupt that comes for the
// installer while the program runs is passed on to the program's whole
// group, which then has COMMAND_GRACE_SECONDS to end, the program and
// whatever it started in the group alike, before it is killed (SIGKILL).
// Returns its exit status (128 + signal when a signal ended it), or -1
// with errno when it could not be started, EINTR when an interrupt had
// come before the start.
constexpr int COMMAND_GRACE_SECONDS = 5;
// What becomes of a program's standard output and standard error. A
// handle not taken stays the installer's own. Each one taken goes to a
// pipe that the wait reads whenever the program writes, so a program
// never waits on a full pipe; take gets every piece as it comes, with
// from the handle it was written to (1 or 2; 1 when merged: both through
// one pipe, in the order written). Once the program has ended, what is
// in the pipes is read and they are closed: a program it left running in
// the background finds its output closed (a write then fails with EPIPE,
// or ends it by SIGPIPE).
struct ProgramOutput {
  bool take_stdout = false;
  bool take_stderr = false;
  bool merged = false;
  void (*take)(void* context, int from, const char* bytes, size_t length) = nullptr;
  void* context = nullptr;
};
int run_program_wait(const char* program, char* const argv[], char* const envp[] = nullptr,
                     const ProgramOutput* output = nullptr);
// Whether the handle is a terminal.
bool handle_is_terminal(int handle);
// Writes all of bytes to the handle, as far as it takes them.
void handle_write_all(int handle, const char* bytes, size_t length);

// The process's environment, "NAME=value" each, with every entry of set in
// place of the variable of its NAME (added where there is none): for
// run_program_wait, through pointers to these strings.
std::vector<std::string> environment_with(const std::vector<std::string>& set);

int process_id();
// The local date and time now, "2026-03-01 14:05:09 +0100".
std::string local_time_now();
// The same for a time in seconds since 1970 (UTC), "" where the system
// cannot convert it.
std::string local_time_text(long long when);
// The processors this process may run on (its affinity mask), at least 1.
unsigned processor_count();

// SIGINT, SIGTERM, SIGHUP and SIGQUIT only note that they came; the run
// looks at interrupt_signal() at its safe points and stops there. System
// calls are not restarted after them, so none waits on. SIGXFSZ and SIGPIPE
// are ignored: a write over the file size limit fails with EFBIG, one to a
// closed pipe with EPIPE, instead of ending the process.
void interrupts_install();
int interrupt_signal();            // 0, or the number of the first signal received
void interrupts_reset();           // forgets a received signal (tests)
const char* signal_name(int sig);  // "SIGINT", ...

// The directory the process works in, and everything it names relative
// paths by. 0, or -1 with errno set.
int process_change_dir(const char* path);
// The directory path, and each missing one above it, made (mode 0777 &
// ~umask) where it is not there yet. 0 when path is a directory
// afterwards, or -1 with errno set (ENOTDIR when something else stands
// there).
int dir_create_all(const char* path);
// Whether the process may create and remove names in the directory path:
// 0, or -1 with errno (EACCES, EROFS, ...) saying why not.
int dir_writable(const char* path);
