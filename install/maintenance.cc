#include "install/maintenance.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/identity.h"
#include "archive/message.h"
#include "archive/paths.h"
#include "archive/requirement.h"
#include "archive/walk.h"
#include "install/backup.h"
#include "install/durable.h"
#include "install/member.h"
#include "install/modes.h"
#include "install/output.h"
#include "install/recording.h"
#include "install/state.h"
#include "platform/cp437.h"
#include "platform/file.h"
#include "platform/process.h"
#include "screen/screen.h"

// A delete or deltree once a member failed before it in the run: what
// stands at path stays, and a notice says why. The failure may be the new
// version of what it deletes (a program renamed: "file bin/termmux", then
// "delete bin/tmux"), and deleting the old one would leave neither. The
// run is incomplete and the installer kept, so the next run that installs
// everything carries out the delete. True when path is kept so.
static bool kept_after_a_failure(Run* run, const std::string& path) {
  PathStat st;
  if (run->failed_member.empty() || path_stat(path.c_str(), NOFOLLOW, &st) != 0) return false;
  run->notices.push_back(shortened_in_middle(path, 480) + ": not deleted, since " +
                         shortened_in_middle(run->failed_member, 480) +
                         " failed before it in this run; it stays until a run installs the "
                         "package whole");
  return true;
}

void delete_file(Run* run, const Entry* e) {
  // Taken from the current directory, never from the target directory. A
  // symbolic link is removed itself; what it points to stays as it was.
  std::string path = walk_path(&run->walk, e->kind, e->name);
  show_step(("Deleting: " + path).c_str());
  int error;
  DirRef dir = record_dir(run, path, &error);
  // A name whose directory is not there was never there: no failure.
  if (!dir) {
    if (error && error != ENOENT && error != ENOTDIR) note_failure(run, path, error);
    return;
  }
  if (kept_after_a_failure(run, path)) return;
  const char* name = base_of(path);
  PathStat st;
  const bool is_dir = path_stat_at(dir->handle, name, NOFOLLOW, &st) == 0 && st.kind == STAT_DIR;
  // An update that keeps a backup moves what it deletes there (an empty
  // directory alone: what a full one holds may be the user's).
  std::vector<std::string> inside;
  int inner = is_dir && run->backup.active ? dir_open_nofollow_at(dir->handle, name) : -1;
  if (inner >= 0) dir_list_at(inner, &inside), file_close(inner);
  if ((!is_dir || (inner >= 0 && inside.empty())) && backup_take(run, *dir, name, path)) {
    note_dir_changed(run, dir);
    return;
  }
  if (is_dir) {
    // An obsolete directory goes only when it is empty: what it holds may
    // be the user's, and deltree says so when the package means it.
    if (dir_remove_at(dir->handle, name) == 0) {
      note_dir_changed(run, dir);
    } else if (errno == ENOTEMPTY || errno == EEXIST) {
      note_failure_text(run, path, "is a directory that is not empty; it stays");
    } else {
      note_failure(run, path, errno);
    }
    return;
  }
  // No write bit is given back: the name goes without one, and another
  // name of the file (a hard link) keeps the file's mode.
  int delete_error = path_delete_at(dir->handle, name) == 0 ? 0 : errno;
  if (!delete_error) note_dir_changed(run, dir);
  // A name that was never there is no failure; one that is still there is.
  if (delete_error && path_stat_at(dir->handle, name, NOFOLLOW, &st) == 0)
    note_failure(run, path, delete_error);
}

