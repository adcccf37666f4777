#include "platform/file.h"

#include "platform/process.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

// The opens below that must not wait (a FIFO waits for its other end, some
// devices for a carrier) are made with O_NONBLOCK; afterwards the handle is
// made blocking again, so reads and writes behave as everywhere else.
static int clear_nonblock(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int file_open_read(const char* path) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  return clear_nonblock(fd);
}

int file_create_replace(const char* path) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

int file_open_keep(const char* path, bool* created) {
  // Try to create first, so the caller knows whether the file is its own
  // (and may be removed again when writing it fails).
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    *created = true;
    return fd;
  }
  if (errno != EEXIST) return -1;
  *created = false;
  fd = open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  int error = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : ENXIO;
  if (error) {
    close(fd);
    errno = error;
    return -1;
  }
  return clear_nonblock(fd);
}

int file_create_new(const char* path, unsigned mode) {
  return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (mode_t)mode);
}

int dir_open(const char* path) { return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

int file_close(int handle) { return close(handle); }

int file_lock(int handle) { return flock(handle, LOCK_EX | LOCK_NB); }

static FileReadFault read_fault = nullptr;

void file_set_read_fault(FileReadFault fault) { read_fault = fault; }

// The offset a read of handle starts at: offset itself, or the position.
static int injected_fault(int handle, long long offset, size_t count) {
  long long at = offset >= 0 ? offset : lseek(handle, 0, SEEK_CUR);
  return read_fault(handle, at < 0 ? 0 : (uint64_t)at, count);
}

// Reads until count bytes came or the file ended, from the current position
// (offset < 0) or from offset without moving the position.
static long long read_full(int handle, void* buffer, size_t count, long long offset) {
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    if (read_fault) {
      if (int error = injected_fault(handle, offset < 0 ? -1 : offset + (long long)done,
                                     count - done)) {
        errno = error;
        return -1;
      }
    }
    ssize_t n = offset < 0 ? read(handle, p + done, count - done)
                           : pread(handle, p + done, count - done, (off_t)(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += (size_t)n;
  }
  return (long long)done;
}

long long file_read(int handle, void* buffer, size_t count) {
  return read_full(handle, buffer, count, -1);
}

long long file_read_at(int handle, void* buffer, size_t count, uint64_t offset) {
  if (offset > (uint64_t)INT64_MAX) {
    errno = EINVAL;
    return -1;
  }
  return read_full(handle, buffer, count, (long long)offset);
}

long long file_write(int handle, const void* buffer, size_t count) {
  const char* p = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = write(handle, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    done += (size_t)n;
  }
  return (long long)done;
}

long long file_seek_set(int handle, uint64_t offset) {
  if (offset > (uint64_t)INT64_MAX) {
    errno = EINVAL;
    return -1;
  }
  return lseek(handle, (off_t)offset, SEEK_SET);
}

long long file_seek_cur(int handle, int64_t distance) {
  return lseek(handle, (off_t)distance, SEEK_CUR);
}

long long file_position(int handle) { return lseek(handle, 0, SEEK_CUR); }

long long file_length(int handle) {
  struct stat st;
  if (fstat(handle, &st) != 0) return -1;
  return st.st_size;
}

int file_set_mtime(int handle, time_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = seconds;
  times[1].tv_nsec = 0;
  return futimens(handle, times);
}

int file_sync(int handle) { return fsync(handle); }

int file_sync_fs(int handle) { return syncfs(handle); }

int file_set_mode(int handle, unsigned mode) { return fchmod(handle, (mode_t)mode); }

int file_set_owner(int handle, unsigned owner, unsigned group) {
  return fchown(handle, (uid_t)owner, (gid_t)group);
}

int file_truncate(int handle, uint64_t length) { return ftruncate(handle, (off_t)length); }

long long file_copy(int in, int out, uint64_t count) {
  uint64_t done = 0;
  // copy_file_range first; a file system or kernel that cannot do it falls
  // back to a plain read/write loop through a large buffer.
  while (done < count) {
    size_t want = (size_t)((count - done) > (1u << 30) ? (1u << 30) : (count - done));
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EBADF)
        break;
      return -1;
    }
    if (n == 0) return (long long)done;  // end of the input
    done += (uint64_t)n;
  }
  static char buffer[1 << 20];
  while (done < count) {
    size_t want = (size_t)((count - done) > sizeof buffer ? sizeof buffer : (count - done));
    long long n = file_read(in, buffer, want);
    if (n < 0) return -1;
    if (n == 0) break;
    if (file_write(out, buffer, (size_t)n) < 0) return -1;
    done += (uint64_t)n;
  }
  return (long long)done;
}

// Mappings start on a page: the view begins inside the first page, and
// its page is found again from the view's address.
static uint64_t page_size() { return (uint64_t)sysconf(_SC_PAGESIZE); }

int file_map_read(int handle, uint64_t offset, size_t length, const uint8_t** view) {
  uint64_t lead = offset % page_size();
  if (offset > (uint64_t)INT64_MAX || length > SIZE_MAX - lead) {
    errno = EINVAL;
    return -1;
  }
  void* base =
      mmap(nullptr, length + lead, PROT_READ, MAP_PRIVATE, handle, (off_t)(offset - lead));
  if (base == MAP_FAILED) return -1;
  *view = static_cast<const uint8_t*>(base) + lead;
  return 0;
}

int file_unmap(const uint8_t* view, size_t length) {
  uint64_t lead = (uintptr_t)view % page_size();
  return munmap(const_cast<uint8_t*>(view - lead), length + lead);
}

