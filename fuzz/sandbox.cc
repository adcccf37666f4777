// The run target's sandbox. Test code: it calls the system directly, as the
// tests do, since none of this belongs in the installer's platform layer.
#include "fuzz/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/support.h"

namespace {

// Points at the caller's own Sandbox, not a copy, so that object must still exist when
// remove_sandbox runs at exit. A static one built before sandbox_create is destroyed only after
// that handler has run.
const Sandbox* created = nullptr;
// The argument vector handed back to libFuzzer, kept for the whole process.
std::vector<char*>* fuzzer_argv = nullptr;

// "/w/out/crash-" and "/w/out/" both give "/w/out"; "/crash-" gives "/", and a path without a
// slash gives ".".
std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// For "/a/b" this makes "/a", then "/a/b". Starting at 1 skips the empty name before a leading
// slash. The result of mkdir is ignored, since leading directories often exist already.
void make_path(const std::string& path) {
  for (size_t i = 1; i <= path.size(); i++)
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

// The final mode is set with fchmod because the mode given to open is cut by the umask.
void write_file(const std::string& path, const char* text, mode_t mode) {
  int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0 || write(out, text, strlen(text)) != (ssize_t)strlen(text) || fchmod(out, mode) != 0)
    broken("cannot write %s: %s", path.c_str(), strerror(errno));
  close(out);
}

// libFuzzer writes a crash, a leak or a timeout to its artifact path while
// the run may be inside the sandbox: every such path is made absolute, and
// one is given when none is, so that the directory can be bound inside.
std::vector<std::string> absolute_artifact_paths(int* argc, char*** argv, const std::string& cwd) {
  // Allocated and never freed: *argv points into this vector's storage after the function returns.
  std::vector<char*>& args = *(fuzzer_argv = new std::vector<char*>);
  static const char* const FLAGS[] = {"-artifact_prefix=", "-exact_artifact_path="};
  std::vector<std::string> dirs;
  bool have_prefix = false;
  for (int i = 0; i < *argc; i++) {
    char* arg = (*argv)[i];
    for (const char* flag : FLAGS) {
      size_t n = strlen(flag);
      if (strncmp(arg, flag, n) != 0) continue;
      std::string value = arg + n;
      // With "/w" as the start directory, "-artifact_prefix=out/" becomes
      // "-artifact_prefix=/w/out/", and the directory to bind is "/w/out".
      if (value.empty() || value[0] != '/') value = cwd + "/" + value;
      arg = strdup((std::string(flag) + value).c_str());
      dirs.push_back(directory_of(value));
      // Comparing pointers is enough, as flag was taken from FLAGS itself. An exact path alone
      // does not count, so a default prefix is still added beside it.
      have_prefix |= flag == FLAGS[0];
    }
    args.push_back(arg);
  }
  if (!have_prefix) {
    // The closing slash matters: libFuzzer puts the prefix directly in front of the artifact's
    // file name.
    args.push_back(strdup((std::string(FLAGS[0]) + cwd + "/").c_str()));
    dirs.push_back(cwd);
  }
  *argc = (int)args.size();
  // Pushed after argc was taken, so the terminating null is not counted. It must also come before
  // data() is read, because a push may move the storage.
  args.push_back(nullptr);
  *argv = args.data();
  return dirs;
}

// A tmpfs of its own in a mount namespace of its own, with the artifact
// directories bound in. Only the artifact directories are real files
// reachable from inside, so scripts/fuzz keeps them deep in the tree.
bool make_own_root(const std::string& root, const std::vector<std::string>& dirs,
                   std::string* why) {
  if (unshare(CLONE_NEWNS) != 0) {
    *why = std::string("unshare: ") + strerror(errno);
    return false;
  }
  // A new mount namespace can still share mount events with the old one. Making every mount
  // private first keeps the tmpfs and the binds below from spreading back to the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("fuzz-run", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256m,mode=0755") != 0) {
    *why = std::string("mount: ") + strerror(errno);
    return false;
  }
  for (const std::string& dir : dirs) {
    struct stat st;
    // Binding "/" would land on the sandbox's own root and cover the tmpfs. A directory that does
    // not exist is skipped, not treated as a failure.
    if (dir == "/" || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    make_path(root + dir);
    if (mount(dir.c_str(), (root + dir).c_str(), nullptr, MS_BIND, nullptr) != 0) {
      *why = "cannot bind " + dir + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

void remove_below(int dir) {
  // closedir closes the handle it was given, so it gets a duplicate; dir is still needed for the
  // calls below and belongs to the caller.
  DIR* d = fdopendir(dup(dir));
  if (!d) return;
  // Names are gathered before anything is deleted, because readdir need not give a steady listing
  // while entries disappear.
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  for (const std::string& name : names) {
    struct stat st;
    // A link is judged as a link, even one to a directory: it is unlinked below and its target is
    // never entered.
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        remove_below(sub);
        close(sub);
      }
      unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(dir, name.c_str(), 0);
    }
  }
}

void remove_sandbox() {
  if (!created) return;
  if (created->own_root) {
    // Its contents go with the tmpfs; nothing is walked, so the bound
    // artifact directory cannot be touched.
    umount2(created->root.c_str(), MNT_DETACH);
  } else {
    tree_empty(created->root);
  }
  // rmdir needs an empty directory. Detaching the tmpfs uncovers the bare one mkdtemp made; in the
  // other case tree_empty has just cleared it.
  rmdir(created->root.c_str());
}

// tree_difference compares this text and also picks it apart, by the "mode 40" at its start and
// the " bytes " before the contents. Change the format in both places together.
std::string describe(const std::string& path, const struct stat& st) {
  char head[128];
  snprintf(head, sizeof head, "mode %o size %lld mtime %lld.%09ld", (unsigned)st.st_mode,
           (long long)st.st_size, (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  std::string d = head;
  if (S_ISREG(st.st_mode)) {
    int in = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    char buffer[65536];
    ssize_t n;
    d += " bytes ";
    while (in >= 0 && (n = read(in, buffer, sizeof buffer)) > 0) d.append(buffer, (size_t)n);
    if (in >= 0) close(in);
  } else if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    // readlink adds no terminating zero, so the returned length bounds the string; a failure gives
    // an empty target.
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    d += " link " + std::string(target, n > 0 ? (size_t)n : 0);
  }
  return d;
}

// Records relative and then what lies below it; top itself is stored under the key "". With except
// "box/install", the entry "box" stays while "box/install" and its contents are left out.
void snapshot_below(const std::string& top, const std::string& relative, dev_t device,
                    const std::string& except, Tree* tree) {
  std::string path = relative.empty() ? top : top + "/" + relative;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || st.st_dev != device ||
      (!except.empty() && relative == except))
    return;
  (*tree)[relative] = describe(path, st);
  if (!S_ISDIR(st.st_mode)) return;
  DIR* d = opendir(path.c_str());
  if (!d) return;
  // The listing is closed before the recursion, so a deep tree does not hold one open handle per
  // level.
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  for (const std::string& name : names)
    snapshot_below(top, relative.empty() ? name : relative + "/" + name, device, except, tree);
}

}  // namespace

void sandbox_create(Sandbox* s, int* argc, char*** argv) {
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) broken("getcwd: %s", strerror(errno));
  std::vector<std::string> dirs = absolute_artifact_paths(argc, argv, cwd);
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-run-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, zero-terminated copy.
  std::vector<char> buffer(tmpl.begin(), tmpl.end());
  buffer.push_back(0);
  if (!mkdtemp(buffer.data())) broken("mkdtemp %s: %s", tmpl.c_str(), strerror(errno));
  s->root = buffer.data();
  std::string why;
  // Must come before any file is made below root, since the tmpfs hides whatever the directory
  // held earlier.
  s->own_root = make_own_root(s->root, dirs, &why);
  if (!s->own_root) {
    if (geteuid() == 0) {
      fprintf(stderr,
              "fuzz: run: cannot give the run a root of its own (%s); as root it could write "
              "anywhere, so it does not start\n",
              why.c_str());
      // remove_sandbox is not registered with atexit yet, so this exit does its own rmdir.
      rmdir(s->root.c_str());
      exit(1);
    }
    fprintf(stderr,
            "fuzz: run: no root of its own (%s): a path that leaves the directory reaches the real "
            "file system\n",
            why.c_str());
  }
  make_path(s->root + "/box/install");
  // These three are the paths in SENTINELS. With a root of its own, a run reaches this one as
  // "/ROOT.DAT", and the last as "../USERS.DAT" from the installation directory.
  write_file(s->root + "/ROOT.DAT", "beside the sandbox's top\n", 0644);
  write_file(s->root + "/README.DOC", "read-only, at the top\n", 0444);
  write_file(s->root + "/box/USERS.DAT", "beside the installation directory\n", 0644);
  s->scratch = s->root + "/box/install";
  // For a root "/tmp/fuzz-run-ab12cd", scratch is "/tmp/fuzz-run-ab12cd/box/install" and inside is
  // "/box/install": one directory, named from either side of the chroot.
  s->inside = s->own_root ? "/box/install" : s->scratch;
  // Opened before any chroot: once inside, no path leads back to the real root, only these handles
  // do.
  s->outer_root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  s->outer_cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s->outer_root < 0 || s->outer_cwd < 0) broken("cannot open / and .: %s", strerror(errno));
  created = s;
  atexit(remove_sandbox);
}

