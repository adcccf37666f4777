// What works on paths: what stands there, renames, directories, the
// search along a list of directories, the room on a file system; and the
// process's file creation mask and its local time.
#include "platform/file.h"
#include "platform/hook_points.h"
#include "platform/path_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

static int kind_of(mode_t mode) {
  if (S_ISREG(mode)) return STAT_FILE;
  if (S_ISDIR(mode)) return STAT_DIR;
  if (S_ISLNK(mode)) return STAT_LINK;
  if (S_ISFIFO(mode)) return STAT_FIFO;
  if (S_ISCHR(mode)) return STAT_CHAR_DEVICE;
  return STAT_OTHER;
}

static void fill_stat(const struct stat& st, PathStat* out) {
  out->kind = kind_of(st.st_mode);
  out->mode = st.st_mode & 07777;
  out->owner = st.st_uid;
  out->group = st.st_gid;
  out->length = (uint64_t)st.st_size;
  out->allocated = (uint64_t)st.st_blocks * 512;  // st_blocks counts 512-byte units
  out->mtime = st.st_mtim.tv_sec;
  out->mtime_ns = st.st_mtim.tv_nsec;
  out->device = (uint64_t)st.st_dev;
  out->inode = (uint64_t)st.st_ino;
  out->links = (uint64_t)st.st_nlink;
}

int path_stat_at(int dir, const char* name, int links, PathStat* out) {
  struct stat st;
  if (fstatat(dir, name, &st, links == NOFOLLOW ? AT_SYMLINK_NOFOLLOW : 0) != 0) return -1;
  fill_stat(st, out);
  return 0;
}

int path_stat(const char* path, int links, PathStat* out) {
  return path_stat_at(DIR_HERE, path, links, out);
}

int file_stat(int handle, PathStat* out) {
  struct stat st;
  if (fstat(handle, &st) != 0) return -1;
  fill_stat(st, out);
  return 0;
}

bool same_file(const PathStat& a, const PathStat& b) {
  return a.device == b.device && a.inode == b.inode;
}

int path_search(const char* list, const char* separators, const char* name, std::string* found) {
  std::string dirs = list ? list : "";
  size_t start = 0;
  while (start < dirs.size()) {
    size_t end = dirs.find_first_of(separators, start);
    if (end == std::string::npos) end = dirs.size();
    if (end > start) {
      std::string candidate = dirs.substr(start, end - start) + "/" + name;
      PathStat st;
      if (path_stat(candidate.c_str(), FOLLOW, &st) == 0 && st.kind == STAT_FILE)
        return path_resolve(candidate.c_str(), found);
    }
    start = end + 1;
  }
  errno = ENOENT;
  return -1;
}

int path_make_writable_at(int dir, const char* name) {
  PathStat st;
  if (path_stat_at(dir, name, NOFOLLOW, &st) != 0) return -1;
  if (st.kind != STAT_FILE || (st.mode & S_IWUSR) || st.links > 1) return 0;
  mode_t mode = (mode_t)(st.mode | S_IWUSR);
  // Through a handle of the file the look saw, so that a link put in its
  // place meanwhile is not followed. A file its owner may not read cannot
  // be opened: that one is changed by its name, right after the look, a
  // final link not followed.
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == EACCES ? fchmodat(dir, name, mode, 0) : -1;
  PathStat now;
  int rc = -1;
  if (file_stat(fd, &now) == 0 && same_file(now, st) && now.links == 1)
    rc = fchmod(fd, mode);
  else
    errno = ENOENT;
  int error = errno;
  close(fd);
  errno = error;
  return rc;
}

int path_make_writable(const char* path) { return path_make_writable_at(DIR_HERE, path); }

// -1 with the errno a test's change fault answers for name, else 0.
static int change_refused(const char* name) {
  if (PathChangeFault fault = change_fault_hook())
    if (int error = fault(name)) {
      errno = error;
      return -1;
    }
  return 0;
}

int path_delete_at(int dir, const char* name) {
  if (change_refused(name)) return -1;
  return unlinkat(dir, name, 0);
}

int path_delete(const char* path) { return path_delete_at(DIR_HERE, path); }

int path_rename_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (change_refused(to)) return -1;
  return renameat(from_dir, from, to_dir, to);
}

int path_make_symlink_at(int dir, const char* target, const char* name) {
  if (change_refused(name)) return -1;
  return symlinkat(target, dir, name);
}

