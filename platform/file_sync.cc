// Syncs: one file, many side by side, and the writeback started early.
#include "platform/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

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
