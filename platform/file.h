// File services over POSIX.
//
// One error convention for the whole layer, in the descriptor style: each
// call returns a count, a handle or 0 on success and -1 on failure, with
// errno kept as the system left it, so the caller that reports the failure
// can name the reason with strerror(errno). Nothing here prints anything.
//
// file.cc holds what works on an open handle (opening, reading, writing,
// positioning, copying, mapping), file_sync.cc the syncs, file_path.cc
// what works on paths (what stands there, renames, directories, the
// search, the room on a file system) and the process's mask and clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Opening. Every handle is opened close-on-exec, so a command the installer
// starts inherits none of them, and no open waits: a FIFO or a device at
// the path never holds the caller up (the handle is blocking afterwards, as
// usual). Callers that need a regular file check the kind (file_stat).
int file_open_read(const char* path);
// Write-only, a missing file created with mode 0666 & ~umask, an existing
// one replaced by an empty one.
int file_create_replace(const char* path);
// Write-only, a missing file created (mode 0666 & ~umask) and *created set;
// an existing regular file opened unchanged with the position at its first
// byte. A final symbolic link is not followed (ELOOP), and anything else
// that is no regular file is not opened for writing at all (ENXIO).
int file_open_keep(const char* path, bool* created);
// Write-only, the file must not exist yet (for temporary files); a link
// at the path counts as existing.
int file_create_new(const char* path, unsigned mode);
// path opened for writing at its end, made (0666 & ~umask) where missing:
// a log that several runs add to. A handle, or -1 with errno.
int file_open_append(const char* path);
// The existing file name in dir, open for appending; a final link is not
// followed (ELOOP), and nothing is made where it is missing.
int file_open_append_at(int dir, const char* name);
// A directory, read-only: for file_sync and file_lock.
int dir_open(const char* path);
// The directory name in dir (a handle, or DIR_HERE), a final symbolic link
// not followed (ELOOP or ENOTDIR): a directory to give a mode or a date,
// never what a link points to.
int dir_open_nofollow_at(int dir, const char* name);
int file_close(int handle);
// Holds an exclusive lock on the open file until the handle is closed;
// never waits: -1 with errno EWOULDBLOCK when another process holds it.
int file_lock(int handle);
// The lock file at path, opened write-only, created with mode where it is
// missing (*created then set); a final symbolic link is not followed and
// anything but a regular file is not kept open (ENXIO).
int file_open_lock(const char* path, unsigned mode, bool* created);
// A lock for writing on the whole of a file open for writing, held until
// the handle is closed (any handle of the process on that file); never
// waits: -1 with errno EWOULDBLOCK when another process holds it. Only a
// process that may open the file for writing can hold such a lock.
int file_lock_write(int handle);
struct PathStat;
// Who holds a lock, as the system tells: the process, its user and groups
// for writing (the file system's ids), its command.
struct LockHolder {
  bool known = false;
  int pid = -1;
  unsigned uid = 0, gid = 0;
  std::vector<unsigned> groups;
  std::string command;
};
// The holder of the write lock that file_lock_write found on handle. 0, or
// -1 where the system does not say.
int file_lock_write_holder(int handle, LockHolder* holder);
// The holder of the lock file_lock took on the file st names, from
// /proc/locks. 0, or -1 where the system does not say.
int file_flock_holder(const PathStat& st, LockHolder* holder);
// Whether holder may create and remove names in the directory dir, by
// its owner, group and mode (access control lists aside).
bool lock_holder_may_write(const LockHolder& holder, const PathStat& dir);

// Reads up to count bytes, retrying short reads until count bytes came or
// the end of the file was reached; returns the count read.
long long file_read(int handle, void* buffer, size_t count);
// The same from a given offset, leaving the position where it was.
long long file_read_at(int handle, void* buffer, size_t count, uint64_t offset);
// Writes all count bytes; returns count, or -1 (errno kept) when the system
// refused some of them.
long long file_write(int handle, const void* buffer, size_t count);

// Positioning: a positioning that fails leaves the position unchanged.
long long file_seek_set(int handle, uint64_t offset);
long long file_seek_cur(int handle, int64_t distance);
long long file_position(int handle);
long long file_length(int handle);