int path_hard_link_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (change_refused(to)) return -1;
  if (HardLinkFault fault = hard_link_fault_hook())
    if (int error = fault(from, to)) {
      errno = error;
      return -1;
    }
  return linkat(from_dir, from, to_dir, to, 0);
}

int path_rename(const char* from, const char* to) {
  return path_rename_at(DIR_HERE, from, DIR_HERE, to);
}

int path_rename_new_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (change_refused(to)) return -1;
  if (renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
  if (linkat(from_dir, from, to_dir, to, 0) == 0) {
    unlinkat(from_dir, from, 0);
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return -1;
  PathStat st;
  if (path_stat_at(to_dir, to, NOFOLLOW, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return renameat(from_dir, from, to_dir, to);
}

int path_rename_new(const char* from, const char* to) {
  return path_rename_new_at(DIR_HERE, from, DIR_HERE, to);
}

int dir_create_at(int dir, const char* name) {
  if (change_refused(name)) return -1;
  return mkdirat(dir, name, 0777);
}

int dir_create(const char* path) { return dir_create_at(DIR_HERE, path); }

int dir_remove_at(int dir, const char* name) {
  if (change_refused(name)) return -1;
  return unlinkat(dir, name, AT_REMOVEDIR);
}

int dir_remove(const char* path) { return dir_remove_at(DIR_HERE, path); }

// The names of an open directory stream, which is closed.
static int list_stream(DIR* dir, std::vector<std::string>* names) {
  names->clear();
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  int error = errno;
  closedir(dir);
  errno = error;
  return error ? -1 : 0;
}

int dir_list_at(int dir, std::vector<std::string>* names) {
  // A handle of its own, which the stream takes over: the caller's stays
  // open and where it was.
  int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR* stream = fdopendir(fd);
  if (!stream) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return list_stream(stream, names);
}

int dir_list(const char* path, std::vector<std::string>* names) {
  DIR* dir = opendir(path);
  if (!dir) return -1;
  return list_stream(dir, names);
}

int path_resolve(const char* path, std::string* out) {
  char buffer[PATH_MAX];
  if (!realpath(path, buffer)) return -1;
  *out = buffer;
  return 0;
}

// One file or directory of a trusted path: owned by the running user or
// the superuser, and changed by nobody else (a sticky directory lets
// nobody rename or remove what another owns).
static bool trusted_one(const std::string& path, bool directory, PathDistrust* why) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  why->path = path;
  why->owner = (unsigned)st.st_uid;
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    why->reason = DISTRUST_OWNER;
    errno = EPERM;
    return false;
  }
  bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (others_write && !(directory && (st.st_mode & S_ISVTX))) {
    why->reason = DISTRUST_WRITABLE;
    errno = EPERM;
    return false;
  }
  return true;
}

int path_check_trusted(const char* path, std::string* resolved, PathDistrust* why) {
  *why = PathDistrust{};
  if (path_resolve(path, resolved) != 0) return -1;
  // The directory the name stands in: whoever may write there may put
  // another file under the name, or a link to one.
  std::string named = path;
  size_t slash = named.rfind('/');
  std::string holder = slash == std::string::npos ? "." : slash == 0 ? "/" : named.substr(0, slash);
  std::string holder_resolved;
  if (path_resolve(holder.c_str(), &holder_resolved) != 0) return -1;
  if (!trusted_one(holder_resolved, true, why)) return -1;
  if (!trusted_one(*resolved, false, why)) return -1;
  for (size_t end = resolved->rfind('/'); end != std::string::npos && end > 0;
       end = resolved->rfind('/', end - 1)) {
    if (!trusted_one(resolved->substr(0, end), true, why)) return -1;
  }
  return trusted_one("/", true, why) ? 0 : -1;
}

int path_links_trusted(const char* path, std::string* link) {
  std::string p = path;
  for (size_t end = p.find('/', 1);; end = p.find('/', end + 1)) {
    std::string prefix = p.substr(0, end);
    struct stat st;
    if (lstat(prefix.c_str(), &st) != 0) return 0;
    if (S_ISLNK(st.st_mode) && st.st_uid != 0 && st.st_uid != geteuid()) {
      *link = prefix;
      errno = EPERM;
      return -1;
    }
    if (end == std::string::npos) return 0;
  }
}

int path_read_link(const char* path, std::string* target) {
  return path_read_link_at(DIR_HERE, path, target);
}

int path_read_link_at(int dir, const char* name, std::string* target) {
  char buffer[PATH_MAX];
  ssize_t n = readlinkat(dir, name, buffer, sizeof buffer);
  if (n < 0) return -1;
  if ((size_t)n == sizeof buffer) {
    errno = ENAMETOOLONG;
    return -1;
  }
  target->assign(buffer, (size_t)n);
  return 0;
}

int path_set_mtime_nofollow_at(int dir, const char* name, time_t seconds, long nanoseconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = seconds;
  times[1].tv_nsec = nanoseconds;
  return utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW);
}

