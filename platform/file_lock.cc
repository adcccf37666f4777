// The locks that keep two runs out of one directory: a lock file that only
// those who may write the directory can lock, the lock an earlier
// installer takes on the directory itself, and who holds either, as the
// system tells.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int file_open_lock(const char* path, unsigned mode, bool* created) {
  *created = false;
  int fd = open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd =
        open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, (mode_t)mode);
    *created = fd >= 0;
  }
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = ENXIO;
    return -1;
  }
  return fd;
}

// The whole file, for writing: only a handle open for writing takes it.
static struct flock whole_file(short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

int file_lock_write(int handle) {
  struct flock fl = whole_file(F_WRLCK);
  if (fcntl(handle, F_SETLK, &fl) == 0) return 0;
  if (errno == EACCES || errno == EAGAIN) errno = EWOULDBLOCK;
  return -1;
}

// The count numbers that follow p, each after blanks, as strtoul reads
// them. /proc's few numbers are read this way rather than by sscanf, whose
// conversions of every kind (floating point among them) would come into
// the stub with it: 14 KB of the stub on musl.
static bool read_numbers(const char* p, unsigned long* numbers, int count) {
  for (int i = 0; i < count; i++) {
    char* end;
    numbers[i] = strtoul(p, &end, 10);
    if (end == p) return false;
    p = end;
  }
  return true;
}

// The word at p after blanks, and where it ends.
static std::string next_word(const char** p) {
  const char* start = *p;
  while (*start == ' ' || *start == '\t') start++;
  const char* end = start;
  while (*end && !isspace((unsigned char)*end)) end++;
  *p = end;
  return std::string(start, (size_t)(end - start));
}

// The kind of lock and its holder's pid on a line of /proc/locks ("1:
// FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a process waiting for the
// lock has "->" in front of the kind).
static bool lock_line(const char* line, std::string* kind, long* pid) {
  char* end;
  strtol(line, &end, 10);
  if (end == line || *end != ':') return false;
  const char* p = end + 1;
  *kind = next_word(&p);
  next_word(&p);  // the lock's class: ADVISORY or MANDATORY
  next_word(&p);  // its access: READ or WRITE
  const char* number = p;
  *pid = strtol(number, &end, 10);
  return end != number && !kind->empty();
}

// The user and groups of process pid, and its command, from /proc.
static bool process_user(int pid, LockHolder* h) {
  h->pid = pid;
  std::string base = "/proc/" + std::to_string(pid);
  int fd = open((base + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = 0;
  // "Uid:" and "Gid:" give the real, effective, saved and file system ids:
  // the file system's decide what the process may write.
  const char* uid = strstr(text, "\nUid:");
  const char* gid = strstr(text, "\nGid:");
  const char* groups = strstr(text, "\nGroups:");
  if (!uid || !gid) return false;
  unsigned long ids[4];
  if (!read_numbers(uid + 5, ids, 4)) return false;
  h->uid = (unsigned)ids[3];
  if (!read_numbers(gid + 5, ids, 4)) return false;
  h->gid = (unsigned)ids[3];
  h->groups.clear();
  for (const char* p = groups ? groups + 8 : nullptr; p && *p && *p != '\n';) {
    char* end;
    unsigned long g = strtoul(p, &end, 10);
    if (end == p) break;
    h->groups.push_back((unsigned)g);
    p = end;
  }
  fd = open((base + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    n = read(fd, text, 64);
    close(fd);
    h->command.assign(text, n > 0 ? (size_t)n : 0);
    while (!h->command.empty() && h->command.back() == '\n') h->command.pop_back();
  }
  h->known = true;
  return true;
}

int file_lock_write_holder(int handle, LockHolder* h) {
  *h = LockHolder{};
  struct flock fl = whole_file(F_WRLCK);
  if (fcntl(handle, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK || fl.l_pid <= 0) return -1;
  return process_user(fl.l_pid, h) ? 0 : -1;
}

int file_flock_holder(const PathStat& st, LockHolder* h) {
  *h = LockHolder{};
  int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string text;
  char chunk[16384];
  ssize_t n;
  while (text.size() < (4u << 20) && (n = read(fd, chunk, sizeof chunk)) > 0)
    text.append(chunk, (size_t)n);
  close(fd);
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": the device's major
  // and minor numbers in hexadecimal, the inode in decimal.
  char file[64];
  snprintf(file, sizeof file, " %02x:%02x:%llu ", major((dev_t)st.device), minor((dev_t)st.device),
           (unsigned long long)st.inode);
  for (size_t at = text.find(file); at != std::string::npos; at = text.find(file, at + 1)) {
    size_t line = text.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    long pid;
    std::string kind;
    if (lock_line(text.c_str() + line, &kind, &pid) && kind == "FLOCK" && pid > 0 && pid <= INT_MAX)
      return process_user((int)pid, h) ? 0 : -1;
  }
  return -1;
}

bool lock_holder_may_write(const LockHolder& h, const PathStat& dir) {
  if (h.uid == 0) return true;
  if (h.uid == dir.owner) return (dir.mode & S_IWUSR) != 0;
  bool member = h.gid == dir.group;
  for (unsigned g : h.groups) member = member || g == dir.group;
  return (dir.mode & (member ? S_IWGRP : S_IWOTH)) != 0;
}