void sandbox_enter(const Sandbox* s) {
  // chdir comes first because scratch is an outside path that would not resolve after the chroot.
  // chroot leaves the working directory alone, so the process is then already below its new root.
  if (chdir(s->scratch.c_str()) != 0) broken("chdir %s: %s", s->scratch.c_str(), strerror(errno));
  if (s->own_root && chroot(s->root.c_str()) != 0)
    broken("chroot %s: %s", s->root.c_str(), strerror(errno));
}

void sandbox_leave(const Sandbox* s) {
  // Moving to the saved handle puts the working directory outside the sandbox, and chroot(".")
  // then makes that place the root again. The run must therefore leave both handles open.
  if (s->own_root && (fchdir(s->outer_root) != 0 || chroot(".") != 0))
    broken("cannot leave the sandbox: %s", strerror(errno));
  if (fchdir(s->outer_cwd) != 0)
    broken("cannot go back to the start directory: %s", strerror(errno));
}

Tree tree_snapshot(const std::string& top, const std::string& except) {
  Tree tree;
  struct stat st;
  // The device of top decides which entries count as the same file system. A missing top gives an
  // empty Tree.
  if (lstat(top.c_str(), &st) == 0) snapshot_below(top, "", st.st_dev, except, &tree);
  return tree;
}

