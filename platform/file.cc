#include "platform/file.h"

#include "platform/process.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <linux/aio_abi.h>
#include <linux/io_uring.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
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
  PathStat st;
  int error = file_stat(fd, &st) != 0 ? errno : st.kind == STAT_FILE ? 0 : ENXIO;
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
  PathStat st;
  if (file_stat(handle, &st) != 0) return -1;
  return (long long)st.length;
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

int file_sync_data(int handle) {
  int rc;
  do {
    rc = fdatasync(handle);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Syncs of many files side by side: each runs in a kernel worker of its
// own, so the disk gets all of a batch's writes at once, and a file system
// that sends a cache flush for each sync has them sent together, where the
// block layer joins them. Through an io_uring where the system has one;
// else through the older asynchronous I/O calls, whose context costs the
// process some 40 ms when it exits, so they serve only batches that gain
// more; else one by one. Each made at its first use and kept.
constexpr size_t SYNC_BATCH = 512;
constexpr size_t AIO_WORTH = 128;

struct Ring {
  int state = 0;  // 0 not tried, 1 made, -1 not available
  int fd = -1;
  unsigned *sq_tail, *sq_mask, *sq_array;
  unsigned *cq_head, *cq_tail, *cq_mask;
  struct io_uring_sqe* sqes;
  struct io_uring_cqe* cqes;
  // The mappings, for the release.
  void* maps[3];
  size_t map_sizes[3];
};
static Ring ring;

static void* map_ring(size_t length, uint64_t offset) {
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring.fd,
                 (off_t)offset);
  return p == MAP_FAILED ? nullptr : p;
}

static void release_ring() {
  for (int i = 0; i < 3; i++) {
    if (ring.maps[i]) munmap(ring.maps[i], ring.map_sizes[i]);
    ring.maps[i] = nullptr;
  }
  if (ring.fd >= 0) close(ring.fd);
  ring.fd = -1;
  ring.state = 0;
}

static bool ring_ready() {
  if (ring.state != 0) return ring.state == 1;
  ring.state = -1;
  struct io_uring_params p;
  memset(&p, 0, sizeof p);
  ring.fd = (int)syscall(SYS_io_uring_setup, (unsigned)SYNC_BATCH, &p);
  if (ring.fd < 0) return false;
  size_t sq_size = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  size_t cq_size = p.cq_off.cqes + p.cq_entries * sizeof(struct io_uring_cqe);
  bool single = p.features & IORING_FEAT_SINGLE_MMAP;
  if (single) sq_size = cq_size = sq_size > cq_size ? sq_size : cq_size;
  char* sq = static_cast<char*>(map_ring(sq_size, IORING_OFF_SQ_RING));
  char* cq = single ? sq : static_cast<char*>(map_ring(cq_size, IORING_OFF_CQ_RING));
  void* sqes = map_ring(p.sq_entries * sizeof(struct io_uring_sqe), IORING_OFF_SQES);
  ring.maps[0] = sq;
  ring.map_sizes[0] = sq_size;
  ring.maps[1] = single ? nullptr : cq;
  ring.map_sizes[1] = cq_size;
  ring.maps[2] = sqes;
  ring.map_sizes[2] = p.sq_entries * sizeof(struct io_uring_sqe);
  if (!sq || !cq || !sqes || p.sq_entries < SYNC_BATCH) {
    release_ring();
    ring.state = -1;
    return false;
  }
  ring.sq_tail = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
  ring.sq_mask = reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
  ring.sq_array = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
  ring.cq_head = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
  ring.cq_tail = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
  ring.cq_mask = reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
  ring.cqes = reinterpret_cast<struct io_uring_cqe*>(cq + p.cq_off.cqes);
  ring.sqes = static_cast<struct io_uring_sqe*>(sqes);
  ring.state = 1;
  return true;
}

static int ring_enter(unsigned submit, unsigned wait) {
  return (int)syscall(SYS_io_uring_enter, ring.fd, submit, wait,
                      wait ? IORING_ENTER_GETEVENTS : 0u, nullptr, 0);
}

// Up to SYNC_BATCH syncs through the ring, submitted together and waited
// for. The count submitted: the rest is the caller's.
static size_t ring_syncs(const int* handles, size_t count, int how, int* errors) {
  if (count > SYNC_BATCH) count = SYNC_BATCH;
  unsigned tail = *ring.sq_tail;
  const unsigned mask = *ring.sq_mask;
  for (size_t i = 0; i < count; i++, tail++) {
    struct io_uring_sqe* sqe = &ring.sqes[tail & mask];
    memset(sqe, 0, sizeof *sqe);
    sqe->opcode = IORING_OP_FSYNC;
    sqe->fd = handles[i];
    sqe->fsync_flags = how == SYNC_WHOLE ? 0 : IORING_FSYNC_DATASYNC;
    sqe->user_data = i;
    ring.sq_array[tail & mask] = tail & mask;
  }
  __atomic_store_n(ring.sq_tail, tail, __ATOMIC_RELEASE);
  size_t submitted = 0;
  while (submitted < count) {
    int n = ring_enter((unsigned)(count - submitted), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EBUSY)) continue;
    if (n <= 0) {
      // The ring is of no more use: what it did not take stays in it.
      ring.state = -1;
      break;
    }
    submitted += (size_t)n;
  }
  for (size_t done = 0; done < submitted;) {
    unsigned head = *ring.cq_head;
    if (head == __atomic_load_n(ring.cq_tail, __ATOMIC_ACQUIRE)) {
      ring_enter(0, 1);  // EINTR: they run on all the same, and are waited for
      continue;
    }
    const struct io_uring_cqe* cqe = &ring.cqes[head & *ring.cq_mask];
    errors[cqe->user_data] = cqe->res < 0 ? -cqe->res : 0;
    __atomic_store_n(ring.cq_head, head + 1, __ATOMIC_RELEASE);
    done++;
  }
  return submitted;
}

