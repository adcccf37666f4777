#include "install/maintenance.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/paths.h"
#include "install/member.h"
#include "install/state.h"
#include "platform/file.h"
#include "platform/process.h"
#include "screen/screen.h"

void delete_file(const RecordHeader* header) {
  char name[NAME_BUFFER_SIZE];
  record_name(header, name);
  // Taken from the current directory, never from the target directory.
  std::string path = host_path(name);
  clear_attributes(path.c_str());
  int delete_error = path_delete(path.c_str()) == 0 ? 0 : errno;
  // A name that was never there is no failure; one that is still there is.
  if (path_exists(path.c_str())) note_failure(path, delete_error);
}

// What the command interpreter lookup found.
constexpr int INTERPRETER_NONE = 0;   // "COMSPEC" names nothing that exists: no command runs
constexpr int INTERPRETER_NAMED = 1;  // a program, given "/c" and the command text
constexpr int INTERPRETER_SHELL = 2;  // no "CMD.EXE" anywhere: "/bin/sh -c" runs the text

// The command interpreter: the program "COMSPEC" names, else "CMD.EXE" in
// the current directory or on "PATH", else the shell. *program is set for
// INTERPRETER_NAMED only.
static int find_interpreter(std::string* program) {
  if (const char* comspec = getenv("COMSPEC")) {
    if (path_kind(comspec) != PATH_FILE) return INTERPRETER_NONE;
    *program = comspec;
    return INTERPRETER_NAMED;
  }
  if (path_kind("CMD.EXE") == PATH_FILE)
    return path_resolve("CMD.EXE", program) == 0 ? INTERPRETER_NAMED : INTERPRETER_NONE;
  // A "PATH" written for "CMD.EXE" separates its entries by ";", the host's
  // by ":"; either separates here.
  if (path_search(getenv("PATH"), ":;", "CMD.EXE", program) == 0) return INTERPRETER_NAMED;
  return INTERPRETER_SHELL;
}

void run_command(const RecordHeader* header) {
  char text[NAME_BUFFER_SIZE];
  record_name(header, text);
  char status[80];
  snprintf(status, sizeof status, "Executing: %s", text);
  show_status(status);
  begin_command_area();
  fflush(nullptr);
  // The command text goes over exactly as the record holds it: the
  // interpreter parses it, the installer neither quotes nor expands it.
  std::string program;
  int interpreter = find_interpreter(&program);
  if (interpreter == INTERPRETER_NAMED) {
    char* argv[] = {program.data(), const_cast<char*>("/c"), text, nullptr};
    run_program_wait(program.c_str(), argv);
  } else if (interpreter == INTERPRETER_SHELL) {
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), text, nullptr};
    run_program_wait("/bin/sh", argv);
  }
  // Its exit status is the command's own business.
  end_command_area();
}

void touch_file(const RecordHeader* header) {
  char name[NAME_BUFFER_SIZE];
  record_name(header, name);
  std::string path = host_path(member_path(name));
  clear_attributes(path.c_str());
  bool created = false;
  member_handle = file_open_keep(path.c_str(), &created);
  if (member_handle < 0) {
    int open_error = errno;
    // One that is there but cannot be opened keeps its date; only a file
    // that is missing afterwards is a failure.
    if (!path_exists(path.c_str())) note_failure(path, open_error);
    return;
  }
  stamp_file(member_handle, record_date(header), record_time(header));
  file_close(member_handle);
  member_handle = -1;
}