int path_set_mtime_nofollow(const char* path, time_t seconds, long nanoseconds) {
  return path_set_mtime_nofollow_at(DIR_HERE, path, seconds, nanoseconds);
}

unsigned process_umask() {
  static int cached = -1;
  if (cached < 0) {
    // umask can only be read by setting it; put it straight back.
    mode_t old = umask(022);
    umask(old);
    cached = (int)old;
  }
  return (unsigned)cached;
}

bool process_is_root() { return geteuid() == 0; }

unsigned process_user() { return (unsigned)geteuid(); }

int fs_space(const char* path, FsSpace* space) {
  struct statvfs vfs;
  if (statvfs(path, &vfs) != 0) return -1;
  // The superuser may also write into the blocks a file system keeps back
  // for it.
  bool root = process_is_root();
  space->block_size = vfs.f_frsize;
  space->free_blocks = root ? vfs.f_bfree : vfs.f_bavail;
  space->free_files = root ? vfs.f_ffree : vfs.f_favail;
  space->total_files = vfs.f_files;
  return 0;
}

// The zone's offset from UTC at a moment, in seconds east.
static bool offset_at(time_t moment, long* offset) {
  struct tm tm;
  if (!localtime_r(&moment, &tm)) return false;
  *offset = tm.tm_gmtoff;
  return true;
}

static struct tm tm_of(const LocalTime* t) {
  struct tm tm = {};
  tm.tm_year = t->year - 1900;
  tm.tm_mon = t->month - 1;
  tm.tm_mday = t->day;
  tm.tm_hour = t->hour;
  tm.tm_min = t->minute;
  tm.tm_sec = t->second;
  return tm;
}

int local_time_to_seconds(const LocalTime* t, time_t* seconds) {
  // mktime looks at the zone's file again on every call, one system call a
  // member; localtime_r looks once. Where the zone's offset is the same
  // for a day around the moment found, that moment is the only one with
  // these fields (no two offsets lie more than 26 hours apart), and it is
  // what mktime would give. Nearer a change of the offset, mktime decides.
  constexpr time_t DAY_AND_MORE = 26 * 3600;
  struct tm utc = tm_of(t);
  time_t as_utc = timegm(&utc);
  long offset, before, at, after;
  if (as_utc != (time_t)-1 && offset_at(as_utc, &offset)) {
    time_t moment = as_utc - offset;
    if (offset_at(moment - DAY_AND_MORE, &before) && offset_at(moment, &at) &&
        offset_at(moment + DAY_AND_MORE, &after) && before == offset && at == offset &&
        after == offset) {
      *seconds = moment;
      return 0;
    }
  }
  struct tm tm = tm_of(t);
  tm.tm_isdst = -1;  // whatever the zone's rules say for that day
  errno = 0;
  time_t s = mktime(&tm);
  if (s == (time_t)-1 && errno != 0) return -1;
  *seconds = s;
  return 0;
}

static void fields_of(const struct tm& tm, LocalTime* t) {
  t->year = tm.tm_year + 1900;
  t->month = tm.tm_mon + 1;
  t->day = tm.tm_mday;
  t->hour = tm.tm_hour;
  t->minute = tm.tm_min;
  t->second = tm.tm_sec;
}

int seconds_to_local_time(time_t seconds, LocalTime* t) {
  struct tm tm;
  if (!localtime_r(&seconds, &tm)) return -1;
  fields_of(tm, t);
  return 0;
}

int seconds_to_utc_time(time_t seconds, LocalTime* t) {
  struct tm tm;
  if (!gmtime_r(&seconds, &tm)) return -1;
  fields_of(tm, t);
  return 0;
}