// Why a deltree left something, for its line: what stayed is named when
// it lies inside the tree.
static std::string tree_stays_reason(const std::string& path, const std::string& stayed,
                                     int error) {
  const char* why = error == EXDEV       ? "is a mount point; it stays with all it holds"
                    : error == ESTALE    ? "was moved or replaced while it was removed; it stays"
                    : error == ENOTEMPTY ? "is not empty; it stays"
                                         : strerror(error);
  if (stayed.size() > path.size()) {
    // What stays may lie thousands of bytes deep: its middle gives way.
    return "not all of it could be removed: " + shortened_in_middle(stayed, 480) +
           (error == EXDEV || error == ESTALE || error == ENOTEMPTY ? " " : ": ") + why;
  }
  if (error == ENOTDIR || error == ELOOP)
    return "a symbolic link or a file stands along its path; not followed";
  if (error == ENOTEMPTY) return "not all of it could be removed: something in it stays";
  return why;
}

void delete_tree(Run* run, const Entry* e) {
  std::string path = walk_path(&run->walk, e->kind, e->name);
  show_line(("Deleting: " + path).c_str());
  if (kept_after_a_failure(run, path)) return;
  // Beneath the installation directory only, and never through a link.
  PathStat before;
  bool there = path_stat(path.c_str(), NOFOLLOW, &before) == 0;
  std::string stayed;
  int error;
  std::string refusal;
  // An update that keeps a backup moves the tree there whole, where it
  // can: one rename, and the rollback's one rename back.
  if (there && run->backup.active) {
    DirRef parent = run_dir(run, directory_of(path), &error, &refusal);
    if (parent && backup_take(run, *parent, base_of(path), path)) {
      note_dir_changed(run, parent);
      return;
    }
  }
  if (dir_remove_tree(path.c_str(), &stayed) != 0) {
    int error = errno;
    note_failure_text(run, path, tree_stays_reason(path, stayed, error).c_str());
  }
  DirRef parent = there ? run_dir(run, directory_of(path), &error, &refusal) : DirRef();
  if (parent) note_dir_changed(run, parent);
}

// What the command interpreter lookup found.
constexpr int INTERPRETER_NONE = 0;   // "CMD.EXE" is there but cannot be resolved: errno says why
constexpr int INTERPRETER_NAMED = 1;  // a program, given "/c" and the command text
constexpr int INTERPRETER_SHELL = 2;  // no "CMD.EXE" anywhere: "/bin/sh -c" runs the text

// The line that says why a program found as the interpreter is not run.
static std::string distrust_text(const char* found, const PathDistrust& why) {
  char owner[64] = "may be changed by its group or by others";
  if (why.reason == DISTRUST_OWNER)
    snprintf(owner, sizeof owner, "is owned by another user (uid %u)", why.owner);
  return std::string(found) + ": not taken as the command interpreter: " + why.path + " " + owner +
         "; commands run with /bin/sh";
}

// A program found as the interpreter runs the package's commands as the
// running user: it is taken only where nobody else could have put it
// there or changed it (path_check_trusted), since another user who may
// write the installation directory could plant a "CMD.EXE" for the next
// run of the superuser. Otherwise the shell runs the commands, and one
// notice says why. *program becomes the resolved path.
static int trusted_or_shell(Run* run, const char* found, std::string* program) {
  std::string resolved;
  PathDistrust why;
  if (path_check_trusted(program->c_str(), &resolved, &why) == 0) {
    *program = resolved;
    return INTERPRETER_NAMED;
  }
  if (errno != EPERM) return INTERPRETER_NONE;
  std::string notice = distrust_text(found, why);
  bool said = false;
  for (const std::string& n : run->notices) said = said || n == notice;
  if (!said) run->notices.push_back(notice);
  *program = "/bin/sh";
  return INTERPRETER_SHELL;
}