static int fill_info(const struct stat& st, PathInfo* info) {
  info->kind = S_ISREG(st.st_mode)   ? PATH_FILE
               : S_ISDIR(st.st_mode) ? PATH_DIR
               : S_ISLNK(st.st_mode) ? PATH_LINK
                                     : PATH_OTHER;
  info->length = (uint64_t)st.st_size;
  info->mtime = st.st_mtim.tv_sec;
  info->device = (uint64_t)st.st_dev;
  info->inode = (uint64_t)st.st_ino;
  return 0;
}

int path_info(const char* path, PathInfo* info) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  return fill_info(st, info);
}

int path_link_info(const char* path, PathInfo* info) {
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  return fill_info(st, info);
}

int file_info(int handle, PathInfo* info) {
  struct stat st;
  if (fstat(handle, &st) != 0) return -1;
  return fill_info(st, info);
}

int path_status(const char* path, PathStatus* status) {
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  status->kind = S_ISREG(st.st_mode)   ? PATH_FILE
                 : S_ISDIR(st.st_mode) ? PATH_DIR
                 : S_ISLNK(st.st_mode) ? PATH_LINK
                                       : PATH_OTHER;
  status->mode = st.st_mode & 07777;
  status->owner = st.st_uid;
  status->group = st.st_gid;
  status->length = (uint64_t)st.st_size;
  status->allocated = (uint64_t)st.st_blocks * 512;  // st_blocks counts 512-byte units
  status->device = (uint64_t)st.st_dev;
  return 0;
}

int path_kind(const char* path) {
  PathInfo info;
  return path_info(path, &info) == 0 ? info.kind : -1;
}

int path_exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 ? 1 : 0;
}

int path_search(const char* list, const char* separators, const char* name, std::string* found) {
  std::string dirs = list ? list : "";
  size_t start = 0;
  while (start < dirs.size()) {
    size_t end = dirs.find_first_of(separators, start);
    if (end == std::string::npos) end = dirs.size();
    if (end > start) {
      std::string candidate = dirs.substr(start, end - start) + "/" + name;
      if (path_kind(candidate.c_str()) == PATH_FILE) return path_resolve(candidate.c_str(), found);
    }
    start = end + 1;
  }
  errno = ENOENT;
  return -1;
}

int path_make_writable(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR)) return 0;
  mode_t mode = (st.st_mode & 07777) | S_IWUSR;
  // Through a handle of the file the lstat saw, so that a link put in its
  // place meanwhile is not followed. A file its owner may not read cannot
  // be opened: that one is changed by its path, right after the look.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == EACCES ? chmod(path, mode) : -1;
  struct stat now;
  int rc = -1;
  if (fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
    rc = fchmod(fd, mode);
  else
    errno = ENOENT;
  int error = errno;
  close(fd);
  errno = error;
  return rc;
}

int path_delete(const char* path) { return unlink(path); }

int path_rename(const char* from, const char* to) { return rename(from, to); }

int path_rename_new(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
  if (link(from, to) == 0) {
    unlink(from);
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return -1;
  struct stat st;
  if (lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(from, to);
}

int dir_create(const char* path) { return mkdir(path, 0777); }

int dir_list(const char* path, std::vector<std::string>* names) {
  DIR* dir = opendir(path);
  if (!dir) return -1;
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

int path_resolve(const char* path, std::string* out) {
  char buffer[PATH_MAX];
  if (!realpath(path, buffer)) return -1;
  *out = buffer;
  return 0;
}

static int node_kind(mode_t mode) {
  if (S_ISREG(mode)) return NODE_FILE;
  if (S_ISDIR(mode)) return NODE_DIR;
  if (S_ISLNK(mode)) return NODE_LINK;
  if (S_ISFIFO(mode)) return NODE_FIFO;
  if (S_ISCHR(mode)) return NODE_CHAR_DEVICE;
  return NODE_OTHER;
}

static void fill_node(const struct stat& st, PathNode* node) {
  node->kind = node_kind(st.st_mode);
  node->device = (uint64_t)st.st_dev;
  node->inode = (uint64_t)st.st_ino;
}

int path_node(const char* path, PathNode* node) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  fill_node(st, node);
  return 0;
}

int path_node_nofollow(const char* path, PathNode* node) {
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  fill_node(st, node);
  return 0;
}

int file_node(int handle, PathNode* node) {
  struct stat st;
  if (fstat(handle, &st) != 0) return -1;
  fill_node(st, node);
  return 0;
}

bool same_file(const PathNode& a, const PathNode& b) {
  return a.device == b.device && a.inode == b.inode;
}

int file_open_write_through(const char* path) {
  // Opened without blocking: a FIFO with no reader refuses with ENXIO, and
  // the wait is a look at the interrupt flag every 50 ms, since a blocked
  // open would be restarted after a signal.
  for (;;) {
    int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
      int flags = fcntl(fd, F_GETFL);
      if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
      }
      return fd;
    }
    // A device that is not there says ENXIO as well.
    struct stat st;
    if (errno != ENXIO || stat(path, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
    if (interrupt_signal()) {
      errno = EINTR;
      return -1;
    }
    struct timespec step = {0, 50 * 1000 * 1000};
    nanosleep(&step, nullptr);
  }
}

int path_set_mtime_nofollow(const char* path, time_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = seconds;
  times[1].tv_nsec = 0;
  return utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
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

int local_time_to_seconds(const LocalTime* t, time_t* seconds) {
  struct tm tm = {};
  tm.tm_year = t->year - 1900;
  tm.tm_mon = t->month - 1;
  tm.tm_mday = t->day;
  tm.tm_hour = t->hour;
  tm.tm_min = t->minute;
  tm.tm_sec = t->second;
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
