// What works on an open handle: opening, reading, writing, positioning,
// copying and mapping.
#include "platform/file.h"

#include "platform/hook_points.h"
#include "platform/process.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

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

static_assert(DIR_HERE == AT_FDCWD, "DIR_HERE is the system's own name for the current directory");

int file_open_read_at(int dir, const char* name, int links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == NOFOLLOW ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = openat(dir, name, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  return clear_nonblock(fd);
}

int file_open_read(const char* path) { return file_open_read_at(DIR_HERE, path, FOLLOW); }

int file_create_replace(const char* path) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

int file_open_keep_at(int dir, const char* name, bool* created) {
  // Try to create first, so the caller knows whether the file is its own
  // (and may be removed again when writing it fails).
  int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    *created = true;
    return fd;
  }
  if (errno != EEXIST) return -1;
  *created = false;
  fd = openat(dir, name, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  PathStat st;
  int error = file_stat(fd, &st) != 0 ? errno : st.kind == STAT_FILE ? 0 : ENXIO;
  if (error) {
    close(fd);
    errno = error;
    return -1;
  }
  return clear_nonblock(fd);
}

int file_open_keep(const char* path, bool* created) {
  return file_open_keep_at(DIR_HERE, path, created);
}

int file_create_new_at(int dir, const char* name, unsigned mode) {
  return openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (mode_t)mode);
}

int file_create_new(const char* path, unsigned mode) {
  return file_create_new_at(DIR_HERE, path, mode);
}

int file_open_append(const char* path) {
  return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
}

int file_open_append_at(int dir, const char* name) {
  return openat(dir, name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
}

int dir_open(const char* path) {
  if (DirOpenFault fault = dir_open_fault_hook()) {
    if (int error = fault(path)) {
      errno = error;
      return -1;
    }
  }
  return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int dir_open_nofollow_at(int dir, const char* name) {
  return openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int file_close(int handle) { return close(handle); }

int file_lock(int handle) { return flock(handle, LOCK_EX | LOCK_NB); }

// The test's read fault for a read of handle from offset, or from the
// position where offset < 0.
static int injected_fault(FileReadFault fault, int handle, long long offset, size_t count) {
  long long at = offset >= 0 ? offset : lseek(handle, 0, SEEK_CUR);
  return fault(handle, at < 0 ? 0 : (uint64_t)at, count);
}

// Reads until count bytes came or the file ended, from the current position
// (offset < 0) or from offset without moving the position.
static long long read_full(int handle, void* buffer, size_t count, long long offset) {
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    if (FileReadFault fault = read_fault_hook()) {
      if (int error = injected_fault(fault, handle, offset < 0 ? -1 : offset + (long long)done,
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
    if (FileWriteFault fault = write_fault_hook()) {
      if (int error = fault(handle, count - done)) {
        errno = error;
        return -1;
      }
    }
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
  PathStat st;
  if (file_stat(handle, &st) != 0) return -1;
  return (long long)st.length;
}

// The test hook's answer for a change of the file open at handle: -1 with
// errno when it refuses the change, else 0.
static int attribute_refused(int handle, int change) {
  AttributeFault fault = attribute_fault_hook();
  int error = fault ? fault(handle, change) : 0;
  if (error == 0) return 0;
  errno = error;
  return -1;
}

int file_set_mtime(int handle, time_t seconds, long nanoseconds) {
  if (attribute_refused(handle, CHANGE_DATE) != 0) return -1;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = seconds;
  times[1].tv_nsec = nanoseconds;
  return futimens(handle, times);
}

int file_set_mode(int handle, unsigned mode) {
  if (attribute_refused(handle, CHANGE_MODE) != 0) return -1;
  return fchmod(handle, (mode_t)mode);
}

int file_set_owner(int handle, unsigned owner, unsigned group) {
  if (attribute_refused(handle, CHANGE_OWNER) != 0) return -1;
  return fchown(handle, (uid_t)owner, (gid_t)group);
}

int file_truncate(int handle, uint64_t length) { return ftruncate(handle, (off_t)length); }

long long file_copy(int in, int out, uint64_t count) {
  uint64_t done = 0;
  // copy_file_range first; a file system or kernel that cannot do it falls
  // back to a plain read/write loop through a large buffer.
  while (done < count) {
    size_t want = (size_t)((count - done) > (1u << 30) ? (1u << 30) : (count - done));
    if (FileWriteFault fault = write_fault_hook()) {
      if (int error = fault(out, want)) {
        errno = error;
        return -1;
      }
    }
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

long long file_copy_range(int in, uint64_t offset, int out, size_t count) {
  if (offset > (uint64_t)INT64_MAX) {
    errno = EINVAL;
    return -1;
  }
  size_t done = 0;
  while (done < count) {
    if (FileReadFault fault = read_fault_hook()) {
      if (int error = fault(in, offset + done, count - done)) {
        errno = error;
        return -1;
      }
    }
    if (FileWriteFault fault = write_fault_hook()) {
      if (int error = fault(out, count - done)) {
        errno = error;
        return -1;
      }
    }
    loff_t from = (loff_t)(offset + done);
    ssize_t n = copy_file_range(in, &from, out, nullptr, count - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Files this kernel cannot copy between: on two file systems, or
      // not regular files (EINVAL), or no such call at all.
      if (done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                        errno == EOPNOTSUPP || errno == EBADF))
        errno = EOPNOTSUPP;
      return -1;
    }
    if (n == 0) break;  // the end of in
    done += (size_t)n;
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
  void* base = mmap(nullptr, length + lead, PROT_READ, MAP_PRIVATE, handle, (off_t)(offset - lead));
  if (base == MAP_FAILED) return -1;
  *view = static_cast<const uint8_t*>(base) + lead;
  return 0;
}

int file_unmap(const uint8_t* view, size_t length) {
  uint64_t lead = (uintptr_t)view % page_size();
  return munmap(const_cast<uint8_t*>(view - lead), length + lead);
}

int file_open_write_through(const char* path) {
  // Opened without blocking: a FIFO with no reader refuses with ENXIO, and
  // the wait is a look at the interrupt flag every 50 ms, since a blocked
  // open would be restarted after a signal.
  for (;;) {
    int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) return clear_nonblock(fd);
    // A device that is not there says ENXIO as well.
    PathStat st;
    if (errno != ENXIO || path_stat(path, FOLLOW, &st) != 0 || st.kind != STAT_FIFO) return -1;
    if (interrupt_signal()) {
      errno = EINTR;
      return -1;
    }
    struct timespec step = {0, 50 * 1000 * 1000};
    nanosleep(&step, nullptr);
  }
}
