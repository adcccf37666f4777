// Syncs: one file, many side by side, a whole file system, and the
// writeback started early; and how much the system holds unwritten.
#include "platform/file.h"
#include "platform/hook_points.h"
#include "platform/memory.h"

#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int file_sync(int handle) {
  if (FileSyncFault fault = sync_fault_hook()) {
    if (int error = fault(handle)) {
      errno = error;
      return -1;
    }
  }
  return fsync(handle);
}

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
// block layer joins them. Through an io_uring where the system makes one
// (a seccomp filter or an old kernel may refuse it); else one by one. The
// ring is made at its first use and kept until files_sync_release.
constexpr size_t SYNC_BATCH = 512;

static struct io_uring ring;
static int ring_state = 0;      // 0 not tried, 1 in use, -1 not available or of no more use
static bool ring_made = false;  // for the release, whatever its state

static bool ring_ready() {
  if (ring_state != 0) return ring_state == 1;
  ring_state = -1;
  if (io_uring_queue_init((unsigned)SYNC_BATCH, &ring, 0) != 0) return false;
  ring_made = true;
  ring_state = 1;
  return true;
}

// Up to SYNC_BATCH syncs through the ring, submitted together and waited
// for. The count submitted: the rest is the caller's.
static size_t ring_syncs(const int* handles, size_t count, int how, int* errors) {
  if (count > SYNC_BATCH) count = SYNC_BATCH;
  // The ring holds SYNC_BATCH entries and is empty between batches.
  for (size_t i = 0; i < count; i++) {
    struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    io_uring_prep_fsync(sqe, handles[i], how == SYNC_WHOLE ? 0 : IORING_FSYNC_DATASYNC);
    io_uring_sqe_set_data64(sqe, i);
  }
  // Submitted and waited for in one call where the kernel takes them all;
  // what it did not take is submitted again.
  size_t submitted = 0;
  while (submitted < count) {
    int n = io_uring_submit_and_wait(&ring, (unsigned)(count - submitted));
    if (n == -EINTR || n == -EAGAIN || n == -EBUSY) continue;
    if (n <= 0) {
      // The ring is of no more use: what it did not take stays in it.
      ring_state = -1;
      break;
    }
    submitted += (size_t)n;
  }
  for (size_t done = 0; done < submitted; done++) {
    struct io_uring_cqe* cqe;
    // A wait that a signal ended: they run on all the same, and are
    // waited for.
    while (io_uring_wait_cqe(&ring, &cqe) != 0) {
    }
    errors[io_uring_cqe_get_data64(cqe)] = cqe->res < 0 ? -cqe->res : 0;
    io_uring_cqe_seen(&ring, cqe);
  }
  return submitted;
}

// The syncs of files_sync, of handles that the fault hook let through.
static void sync_all(const int* handles, size_t count, int how, int* errors) {
  size_t i = 0;
  while (i < count && ring_ready()) {
    size_t n = ring_syncs(handles + i, count - i, how, errors + i);
    if (n == 0) break;
    i += n;
  }
  for (; i < count; i++) {
    int rc = how == SYNC_WHOLE ? fsync(handles[i]) : file_sync_data(handles[i]);
    errors[i] = rc == 0 ? 0 : errno;
  }
}

void files_sync_release() {
  if (ring_made) io_uring_queue_exit(&ring);
  ring_made = false;
  ring_state = 0;
}

int files_sync(const int* handles, size_t count, int how, int* errors) {
  FileSyncFault sync_fault = sync_fault_hook();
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

int file_system_sync(int handle) {
  if (FileSyncFault fault = system_sync_fault_hook()) {
    if (int error = fault(handle)) {
      errno = error;
      return -1;
    }
  }
  return syncfs(handle);
}

// The f_type values of the file systems whose whole sync does not reach
// their storage (file.h), as the kernel's headers name them.
constexpr uint64_t FUSE_MAGIC = 0x65735546;
constexpr uint64_t SMB_MAGIC = 0xFF534D42;
constexpr uint64_t SMB2_MAGIC = 0xFE534D42;
constexpr uint64_t NINE_P_MAGIC = 0x01021997;

// The type that /proc/self/mountinfo gives the mount mount_id, into
// *type: the field after the " - " that ends a line's optional fields.
// Left empty where it does not say.
static void mount_type(uint64_t mount_id, std::string* type) {
  int handle = file_open_read("/proc/self/mountinfo");
  if (handle < 0) return;
  std::string text;
  char chunk[16384];
  long long n;
  // Bounded: a system with more mounts than this says nothing here.
  while (text.size() < (16u << 20) && (n = file_read(handle, chunk, sizeof chunk)) > 0)
    text.append(chunk, (size_t)n);
  file_close(handle);
  char id[32];
  size_t id_length = (size_t)snprintf(id, sizeof id, "%llu ", (unsigned long long)mount_id);
  for (const char* line = text.c_str(); *line;) {
    const char* end = strchr(line, '\n');
    if (!end) end = line + strlen(line);
    if (strncmp(line, id, id_length) == 0) {
      const char* dash = strstr(line, " - ");
      if (!dash || dash > end) return;
      const char* start = dash + 3;
      const char* stop = start;
      while (stop < end && *stop != ' ') stop++;
      type->assign(start, (size_t)(stop - start));
      return;
    }
    line = *end ? end + 1 : end;
  }
}

int file_system_type(int handle, FileSystemType* type) {
  if (FileSystemTypeSource source = file_system_type_hook()) return source(handle, type);
  struct statfs fs;
  if (fstatfs(handle, &fs) != 0) return -1;
  type->magic = (uint64_t)(unsigned long)fs.f_type & 0xFFFFFFFFu;
  type->name.clear();
  // Only FUSE needs its mount's name: virtiofs shares FUSE's f_type.
  struct statx sx;
  if (type->magic == FUSE_MAGIC && statx(handle, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 &&
      (sx.stx_mask & STATX_MNT_ID))
    mount_type(sx.stx_mnt_id, &type->name);
  return 0;
}

bool file_system_sync_reaches(const FileSystemType& type) {
  if (type.magic == FUSE_MAGIC) return type.name == "virtiofs";
  return type.magic != SMB_MAGIC && type.magic != SMB2_MAGIC && type.magic != NINE_P_MAGIC;
}

bool file_system_sync_reaches_storage(int handle) {
  FileSystemType type;
  return file_system_type(handle, &type) == 0 && file_system_sync_reaches(type);
}

// The value of a "Name:   1234 kB" line of text, in bytes; false when the
// text has no such line.
int system_unwritten(uint64_t* bytes) {
  if (UnwrittenSource source = unwritten_source_hook()) return source(bytes);
  int handle = file_open_read("/proc/meminfo");
  if (handle < 0) return -1;
  char text[8192];
  long long n = file_read(handle, text, sizeof text - 1);
  file_close(handle);
  if (n <= 0) return -1;
  text[n] = '\0';
  uint64_t dirty, writeback;
  if (!meminfo_value(text, "Dirty", &dirty) || !meminfo_value(text, "Writeback", &writeback))
    return -1;
  *bytes = dirty + writeback;
  return 0;
}
