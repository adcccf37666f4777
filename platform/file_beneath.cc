// Whether a directory reached from the installation directory stays
// beneath it, and where it leaves, through whose links.
#include "platform/file.h"
#include "platform/hook_points.h"
#include "platform/path_text.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Through openat2's own check: true when the directory lies beneath base
// and is reached without leaving it. False when it is not, when it cannot
// be had (missing, no directory) and when the system has no such call (or
// a filter refuses it): the walk decides then.
static bool resolves_beneath(int base, const char* path) {
#ifdef SYS_openat2
  if (beneath_walk_only_hook()) return false;
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, base, path, &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0) return false;
  close((int)fd);
  return true;
#else
  (void)base;
  (void)path;
  return false;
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

// The path's components, put before or after those still to walk.
static void split_into(const std::string& path, std::deque<std::string>* parts, bool front) {
  std::vector<std::string> found = path_components(path);
  if (front)
    parts->insert(parts->begin(), found.begin(), found.end());
  else
    parts->insert(parts->end(), found.begin(), found.end());
}

// The walk, one component at a time, no link followed by the system: a
// link is looked at (its owner) and its target walked in its place. Inside
// base anything goes; once the walk leaves it (an absolute target, or ".."
// above base), every link met so far and every link and directory from
// there on must be owned by the running user or the superuser.
static int walk_beneath(int base, const char* path, PathLeave* leave) {
  std::deque<std::string> parts;
  split_into(path, &parts, false);
  int cur = dup(base);
  if (cur < 0) return 0;
  int depth = 0;         // directories below base, while inside
  bool outside = false;  // the walk has left base
  std::string walked;    // the components walked from base, for naming a link
  std::string untrusted_link;  // the first link met inside that is not trusted
  std::string last_link;       // the link that led out
  int links = 0;
  int verdict = 0;
  auto leaves = [&]() {
    outside = true;
    if (!untrusted_link.empty()) {
      leave->link = untrusted_link;
      leave->directory.clear();
      verdict = -1;
    }
  };
  while (!parts.empty() && verdict == 0) {
    std::string part = parts.front();
    parts.pop_front();
    if (part == "..") {
      if (!outside && depth == 0) leaves();
      if (!outside) depth--;
      if (verdict) break;
    }
    int fd = openat(cur, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      if (fd >= 0) close(fd);
      break;  // missing, or no way on: the caller's own call says why
    }
    std::string here = part == ".." ? up(walked) : path_joined(walked, part);
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = readlinkat(fd, "", target, sizeof target - 1);
      close(fd);
      if (n <= 0 || ++links > 40) break;
      target[n] = 0;
      bool trusted = trusted_owner(st);
      if (outside && !trusted) {
        leave->link = here;
        leave->directory.clear();
        verdict = -1;
        break;
      }
      if (!trusted && untrusted_link.empty()) untrusted_link = here;
      last_link = here;
      split_into(target, &parts, true);
      if (target[0] == '/') {
        // Judged before the walk goes on from the root: a root that cannot
        // be opened must not let an untrusted link through.
        if (!outside) leaves();
        if (verdict) break;
        int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) break;
        close(cur);
        cur = root;
        walked = "/";
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      close(fd);
      break;
    }
    if (outside && !trusted_owner(st)) {
      leave->link = last_link;
      leave->directory = here;
      close(fd);
      verdict = -1;
      break;
    }
    close(cur);
    cur = fd;
    walked = here;
    if (!outside) depth++;
  }
  close(cur);
  if (verdict) errno = EXDEV;
  return verdict;
}

int dir_check_beneath(const char* base, const char* path, PathLeave* leave) {
  leave->link.clear();
  leave->directory.clear();
  if (path[0] == 0 || strcmp(path, ".") == 0) return 0;
  int base_fd = open(base, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (base_fd < 0) return 0;
  int rc = resolves_beneath(base_fd, path) ? 0 : walk_beneath(base_fd, path, leave);
  int error = errno;
  close(base_fd);
  errno = error;
  return rc;
}