// The last-write time of an open file; the access time stays as it was.
int file_set_mtime(int handle, time_t seconds, long nanoseconds = 0);
int file_sync(int handle);  // the file's data and size on the disk
// The file's data on the disk, and of its attributes what reading the data
// back needs (its size); not its dates.
int file_sync_data(int handle);
// The same for count files at once (file_sync_data, or file_sync with how
// SYNC_WHOLE: for directories), errors[i] the errno of handles[i] or 0.
// The files are synced side by side, so that a file system that writes
// each sync's cache flush on its own can join them. 0 when every one was
// synced, else -1.
constexpr int SYNC_DATA = 0;
constexpr int SYNC_WHOLE = 1;
int files_sync(const int* handles, size_t count, int how, int* errors);
// Gives back what files_sync made at its first use and kept (a handle, its
// mappings): at the end of a run, so that none outlives it.
void files_sync_release();
// Every file and directory of the file system that handle lies on, on the
// disk at once: the data that every process wrote there and the system
// has not yet written out, with the run's own. 0, or -1 with errno; a
// failure says that something on that file system could not be written,
// not what.
int file_system_sync(int handle);
// Which kind of file system a handle lies on: statfs's f_type, and for a
// FUSE file system the type its mount names ("fuse.sshfs", "virtiofs"),
// empty otherwise. 0, or -1 with errno.
struct FileSystemType {
  uint64_t magic;
  std::string name;
};
int file_system_type(int handle, FileSystemType* type);
// Whether file_system_sync reaches the storage of a file system of this
// type. Not on FUSE other than virtiofs: the kernel passes no sync of the
// whole file system to a FUSE daemon (sshfs, s3fs, ntfs-3g), which gets a
// sync of each file only. Nor on SMB and 9p, whose sync of the whole file
// system writes the cached data out without asking the server to put it
// on its disk, as their sync of a file does.
bool file_system_sync_reaches(const FileSystemType& type);
// The same for the file system that handle lies on; false where its type
// cannot be had.
bool file_system_sync_reaches_storage(int handle);
// How much data the whole system holds written and not yet on the disk,
// in bytes: the page cache's dirty pages and those being written out
// (Dirty and Writeback of /proc/meminfo). 0, or -1 where the system does
// not say (no /proc, as in an empty root).
int system_unwritten(uint64_t* bytes);
// Starts writing the file's data out to the disk and returns without
// waiting, so that a later file_sync_data finds little left to do. 0, or
// -1 where the system has no such call or the handle no such file.
int file_start_writeback(int handle);
int file_set_mode(int handle, unsigned mode);
int file_set_owner(int handle, unsigned owner, unsigned group);
int file_truncate(int handle, uint64_t length);
// Copies count bytes from the current position of in to the current
// position of out (in-kernel where the system allows it).
long long file_copy(int in, int out, uint64_t count);
// Copies count bytes of in from offset (in's position is not moved) to the
// current position of out, in the kernel: no byte comes to the process.
// The count copied, short only where in ends first; -1 with errno kept,
// and errno EOPNOTSUPP when the system cannot copy between these two files
// in the kernel at all (nothing was copied then: the caller reads and
// writes instead).
long long file_copy_range(int in, uint64_t offset, int out, size_t count);
// A read-only view of length (> 0) bytes of an open file from offset (any
// offset), straight from the page cache: nothing is copied. Touching a
// part of the view that the file does not hold (it was cut short since)
// ends the process with SIGBUS, so map only what the file's length
// covers. file_unmap gives back a view with the same length.
int file_map_read(int handle, uint64_t offset, size_t length, const uint8_t** view);
int file_unmap(const uint8_t* view, size_t length);