static aio_context_t aio_context = 0;
static int aio_state = 0;  // 0 not tried, 1 made, -1 not available

static bool aio_ready() {
  if (aio_state == 0)
    aio_state = syscall(SYS_io_setup, (long)SYNC_BATCH, &aio_context) == 0 ? 1 : -1;
  return aio_state == 1;
}

// Up to SYNC_BATCH syncs, submitted together and waited for. The count
// submitted: the rest (a file that takes no asynchronous sync) is the
// caller's.
static size_t aio_syncs(const int* handles, size_t count, int how, int* errors) {
  struct iocb blocks[SYNC_BATCH];
  struct iocb* list[SYNC_BATCH];
  if (count > SYNC_BATCH) count = SYNC_BATCH;
  for (size_t i = 0; i < count; i++) {
    memset(&blocks[i], 0, sizeof blocks[i]);
    blocks[i].aio_fildes = (uint32_t)handles[i];
    blocks[i].aio_lio_opcode = how == SYNC_WHOLE ? IOCB_CMD_FSYNC : IOCB_CMD_FDSYNC;
    blocks[i].aio_data = i;
    list[i] = &blocks[i];
  }
  long submitted;
  do {
    submitted = syscall(SYS_io_submit, aio_context, (long)count, list);
  } while (submitted < 0 && (errno == EINTR || errno == EAGAIN));
  if (submitted <= 0) return 0;
  struct io_event events[SYNC_BATCH];
  for (long done = 0; done < submitted;) {
    long want = submitted - done;
    long n = syscall(SYS_io_getevents, aio_context, want, want, events, nullptr);
    if (n < 0) continue;  // EINTR: they run on all the same, and are waited for
    for (long e = 0; e < n; e++) {
      long long res = (long long)events[e].res;
      errors[events[e].data] = res < 0 ? (int)-res : 0;
    }
    done += n;
  }
  return (size_t)submitted;
}

static FileSyncFault sync_fault = nullptr;

void file_set_sync_fault(FileSyncFault fault) { sync_fault = fault; }

