// A directory reached from the installation directory, opened where it
// stays beneath it (or leaves only through trusted links), and where it
// leaves otherwise, through whose links.
#include "platform/file.h"
#include "platform/hook_points.h"
#include "platform/path_text.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The directory found, opened to be kept: for reading where the user may
// read it, else as a handle that serves only as the base of *at calls.
static int open_found(int at, const char* name) {
  int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES)
    fd = openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd;
}

// Through openat2's own check: the directory, when it lies beneath base
// and is reached without leaving it. -1 when it is not, when it cannot be
// had (missing, no directory) and when the system has no such call (or a
// filter refuses it): the walk decides then.
static int open_resolved_beneath(int base, const char* path) {
#ifdef SYS_openat2
  if (beneath_walk_only_hook()) return -1;
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  for (int attempt = 0; attempt < 2; attempt++) {
    do {
      fd = syscall(SYS_openat2, base, path, &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd >= 0 || errno != EACCES) break;
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  }
  return fd < 0 ? -1 : (int)fd;
#else
  (void)base;
  (void)path;
  return -1;
#endif
}

// The path one directory up from a walked one, in the same form.
static std::string up(const std::string& walked) {
  size_t slash = walked.rfind('/');
  if (walked.empty() || walked == ".." ||
      (walked.size() >= 3 && walked.compare(walked.size() - 3, 3, "/..") == 0))
    return path_joined(walked, "..");
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : walked.substr(0, slash);
}

static bool trusted_owner(const struct stat& st) {
  return st.st_uid == 0 || st.st_uid == geteuid();
}

// The links the installation made: owned by the running user, yet never
// trusted to lead out, since the package chose where they point.
static std::set<std::pair<uint64_t, uint64_t>>& distrusted_links() {
  static std::set<std::pair<uint64_t, uint64_t>> links;
  return links;
}

void beneath_distrust_link(uint64_t device, uint64_t inode) {
  distrusted_links().insert({device, inode});
}

static bool made_here(const struct stat& st) {
  return distrusted_links().count({(uint64_t)st.st_dev, (uint64_t)st.st_ino}) > 0;
}

// The path's components, put before or after those still to walk.
static void split_into(const std::string& path, std::deque<std::string>* parts, bool front) {
  std::vector<std::string> found = path_components(path);
  if (front)
    parts->insert(parts->begin(), found.begin(), found.end());
  else
    parts->insert(parts->end(), found.begin(), found.end());
}

// Where the walk stands: the components still to walk, the directory
// reached (a handle that serves only as the base of the next step), and
// what it met on its way.
struct Walk {
  std::deque<std::string> parts;
  int cur = -1;
  int depth = 0;                // directories below base, while inside
  bool outside = false;         // the walk has left base
  std::string walked;           // the components walked from base, for naming a link
  std::string untrusted_link;   // the first link met inside that is not trusted
  bool untrusted_made = false;  // ... and it is one the installation made
  std::string last_link;        // the link that led out
  int links = 0;
  PathLeave* leave;
};

static int refuse(Walk* w, const std::string& link, const std::string& directory) {
  w->leave->link = link;
  w->leave->directory = directory;
  errno = EXDEV;
  return -1;
}

// The walk leaves base: refused when a link met inside is not trusted,
// since that link is what led it out.
static int leave_base(Walk* w) {
  w->outside = true;
  if (w->untrusted_link.empty()) return 0;
  w->leave->made_here = w->untrusted_made;
  return refuse(w, w->untrusted_link, "");
}

// The link open at fd (st its own status, here its path from base): its
// target is walked in its place. A link's text never changes, so what was
// read is what the link says for as long as it stands.
static int follow_link(Walk* w, int fd, const struct stat& st, const std::string& here) {
  char target[PATH_MAX];
  ssize_t n = readlinkat(fd, "", target, sizeof target - 1);
  if (n <= 0 || ++w->links > 40) {
    if (n >= 0) errno = ELOOP;
    return -1;
  }
  target[n] = 0;
  bool made = made_here(st);
  bool trusted = trusted_owner(st) && !made;
  if (w->outside && !trusted) {
    w->leave->made_here = made;
    return refuse(w, here, "");
  }
  if (!trusted && w->untrusted_link.empty()) {
    w->untrusted_link = here;
    w->untrusted_made = made;
  }
  w->last_link = here;
  split_into(target, &w->parts, true);
  if (target[0] != '/') return 0;
  // Judged before the walk goes on from the root: a root that cannot be
  // opened must not let an untrusted link through.
  if (!w->outside && leave_base(w) != 0) return -1;
  int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return -1;
  close(w->cur);
  w->cur = root;
  w->walked = "/";
  return 0;
}

static int close_keeping_errno(int fd, int rc) {
  int error = errno;
  close(fd);
  errno = error;
  return rc;
}

// One component from where the walk stands, no link followed by the
// system. 0, or -1 with errno.
static int step(Walk* w) {
  std::string part = w->parts.front();
  w->parts.pop_front();
  if (part == "..") {
    if (!w->outside && w->depth == 0 && leave_base(w) != 0) return -1;
    if (!w->outside) w->depth--;
  }
  int fd = openat(w->cur, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) return close_keeping_errno(fd, -1);
  std::string here = part == ".." ? up(w->walked) : path_joined(w->walked, part);
  if (S_ISLNK(st.st_mode)) return close_keeping_errno(fd, follow_link(w, fd, st, here));
  if (!S_ISDIR(st.st_mode)) {
    close(fd);
    errno = ENOTDIR;
    return -1;
  }
  if (w->outside && !trusted_owner(st)) {
    close(fd);
    return refuse(w, w->last_link, here);
  }
  close(w->cur);
  w->cur = fd;
  w->walked = here;
  if (!w->outside) w->depth++;
  return 0;
}

// The walk, one component at a time, each from the handle of the one
// before: a link is looked at (its owner) and its target walked in its
// place. Inside base anything goes; once the walk leaves it (an absolute
// target, or ".." above base), every link met so far and every link and
// directory from there on must be owned by the running user or the
// superuser. The directory reached is the one opened.
static int walk_beneath(int base, const char* path, PathLeave* leave) {
  Walk w;
  w.leave = leave;
  split_into(path, &w.parts, false);
  w.cur = openat(base, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (w.cur < 0) return -1;
  int rc = 0;
  while (!w.parts.empty() && rc == 0) rc = step(&w);
  int fd = rc == 0 ? open_found(w.cur, ".") : -1;
  return close_keeping_errno(w.cur, fd);
}

int dir_open_beneath(int base, const char* path, PathLeave* leave) {
  leave->link.clear();
  leave->directory.clear();
  leave->made_here = false;
  if (DirOpenFault fault = dir_open_fault_hook()) {
    if (int error = fault(path)) {
      errno = error;
      return -1;
    }
  }
  if (path[0] == 0 || strcmp(path, ".") == 0) return open_found(base, ".");
  int fd = open_resolved_beneath(base, path);
  return fd >= 0 ? fd : walk_beneath(base, path, leave);
}
