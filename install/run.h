// The installation run: its entry, the state it shares with member
// extraction and the maintenance records, and the failure record.
#pragma once

#include <cstdint>
#include <string>

#include "archive/format.h"

// The whole job. argv[0] is the full path of the running installer file;
// no other argument is read. Returns the process's exit status:
constexpr int EXIT_DONE = 0;         // every record carried out
constexpr int EXIT_INCOMPLETE = 1;   // some items failed; the installer is kept
constexpr int EXIT_DAMAGED = 2;      // refused before anything was done
constexpr int EXIT_NO_INSTALLER = 255;  // the installer cannot open its own file
// After an interrupt: 128 + the signal's number.
int run_installation(int argc, char** argv);

// Gives a path back its write bit (the read-only attribute of the original
// file system); a path that does not exist is left alone. 0, or -1.
int clear_attributes(const char* path);

// Run state, process-wide.
extern bool updating;        // "CONFIG.DAT" was there at start
extern bool replacing;       // false inside a keep section
extern bool target_set;      // a REC_DIR was carried out
extern std::string target_dir;
extern int exe_handle;       // the installer file; its position is the archive position
extern uint64_t exe_length;

// The path of name under the target directory, in the archive's form
// ("%s\%s"), and any archive path with "\" turned into the host's "/".
std::string member_path(const char* name);
std::string host_path(const std::string& archive_path);

// The progress bar for the archive position.
void redraw_progress();

// Something the package asked for that is not so on disk. Each one goes to
// standard error once the screen has been left.
void note_failure(const std::string& path, int error);
void note_failure_text(const std::string& path, const char* reason);