// The command interpreter: the program "COMSPEC" names, else "CMD.EXE" in
// the current directory or on "PATH", else the shell; one found is taken
// only when it is trusted (trusted_or_shell). *program is what was found
// or looked for. A "COMSPEC" that names no program is named all the same:
// the start fails and says why.
static int find_interpreter(Run* run, std::string* program) {
  if (const char* comspec = getenv("COMSPEC")) {
    *program = comspec;
    if (!path_exists(comspec)) return INTERPRETER_NAMED;
    return trusted_or_shell(run, "COMSPEC", program);
  }
  PathStat cmd;
  if (path_stat("CMD.EXE", FOLLOW, &cmd) == 0 && cmd.kind == STAT_FILE) {
    *program = "CMD.EXE";
    return trusted_or_shell(run, "CMD.EXE", program);
  }
  // A "PATH" written for "CMD.EXE" separates its entries by ";", the host's
  // by ":"; either separates here.
  if (path_search(getenv("PATH"), ":;", "CMD.EXE", program) == 0)
    return trusted_or_shell(run, "CMD.EXE", program);
  *program = "/bin/sh";
  return INTERPRETER_SHELL;
}

// The package's words as a command sees them: UTF-8, as a shell script
// reads them, whatever the terminal; "" where the package names none.
static std::string word_value(const Identity* identity, uint8_t word) {
  if (!identity->given[word]) return "";
  const std::string& text = identity->text[word];
  std::string value;
  cp437_translate(text.data(), (int)text.size(), true, &value);
  return value;
}

void prepare_commands(Run* run, const Identity* identity) {
  std::string here;
  if (path_resolve(".", &here) != 0) here = ".";
  run->command_env = {
      "INSTALL_DIR=" + here,
      std::string("INSTALLER=") + run->self,
      std::string("INSTALL_MODE=") + install_mode(run),
      "PRODUCT=" + word_value(identity, WORD_PRODUCT),
      "VERSION=" + word_value(identity, WORD_VERSION),
  };
  // The version the installation record names: empty for a new one.
  if (run->recording) run->command_env.push_back("PREVIOUS_VERSION=" + run->previous.version);
}