std::string tree_difference(const Tree& before, const Tree& after) {
  // A directory changes when something in it does: what appeared, went or
  // changed is the news, so the directory is named only when nothing else is.
  std::string directory;
  // Both maps are sorted by path, so one pass in step finds the differences. If before holds "",
  // "A", "B" and after holds "", "B", the changed "" is only remembered, and then "A" < "B"
  // reports that "A" is gone.
  auto b = before.begin(), a = after.begin();
  while (b != before.end() || a != after.end()) {
    if (a == after.end() || (b != before.end() && b->first < a->first))
      return "\"" + b->first + "\" is gone";
    if (b == before.end() || a->first < b->first) return "\"" + a->first + "\" appeared";
    if (b->second != a->second) {
      // The bytes of a file may be long: the metadata is what a person reads.
      auto head = [](const std::string& d) { return d.substr(0, d.find(" bytes ")); };
      // Text without " bytes ", as for a link or directory, is kept whole by head, so its full
      // description is compared and shown.
      std::string what =
          head(b->second) == head(a->second)
              ? "\"" + a->first + "\" holds other bytes"
              : "\"" + a->first + "\" changed: " + head(b->second) + " -> " + head(a->second);
      // The mode is printed in octal with its type bits: a directory of 0755 reads "mode 40755", a
      // regular file of 0644 "mode 100644".
      if (a->second.compare(0, 7, "mode 40") != 0) return what;
      if (directory.empty()) directory = what;
    }
    ++b;
    ++a;
  }
  // Reached with a name when nothing but directories changed, as when a file was made and deleted
  // again between the snapshots.
  return directory;
}

void tree_empty(const std::string& top) {
  // A top that is missing, or is itself a link, fails to open and nothing is removed.
  int dir = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  remove_below(dir);
  close(dir);
}