// Paths.
// What stands at a path, or is open at a handle.
constexpr int STAT_FILE = 1;  // a regular file
constexpr int STAT_DIR = 2;
constexpr int STAT_LINK = 3;  // a symbolic link: only where a final link is not followed
constexpr int STAT_FIFO = 4;
constexpr int STAT_CHAR_DEVICE = 5;
constexpr int STAT_OTHER = 6;  // a block device, a socket
struct PathStat {
  int kind;
  unsigned mode;  // the permission bits, set-ID and sticky bits included
  unsigned owner, group;
  uint64_t length;
  uint64_t allocated;  // bytes of storage the file holds, which a sparse file keeps below length
  time_t mtime;        // last-write time, whole seconds
  long mtime_ns;       // and the nanoseconds beyond them
  uint64_t device;     // the file system it lies on
  uint64_t inode;      // with device: which file it is (same_file)
  uint64_t links;      // the names the file has (hard links)
};
// Whether path_stat follows a final symbolic link (links before it are
// always followed).
constexpr int FOLLOW = 0;
constexpr int NOFOLLOW = 1;
int path_stat(const char* path, int links, PathStat* st);
int file_stat(int handle, PathStat* st);
// Two paths or handles name one file: the same device and inode.
bool same_file(const PathStat& a, const PathStat& b);
// 1 or 0: something stands at the path itself (a dangling link too).
inline int path_exists(const char* path) {
  PathStat st;
  return path_stat(path, NOFOLLOW, &st) == 0;
}
// The first directory in list (entries split at any of separators, empty
// ones skipped) that holds a regular file called name, as a resolved full
// path. 0, or -1 with errno ENOENT.
int path_search(const char* list, const char* separators, const char* name, std::string* found);
// Gives a regular file back its owner's write bit. A symbolic link is not
// followed, and nothing else is changed: 0 for those too. A file with more
// than one name is left as it is: its other names may stand anywhere.
int path_make_writable(const char* path);
int path_delete(const char* path);
int path_rename(const char* from, const char* to);
// Renames from to to only while to does not exist: -1 with errno EEXIST
// when it does, whatever it is (a dangling link included), and to is then
// left as it was. Where the file system cannot refuse atomically, a hard
// link and an unlink do it; where it has no hard links either, a look
// right before the rename.
int path_rename_new(const char* from, const char* to);
int dir_create(const char* path);  // one level, mode 0777 & ~umask
// Removes an empty directory (ENOTEMPTY when it holds anything).
int dir_remove(const char* path);
// Removes the directory at the relative path with everything in it. No
// symbolic link is ever followed, neither along the path nor inside the
// tree: a link is removed itself, and what it points to stays. The walk
// never leaves the mount that holds the tree (told by its mount identity,
// so a bind mount of the same file system counts as another): a mount
// point inside stays with all it holds, and so do the directories that
// lead to it; a tree that is a mount point itself stays whole. It holds a
// bounded number of handles at any depth. A path that is itself a link or
// a file is removed alone. 0 when nothing is left at the path; -1 with
// errno and *stayed, the path (path and what follows in the tree) of the
// first thing that stays: EXDEV for a mount point, ENOTEMPTY for a
// directory that filled meanwhile, ESTALE for one moved or replaced while
// the walk was below it, EINVAL for an absolute path, one with a ".."
// component or one that names no directory below the current one.
int dir_remove_tree(const char* path, std::string* stayed);
// The names in a directory, "." and ".." left out, in no order.
int dir_list(const char* path, std::vector<std::string>* names);
// Where a directory reached from base leaves it: through the symbolic link
// link (a path from base, or an absolute one once outside), which its owner
// may not lead out, or through it to directory, whose owner is not trusted.
struct PathLeave {
  std::string link;
  std::string directory;  // empty when the link itself is not trusted
  bool made_here;         // the link is one the installation made (beneath_distrust_link)
};
// A symbolic link that the installation itself made (its device and inode,
// as a no-follow look gives them): dir_open_beneath never lets it lead a
// path out of the base, whoever owns it. Held for the process's lifetime.
void beneath_distrust_link(uint64_t device, uint64_t inode);
// Opens the directory at the relative path from the directory base (a
// handle, or DIR_HERE) on behalf of the running user, when it lies beneath
// base, or is reached from there only through symbolic links, and then
// directories, owned by the running user or by the superuser (a data
// directory that its owner linked to another disk). The handle is the
// directory the resolution reached, so a name in it is opened, renamed,
// removed or dated through the handle (the *_at calls below) and what the
// path names afterwards changes nothing: a link swapped in after the open
// is never followed. Opened for reading where the user may read it (for
// its listing and its sync), else as a handle that serves only as the
// base of the *_at calls. An empty path or "." is base itself. -1 with
// errno EXDEV and *leave saying where it leaves otherwise, or with the
// errno of the component that cannot be walked (ENOENT, ENOTDIR, ELOOP).
// Resolved by the system beneath base (openat2's RESOLVE_BENEATH) where it
// can, else one component at a time with no link followed by the system,
// each step from the handle of the one before.
int dir_open_beneath(int base, const char* path, PathLeave* leave);

