#include "install/maintenance.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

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

// The command interpreter: the program "COMSPEC" names, else "CMD.EXE" in
// the current directory or on "PATH". Returns false when "COMSPEC" names
// nothing that exists (then nothing is started); an empty *program means
// no interpreter of that kind was found.
static bool find_interpreter(std::string* program) {
  program->clear();
  if (const char* comspec = getenv("COMSPEC")) {
    if (path_kind(comspec) != PATH_FILE) return false;
    *program = comspec;
    return true;
  }
  if (path_kind("CMD.EXE") == PATH_FILE) return path_resolve("CMD.EXE", program) == 0;
  // Entries are separated by ";" on the original platform and by ":" here;
  // either separates.
  path_search(getenv("PATH"), ":;", "CMD.EXE", program);
  return true;
}

void run_command(const RecordHeader* header) {
  char text[NAME_BUFFER_SIZE];
  record_name(header, text);
  char status[80];
  snprintf(status, sizeof status, "Executing: %s", text);
  show_status(status);
  begin_command_area();
  fflush(nullptr);
  std::string program;
  if (find_interpreter(&program)) {
    // The command text goes over exactly as the record holds it: the
    // interpreter parses it, the installer neither quotes nor expands it.
    if (!program.empty()) {
      char* argv[] = {program.data(), const_cast<char*>("/c"), text, nullptr};
      run_program_wait(program.c_str(), argv);
    } else {
      char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), text, nullptr};
      run_program_wait("/bin/sh", argv);
    }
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
