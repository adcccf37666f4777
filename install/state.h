// The run's state and the helpers every record uses. The walk (run.cc),
// member extraction (member.cc), the maintenance records (maintenance.cc)
// and the settling of written files (durable.cc) all work on one Run,
// which the walk owns and passes on by pointer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/archive.h"
#include "archive/digest.h"
#include "archive/entry.h"
#include "archive/format.h"
#include "archive/meta.h"
#include "archive/reader.h"
#include "archive/unpack.h"
#include "archive/walk.h"
#include "install/backup.h"
#include "install/durable.h"
#include "install/output.h"
#include "install/record.h"
#include "install/run.h"
#include "platform/file.h"

// Something the package asked for that is not so on disk. Each one goes to
// standard error once the screen has been left.
struct Failure {
  std::string path;
  std::string reason;
};

struct Ahead;

struct Run {
  const char* self;  // the installer file's path, as the run names it
  RunOptions options;
  // The package's own directory when the run takes it (default_target),
  // which options.target then names, and self made absolute to outlive
  // the change into it.
  std::string package_dir;
  std::string absolute_self;
  // The installer file, read at offsets through the archive handle: its
  // position is not used.
  int exe_handle = -1;
  PathStat exe_file{};  // as opened: which file it is
  // The handle: the file's length and the first record once validated,
  // the window, the fault.
  Archive archive{};
  uint64_t dictionary_at = 0;    // the dictionary's first record, or 0 for none
  uint64_t digest_at = 0;        // the digest record, or 0 for none
  Unpacker* unpacker = nullptr;  // the decoder of compressed members
  // The decoder that runs ahead of the walk on its own thread, or null:
  // the walk then unpacks each member itself (unpacker). It serves a
  // package with compressed members and no window above 8 MiB; it looks
  // for the sources of copies in one with copies.
  Ahead* ahead = nullptr;
  bool compressed_members = false;  // and none of them in a long window
  bool copies = false;
  // The installation directory, held locked for the whole run (as every
  // earlier installer locks it), or -1.
  int lock_handle = -1;
  // The lock file in it (LOCK_FILE_NAME), held locked for writing for the
  // whole run and removed at its end, or -1.
  int lock_file = -1;
  // The incomplete-run marker is there: found at the start, or made.
  bool marker_present = false;
  // The pinned signer's line to write before the first change; empty when
  // the pin stays as it is.
  std::string pin_line;
  // The package's version line to record beside the pin before the first
  // change; empty when the record stays as it is.
  std::string version_line;

  // Where the walk stands: the keep mode (walk.updating: "CONFIG.DAT" was
  // there at start) and the target directory.
  WalkPosition walk;

  // Member data are copied in the kernel, file to file, until the system
  // says it cannot; then through the window.
  bool kernel_copy = true;
  std::string process_tag;  // the process number, as the temporaries' names carry it
  // The directories whose leftover temporaries have been removed.
  std::vector<PathStat> cleaned_dirs;
  // The directory the last record went to, held open, so that member
  // after member into one directory costs no resolution of it. Let go
  // where the tree may have changed under its name (a directory made, a
  // deltree, a command), so that the next record finds what its path names
  // then.
  DirRef dir_in_use;
  Settling settling;  // the files written and not yet settled

  // What every command's environment adds ("NAME=value"): where it runs,
  // the installer, the kind of installation, the product's words.
  std::vector<std::string> command_env;

  // The first names of files with several names that this run wrote, by
  // the offset of their hard-link marker: what further names link to.
  std::map<uint64_t, std::string> hard_firsts;
  // The installation record, for a package that asks for one
  // (install/recording.h): the one found at the start, what this run
  // installs, and for the same package again, what is to be put back.
  bool recording = false;
  bool previous_found = false;
  InstallRecord previous;
  // Where each path of the record found stands among its lines.
  std::unordered_map<std::string, size_t> previous_at;
  InstallRecord record;  // its head filled at the start, its paths by the walk
  // Where each entry lands whatever the keep rule does with it: the paths
  // of keep-section files an update passes over.
  WalkPosition laid_out;
  // The same package again, some of its files missing or changed: only
  // the paths named here are written, and the modes they lost given back
  // (install/record.h's drift bits).
  bool repairing = false;
  std::unordered_map<std::string, unsigned> repair_paths;
  // The record names this package and everything is as recorded.
  bool nothing_to_do = false;
  // What an update of a record package changes, kept for a rollback
  // (install/backup.h), and the package's words for it.
  Backup backup;
  bool rollback_word = false;       // rollback: a failed update goes back
  bool keep_previous_word = false;  // keep-previous: the backup stays
  // The package's uninstaller name (written in the last settle), or empty.
  std::string uninstaller_name;
  // The package's exec-uninstall commands, which its uninstaller carries.
  std::vector<std::string> uninstall_commands;
  // The directory an uninstaller stands in, where it works without
  // --target.
  std::string uninstaller_dir;
  std::vector<std::string> rollback_commands;  // exec-rollback, in file order
  // The digests of the stored members the run copies in the kernel, taken
  // in the digest check beside the package's (install/recording.h), in
  // file order; empty where the package keeps no record.
  std::vector<DigestPart> stored_digests;
  // The record's text as prepare_record wrote it to its temporary, or
  // empty.
  std::string prepared_record;

  std::vector<Failure> failures;
  // The path of the first member that failed in this run (written, or put
  // in place when its held file settled), or empty: deletes and deltrees
  // after it keep what they would remove (install/maintenance.cc).
  std::string failed_member;
  // What is worth saying but no failure (a command's exit status), each a
  // line on standard error after the screen.
  std::vector<std::string> notices;
  // What the commands wrote on the screen, for after it.
  KeptOutput kept_output;
  // The directories made or met whose metadata marker gives a mode or a
  // date, in file order: set once every member is written.
  std::vector<std::pair<std::string, FileMeta>> dir_metas;
};

// Gives a name in a directory the run holds (its handle) back its write
// bit, so that a file installed read-only gives
// way to the one that replaces or deletes it; a path that does not exist is
// left alone, and so is anything but a regular file: a symbolic link is
// never followed, so no mode outside the directory changes. 0, or -1.
int clear_attributes(int dir, const char* name);

// The progress bar at a position of the installer file.
void redraw_progress(const Run* run, uint64_t position);
// A directory synced, the installation directory (".") through the handle
// that holds its lock where there is one. 0, or an errno.
int sync_directory(const Run* run, const char* path);

void note_failure(Run* run, const std::string& path, int error);
// The directory that holds the host path path of a record, held open
// (install/durable.h): the one the last record went to when it is the
// same, else resolved from the installation directory (open_dir_beneath).
// Null when it cannot be had: with *error 0 when it leads out through a
// link that may not lead it out, noted then as a failure that names the
// link (nothing is done at that path), else with *error the errno, for the
// caller to judge. Where the process has no handle left, the held files
// give theirs back and it is tried again.
DirRef record_dir(Run* run, const std::string& path, int* error);
// The same for the directory dir itself, nothing noted: *refusal says why
// a link may not lead it out.
DirRef run_dir(Run* run, const std::string& dir, int* error, std::string* refusal);
void note_failure_text(Run* run, const std::string& path, const char* reason);

// One line on standard error, "installer: " and the text, the whole line
// with its control bytes escaped: names in it come from the package.
void report_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