// A name in a directory held open: dir is a handle (dir_open_beneath,
// dir_open) or DIR_HERE, and name a path relative to it, usually one
// component. Each does what the call of the same name without "_at" does
// for a path (which is the same call with DIR_HERE).
constexpr int DIR_HERE = -100;
int file_create_new_at(int dir, const char* name, unsigned mode);
int file_open_keep_at(int dir, const char* name, bool* created);
// Read-only, as file_open_read; with NOFOLLOW a final link is not
// followed (ELOOP).
int file_open_read_at(int dir, const char* name, int links);
int path_stat_at(int dir, const char* name, int links, PathStat* st);
int path_make_writable_at(int dir, const char* name);
int path_delete_at(int dir, const char* name);
int path_rename_at(int from_dir, const char* from, int to_dir, const char* to);
// A symbolic link name in dir (which must not exist yet) holding target as
// written; a hard link to in to_dir (which must not exist yet) of the file
// from in from_dir, a final link at from not followed.
int path_make_symlink_at(int dir, const char* target, const char* name);
int path_hard_link_at(int from_dir, const char* from, int to_dir, const char* to);
int path_rename_new_at(int from_dir, const char* from, int to_dir, const char* to);
int dir_create_at(int dir, const char* name);
int dir_remove_at(int dir, const char* name);
int dir_list_at(int dir, std::vector<std::string>* names);

// Whether only the running user or the superuser can change the program
// that path names: the file (links resolved) and every directory above it
// up to "/", and the directory the name itself stands in, each owned by one
// of them, the file writable by neither its group nor others, a directory
// only where it has the sticky bit (as /tmp has, where nobody may rename
// another's file). 0 with *resolved the file's full path; -1 with errno,
// and EPERM with *why where something along the way is not trusted.
constexpr int DISTRUST_OWNER = 1;     // owned by another user
constexpr int DISTRUST_WRITABLE = 2;  // writable by its group or by others
struct PathDistrust {
  int reason;
  std::string path;  // the file or directory not trusted
  unsigned owner;
};
int path_check_trusted(const char* path, std::string* resolved, PathDistrust* why);
// Whether every symbolic link that the absolute path names along its way
// (each prefix of it, up to the first that does not exist) is owned by the
// running user or the superuser. 0; or -1 with errno EPERM and *link the
// prefix that is a link of another user.
int path_links_trusted(const char* path, std::string* link);
// The absolute path with links resolved; the path must exist.
int path_resolve(const char* path, std::string* out);
// What the symbolic link at path holds, as written (EINVAL: not a link).
int path_read_link(const char* path, std::string* target);
// The same for the link name in the directory dir (a handle).
int path_read_link_at(int dir, const char* name, std::string* target);

// Write-only, an existing FIFO or device as it is: nothing created,
// nothing truncated. A FIFO is waited for until a reader opens it; a
// signal noted by interrupts_install (platform/process.h) ends the wait,
// and the open fails with EINTR.
int file_open_write_through(const char* path);
// The last-write time of what stands at path itself, a final link not
// followed; the access time stays as it was.
int path_set_mtime_nofollow(const char* path, time_t seconds, long nanoseconds = 0);
// The same for name in the directory open at dir: a symbolic link is given
// its own date.
int path_set_mtime_nofollow_at(int dir, const char* name, time_t seconds, long nanoseconds = 0);

// The process's file creation mask, read once and cached.
unsigned process_umask();
// True when the process runs as the superuser, who may give a file away.
bool process_is_root();
// The user the process acts as (its effective user ID).
unsigned process_user();

// The room left on the file system that holds path, as the running
// process may use it (blocks kept for the superuser are not counted
// unless it is the superuser). A file system that keeps no count of its
// inodes says 0 files in all.
struct FsSpace {
  uint64_t block_size;  // the unit blocks are counted in
  uint64_t free_blocks;
  uint64_t free_files;
  uint64_t total_files;
};
int fs_space(const char* path, FsSpace* space);

// Local time in fields, the form of the archive's packed dates, which carry
// no zone: a date is read and written in the zone the process runs in.
struct LocalTime {
  int year, month, day, hour, minute, second;
};
// -1 when the fields name no time that exists here.
int local_time_to_seconds(const LocalTime* t, time_t* seconds);
int seconds_to_local_time(time_t seconds, LocalTime* t);
// The same fields in UTC, whatever the zone (reproducible builds).
int seconds_to_utc_time(time_t seconds, LocalTime* t);
