// Paths in their two forms, and the temporary files written beside them.
//
// A name in the archive (REC_DIR, REC_DELETE, the target directory and a
// member's name joined) has "\" between its components; the host has "/".
// The packer turns the host paths of its manifest into archive paths, the
// installer turns archive paths into host paths before it touches a file.
#pragma once

#include <string>

#include "archive/format.h"
#include "platform/path_text.h"

// True when a path would reach outside the installation directory:
// absolute ("\" or "/" first) or with a ".." component, "\" and "/" both
// taken as separators.
bool path_leaves_directory(const char* name);
// The rule of a record's own field: path_leaves_directory, or a ":"
// anywhere, which an installer of the plain format takes for a drive. A
// long text may hold ":" (a name on Linux may); its plain alias never does.
bool name_leaves_directory(const char* name);
// True when a path names the directory it is taken from itself: no
// component but empty ones and ".". A deltree of such a name would be
// one of the whole installation directory.
bool name_is_base_directory(const char* name);
// Where the path component that begins at p ends: at the next "\\" or
// "/", or at the text's end.
const char* path_component_end(const char* p);

// The files the installer keeps for itself in the directories it works in:
// the incomplete-run marker, the lock file, the pinned signer and the
// version recorded beside it and the installation record in the
// installation directory, and the temporary files,
// PARTIAL_PREFIX, the process number, "-" and the name of the file they
// are to become, beside the files they replace. Each name is longer than
// any name a record of the plain format holds.
constexpr char INCOMPLETE_MARKER_NAME[] = ".installer-incomplete-run";
constexpr char LOCK_FILE_NAME[] = ".installer-directory-lock";
constexpr char PINNED_SIGNER_NAME[] = ".installer-pinned-signer";
constexpr char PINNED_VERSION_NAME[] = ".installer-pinned-version";
constexpr char PARTIAL_FILE_PREFIX[] = ".installer-partial-file-";
// The installation record of a package that asks for one (install/record.h).
constexpr char RECORD_NAME[] = ".installer-installation-record";
// Where an update of such a package keeps what it changes, so that it can
// go back (install/backup.h): a directory in the installation directory.
constexpr char BACKUP_PLACE_NAME[] = ".installer-previous-version";
// The backup a completed update kept, set aside while the next update
// runs: back in its place when that one goes back, gone when it completes.
constexpr char BACKUP_EARLIER_NAME[] = ".installer-previous-version-earlier";
// So a plain field never names one: only a long text can (archive/long.h).
static_assert(sizeof INCOMPLETE_MARKER_NAME - 1 > NAME_MAX_LENGTH);
static_assert(sizeof LOCK_FILE_NAME - 1 > NAME_MAX_LENGTH);
static_assert(sizeof PINNED_SIGNER_NAME - 1 > NAME_MAX_LENGTH);
static_assert(sizeof PINNED_VERSION_NAME - 1 > NAME_MAX_LENGTH);
static_assert(sizeof PARTIAL_FILE_PREFIX - 1 > NAME_MAX_LENGTH);
static_assert(sizeof RECORD_NAME - 1 > NAME_MAX_LENGTH);
static_assert(sizeof BACKUP_PLACE_NAME - 1 > NAME_MAX_LENGTH);

// True when a component of the path (with "\" and "/" both taken as
// separators), whatever its length, is one of those names, or begins as
// a temporary file does, in any mix of upper and lower case (a file system
// may not tell them apart): a package must not name them.
bool name_kept_by_installer(const char* name);

std::string host_path(const std::string& archive_path);
std::string archive_path(const std::string& host_path);

// The parts of an archive path, cut at its last "\": the directory ("."
// for a bare name) and the last component (the whole path for a bare
// name); and name joined to the directory dir, name alone where dir is ".".
std::string archive_parent(const std::string& path);
std::string archive_base(const std::string& path);
std::string archive_joined(const std::string& dir, const std::string& name);

// Opens the directory dir (a host path relative to base, the handle of
// the installation or extraction directory, or DIR_HERE) as
// dir_open_beneath does: a handle, when it lies beneath base or leaves it
// only through links and directories owned by the running user or the
// superuser. -1 with *reason naming the link when it leads out through a
// link that may not lead it out; else -1 with errno and *reason empty.
int open_dir_beneath(int base, const std::string& dir, std::string* reason);

// Creates the file name in the directory dir (a handle, or DIR_HERE),
// which must not exist yet: a temporary name beside its target, so that
// the rename onto the target is atomic. A file left at
// that name by a killed process that had the same process number is
// removed and the creation tried once more. A handle, or -1 with errno kept.
int create_temporary(int dir, const char* name, unsigned mode);