// The syncs of files_sync, of handles that the fault hook let through.
static void sync_all(const int* handles, size_t count, int how, int* errors) {
  size_t i = 0;
  while (count - i >= AIO_WORTH && aio_ready()) {
    size_t n = aio_syncs(handles + i, count - i, how, errors + i);
    if (n == 0) break;
    i += n;
  }
  while (i < count && ring_ready()) {
    size_t n = ring_syncs(handles + i, count - i, how, errors + i);
    if (n == 0) break;
    i += n;
  }
  for (; i < count; i++) {
    int rc = how == SYNC_WHOLE ? file_sync(handles[i]) : file_sync_data(handles[i]);
    errors[i] = rc == 0 ? 0 : errno;
  }
}

void files_sync_release() {
  release_ring();
  if (aio_state == 1) syscall(SYS_io_destroy, aio_context);
  aio_context = 0;
  aio_state = 0;
}

int files_sync(const int* handles, size_t count, int how, int* errors) {
  if (!sync_fault) {
    sync_all(handles, count, how, errors);
  } else {
    std::vector<int> through, their_errors;
    std::vector<size_t> index;
    for (size_t i = 0; i < count; i++) {
      errors[i] = sync_fault(handles[i]);
      if (errors[i]) continue;
      through.push_back(handles[i]);
      index.push_back(i);
    }
    their_errors.resize(through.size());
    sync_all(through.data(), through.size(), how, their_errors.data());
    for (size_t k = 0; k < through.size(); k++) errors[index[k]] = their_errors[k];
  }
  for (size_t i = 0; i < count; i++)
    if (errors[i]) return -1;
  return 0;
}

int file_start_writeback(int handle) {
  return sync_file_range(handle, 0, 0, SYNC_FILE_RANGE_WRITE);
}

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

long long file_copy_range(int in, uint64_t offset, int out, size_t count) {
  if (offset > (uint64_t)INT64_MAX) {
    errno = EINVAL;
    return -1;
  }
  size_t done = 0;
  while (done < count) {
    if (read_fault) {
      if (int error = read_fault(in, offset + done, count - done)) {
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
  out->device = (uint64_t)st.st_dev;
  out->inode = (uint64_t)st.st_ino;
}

int path_stat(const char* path, int links, PathStat* out) {
  struct stat st;
  if ((links == NOFOLLOW ? lstat(path, &st) : stat(path, &st)) != 0) return -1;
  fill_stat(st, out);
  return 0;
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

int path_make_writable(const char* path) {
  PathStat st;
  if (path_stat(path, NOFOLLOW, &st) != 0) return -1;
  if (st.kind != STAT_FILE || (st.mode & S_IWUSR)) return 0;
  mode_t mode = (mode_t)(st.mode | S_IWUSR);
  // Through a handle of the file the look saw, so that a link put in its
  // place meanwhile is not followed. A file its owner may not read cannot
  // be opened: that one is changed by its path, right after the look.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == EACCES ? chmod(path, mode) : -1;
  PathStat now;
  int rc = -1;
  if (file_stat(fd, &now) == 0 && same_file(now, st))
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
  if (path_exists(to)) {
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

// The zone's offset from UTC at a moment, in seconds east.
static bool offset_at(time_t moment, long* offset) {
  struct tm tm;
  if (!localtime_r(&moment, &tm)) return false;
  *offset = tm.tm_gmtoff;
  return true;
}

int local_time_to_seconds(const LocalTime* t, time_t* seconds) {
  // mktime looks at the zone's file again on every call, one system call a
  // member; localtime_r looks once. Where the zone's offset is the same
  // for a day around the moment found, that moment is the only one with
  // these fields (no two offsets lie more than 26 hours apart), and it is
  // what mktime would give. Nearer a change of the offset, mktime decides.
  constexpr time_t DAY_AND_MORE = 26 * 3600;
  struct tm utc = {};
  utc.tm_year = t->year - 1900;
  utc.tm_mon = t->month - 1;
  utc.tm_mday = t->day;
  utc.tm_hour = t->hour;
  utc.tm_min = t->minute;
  utc.tm_sec = t->second;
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
