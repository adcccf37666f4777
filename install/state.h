// The run's state and the helpers every record uses. The walk (run.cc),
// member extraction (member.cc) and the maintenance records
// (maintenance.cc) all work on these; this unit depends on none of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/format.h"
#include "archive/reader.h"
#include "archive/unpack.h"
#include "platform/file.h"

// Process-wide, and set back by reset_run_state at the start of each run.
extern bool updating;        // "CONFIG.DAT" was there at start
extern bool replacing;       // false inside a keep section
extern bool target_set;      // a REC_DIR was carried out
extern std::string target_dir;  // never empty once set: "" is taken as "."
extern int exe_handle;       // the installer file, read at offsets: its position is not used
extern uint64_t exe_length;
// The archive position: behind the header the walk read last and behind
// each step of its member's data that was copied or passed over.
extern uint64_t archive_position;
// The installer file read ahead: the walk's headers and small members.
extern ReadAhead window;
// Member data are copied in the kernel, file to file, until the system
// says it cannot; then through the window.
extern bool kernel_copy;
// The process number, as the temporaries' names carry it.
extern std::string process_tag;
extern uint64_t archive_start;  // where the first record begins
extern PathStat exe_file;    // the installer file as opened: which file it is
extern int member_handle;    // the member file being written, or -1
extern uint32_t remaining;   // member bytes not yet requested from the archive
// The unpacked length that a compressed-member marker announced for the
// next member, or -1: it is stored. Set by the walk for one record.
extern int64_t pending_unpacked_length;
// The offset of the member that a copy marker names for the next member,
// or -1: the member holds its own data. Set by the walk for one record.
extern int64_t pending_copy_of;
// While a copy is written, its data are read at the earlier member's place
// in the archive, but the bar stays where the walk is: the position the
// bar shows then, or 0 when it follows archive_position.
extern uint64_t progress_held_at;
// The decoder of compressed members, made by the first run and kept.
extern Unpacker* unpacker;

// What the copy of the current member came to. The copy reads the whole
// member through a failed write, so that the progress bar moves through
// its data as through any other; these say afterwards whether the file is
// whole.
struct CopyOutcome {
  uint64_t copied;        // bytes read from the archive
  uint64_t content;       // bytes of the member itself (unpacked) handed to the file
  const char* unpack_fault;  // why a compressed member's data failed, or nullptr
  int read_error;         // errno of a failed read, or 0
  int write_error;        // errno of the first failed write, or 0
  bool looks_executable;  // the data begin as a program or a script does
};
extern CopyOutcome copy_outcome;

// Something the package asked for that is not so on disk. Each one goes to
// standard error once the screen has been left.
struct Failure {
  std::string path;
  std::string reason;
};
extern std::vector<Failure> failures;
// What is worth saying but no failure (a command's exit status), each a
// line on standard error after the screen.
extern std::vector<std::string> notices;
// The directories whose leftover temporaries have been removed in this run.
extern std::vector<PathStat> cleaned_dirs;
// The directory the last member went to, as it was found then, so that
// member after member into one directory costs no look at it. Forgotten
// where the tree may have changed under its name (a directory made, a
// command run).
struct DirSeen {
  std::string path;  // the member's directory in host form ("." for none)
  PathStat info;     // valid when path is not empty
};
extern DirSeen dir_seen;

void reset_run_state();

// The path of name under the target directory, in the archive's form
// ("%s\%s"); without a REC_DIR before it, name alone.
std::string member_path(const char* name);

// The directory part of a host path: "." for a bare name.
std::string dir_of(const std::string& path);

// Gives a path back its write bit, so that a file installed read-only gives
// way to the one that replaces or deletes it; a path that does not exist is
// left alone, and so is anything but a regular file: a symbolic link is
// never followed, so no mode outside the directory changes. 0, or -1.
int clear_attributes(const char* path);

// The progress bar for the archive position.
void redraw_progress();
// Passes over the data of a REC_FILE record that is not written, and shows
// them as read on the progress bar.
void pass_over_member(const RecordHeader* header);

void note_failure(const std::string& path, int error);
void note_failure_text(const std::string& path, const char* reason);