int run_command_text(Run* run, char* text, std::string* program) {
  // The command text goes over exactly as the record holds it: the
  // interpreter parses it, the installer neither quotes nor expands it.
  // The arguments and the environment are entries of their own, never
  // spliced into the text, so nothing the user gives is parsed as a
  // command.
  int interpreter = find_interpreter(run, program);
  if (interpreter == INTERPRETER_NONE) return -1;
  std::vector<char*> argv;
  if (interpreter == INTERPRETER_NAMED) {
    argv = {program->data(), const_cast<char*>("/c"), text};
  } else {
    // "sh" stands in "$0", as it always did, so the arguments are "$1" on.
    argv = {const_cast<char*>("sh"), const_cast<char*>("-c"), text, const_cast<char*>("sh")};
    if (run->options.arguments.empty()) argv.pop_back();
  }
  for (std::string& a : run->options.arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment_with(run->command_env);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Its output into the command area and the log, where there are such.
  ProgramOutput output = command_output(run);
  return run_program_wait(program->c_str(), argv.data(), envp.data(), &output);
}

void run_command(Run* run, const Entry* e) {
  // Its long text when it has one: an alias is for older readers.
  std::string command_text = e->name;
  char* text = command_text.data();
  if (run->options.noexec) {
    run->notices.push_back(std::string("command \"") + text + "\" not run (--noexec)");
    return;
  }
  show_status(("Executing: " + command_text).c_str());
  begin_command_area();
  fflush(nullptr);
  std::string program;
  int exit_status = run_command_text(run, text, &program);
  int start_error = exit_status < 0 ? errno : 0;
  end_command_area();
  std::string command = std::string("command \"") + text + "\"";
  if (exit_status < 0) {
    // Not started because an interrupt came first: the run reports that.
    if (start_error == EINTR && interrupt_signal()) return;
    std::string reason =
        "cannot start " + program + ": " + strerror(start_error ? start_error : EIO);
    note_failure_text(run, command, reason.c_str());
  } else if (exit_status > 0 && !interrupt_signal()) {
    // A plain command that ran is carried out, whatever it answered:
    // packages rely on that. One that must succeed has failed. One the
    // interrupt ended is told by the interrupt's line.
    std::string said = "exited with status " + std::to_string(exit_status);
    if (e->checked)
      note_failure_text(run, command, said.c_str());
    else
      run->notices.push_back(command + " " + said);
  }
}

int check_requirements(Run* run) {
  std::vector<std::string> commands;
  if (read_requirements(&run->archive, &commands) != ARCHIVE_OK) {
    const ArchiveFault& f = run->archive.fault;
    report_line("%s: damaged package at offset %llu: %s", run->self, (unsigned long long)f.offset,
                f.text);
    return EXIT_DAMAGED;
  }
  for (std::string& command : commands) {
    const char* text = command.c_str();
    if (run->options.noexec) {
      run->notices.push_back("requirement \"" + command + "\" not run (--noexec)");
      continue;
    }
    // Nothing is on the screen yet: the command writes to the terminal
    // as it would from a shell.
    fflush(nullptr);
    std::string program;
    int status = run_command_text(run, command.data(), &program);
    int error = status < 0 ? errno : 0;
    if (int sig = interrupt_signal()) {
      report_line("interrupted by %s; nothing was installed; %s is kept", signal_name(sig),
                  run->self);
      return 128 + sig;
    }
    if (status < 0) {
      report_line("requirement \"%s\" cannot start %s: %s; nothing was installed; %s is kept", text,
                  program.c_str(), strerror(error ? error : EIO), run->self);
      return EXIT_INCOMPLETE;
    }
    if (status != 0) {
      report_line("requirement \"%s\" failed (status %d); nothing was installed; %s is kept", text,
                  status, run->self);
      return EXIT_INCOMPLETE;
    }
  }
  return 0;
}

static const char HARD_LINKED[] = "has more than one name (a hard link); its date is left as it is";

void touch_file(Run* run, const Entry* e) {
  std::string path = walk_path(&run->walk, e->kind, e->name);
  const DirRef before = run->dir_in_use;
  int error;
  DirRef dir = record_dir(run, path, &error);
  if (!dir) {
    if (error) note_failure(run, path, error);
    return;
  }
  const char* name = base_of(path);
  // Only a regular file is dated: a link is not followed out of the
  // directory, and a FIFO or a device is never opened.
  PathStat info;
  // A file with another name (a hard link) is left as it is: its date
  // and mode are those of every name, wherever those stand.
  bool present = path_stat_at(dir->handle, name, NOFOLLOW, &info) == 0;
  if (present && info.kind != STAT_FILE) {
    note_failure_text(
        run, path,
        info.kind == STAT_LINK ? "is a symbolic link, not followed" : "is not a regular file");
    return;
  }
  if (present && info.links > 1) {
    note_failure_text(run, path, HARD_LINKED);
    return;
  }
  if (dir != before) remove_leftovers_in(run, *dir);
  // Its mode and date (or its being there) kept for a rollback.
  if (!backup_change(run, *dir, name, path, true) || !backup_sync(run)) return;
  clear_attributes(dir->handle, name);
  bool created = false;
  int handle = file_open_keep_at(dir->handle, name, &created);
  if (handle < 0) {
    int open_error = errno;
    // One that is there but cannot be opened keeps its date; only a file
    // that is missing afterwards is a failure.
    if (path_stat_at(dir->handle, name, NOFOLLOW, &info) != 0) note_failure(run, path, open_error);
    return;
  }
  if (created) note_dir_changed(run, dir);
  // Linked meanwhile, between the look and the open: left as it is too.
  PathStat opened;
  if (file_stat(handle, &opened) == 0 && opened.links > 1) {
    note_failure_text(run, path, HARD_LINKED);
  } else {
    // The exact date of a metadata marker in place of the packed one.
    if (!(e->meta.given & META_DATE))
      stamp_file(handle, record_date(&e->header), record_time(&e->header));
    if (int error = set_package_meta(handle, &e->meta, nullptr)) note_failure(run, path, error);
  }
  file_close(handle);
}
