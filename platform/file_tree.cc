// The removal of a directory tree: a walk that never follows a link,
// never leaves the mount it starts on, and holds a bounded number of
// handles however deep the tree goes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/path_text.h"

namespace {

// The directory handles the walk holds at most, besides the one of the
// directory that holds the tree and the tree's own. Deeper levels are
// closed, the oldest first, and opened again by their names from the
// nearest level still held: never by "..", which a directory moved out
// of the tree meanwhile would lead somewhere else through.
constexpr size_t HELD_MAX = 32;

// What a directory entry is, looked at without following it, and on which
// mount it lies.
struct Look {
  int kind;  // STAT_DIR, or STAT_OTHER for anything else
  uint64_t device, inode, mount;
  bool mount_root;  // the kernel tells: the entry is a mount point
};

// The mount identity by statx STATX_MNT_ID, so that a bind mount of the
// same file system (the same st_dev) is told apart too; a kernel without
// it leaves the device number and the mount-root attribute to tell.
int look_at(int dir, const char* name, int flags, Look* out) {
  struct statx sx;
  unsigned mask = STATX_TYPE | STATX_INO | STATX_MNT_ID;
  if (statx(dir, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, mask, &sx) != 0) return -1;
  out->kind = S_ISDIR(sx.stx_mode) ? STAT_DIR : STAT_OTHER;
  out->device = ((uint64_t)sx.stx_dev_major << 32) | sx.stx_dev_minor;
  out->inode = sx.stx_ino;
  out->mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
  out->mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                    (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  return 0;
}

int look_at_handle(int handle, Look* out) { return look_at(handle, "", AT_EMPTY_PATH, out); }

// One directory of the tree on the way down: its name in the level above,
// who it is (to know it again when it is opened anew), its handle or -1
// while closed, and the names in it still to remove.
struct Level {
  std::string name;
  uint64_t device, inode;
  int handle;
  std::vector<std::string> names;
  size_t next = 0;
  bool kept = false;  // something in it stays: it is not removed either
};

struct TreeWalk {
  uint64_t device, mount;  // the mount the walk started on
  std::vector<Level> levels;
  size_t held = 0;  // handles held by levels below the tree's own
  size_t held_max = HELD_MAX;
  int error = 0;       // the first thing that stayed: its errno ...
  std::string stayed;  // ... and its path from the tree
};

bool on_start_mount(const TreeWalk* w, const Look& l) {
  if (l.device != w->device) return false;
  return w->mount ? l.mount == w->mount : !l.mount_root;
}

std::string path_of(const TreeWalk* w, size_t depth, const std::string& name) {
  std::string path;
  for (size_t i = 0; i <= depth; i++) path += w->levels[i].name + "/";
  return path + name;
}

// Something at depth that stays: the first one is what the walk reports.
// Every directory above it stays too.
void note_stayed(TreeWalk* w, size_t depth, const std::string& name, int error) {
  if (!w->error) {
    w->error = error ? error : EIO;
    w->stayed = path_of(w, depth, name);
  }
  for (size_t i = 0; i <= depth; i++) w->levels[i].kept = true;
}

int close_keeping_errno(int handle) {
  int saved = errno;
  close(handle);
  errno = saved;
  return -1;
}

// One held handle closed to make room for another, never the tree's own,
// the deepest level's or keep's. The deepest half of the bound stays
// held (the walk goes on there); above it, the one whose closing leaves
// the shortest stretch between the held ones goes, so that those kept
// stand spread along the path and opening a level anew walks down a few
// names only.
bool close_one(TreeWalk* w, size_t keep) {
  size_t last = w->levels.size() - 1, window = w->held_max / 2;
  size_t victim = 0, shortest = SIZE_MAX, above = 0;  // above: the held one before i
  for (size_t i = 1; i < last; i++) {
    if (w->levels[i].handle < 0) continue;
    size_t below = i + 1;
    while (below < last && w->levels[below].handle < 0) below++;
    size_t stretch = i + window >= last ? SIZE_MAX - 1 : below - above;
    if (i != keep && (victim == 0 || stretch < shortest)) {
      shortest = stretch;
      victim = i;
    }
    above = i;
  }
  if (victim == 0) return false;
  close(w->levels[victim].handle);
  w->levels[victim].handle = -1;
  w->held--;
  return true;
}

// Where the process has no handle to spare: the oldest held one but that
// of the level at depth is closed, and fewer are held from then on.
bool give_way(TreeWalk* w, size_t depth) {
  if (!close_one(w, depth)) return false;
  if (w->held < w->held_max) w->held_max = w->held > 0 ? w->held : 1;
  return true;
}

// name in the level at depth opened as a directory, never through a link.
int open_dir_at(TreeWalk* w, size_t depth, const char* name) {
  for (;;) {
    int handle =
        openat(w->levels[depth].handle, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handle >= 0 || (errno != EMFILE && errno != ENFILE)) return handle;
    if (!give_way(w, depth)) return -1;
  }
}

// The names in the directory of the level at depth, "." and ".." left
// out, through a handle of its own, so that the level's stays usable.
int list_names(TreeWalk* w, size_t depth, std::vector<std::string>* names) {
  int listing;
  while ((listing = dup(w->levels[depth].handle)) < 0)
    if ((errno != EMFILE && errno != ENFILE) || !give_way(w, depth)) return -1;
  DIR* d = fdopendir(listing);
  if (!d) return close_keeping_errno(listing);
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
  }
  int error = errno;
  closedir(d);
  errno = error;
  return error ? -1 : 0;
}

// A level's handle taken back into the walk's count; the oldest gives way
// beyond the bound.
void hold(TreeWalk* w, size_t depth, int handle) {
  w->levels[depth].handle = handle;
  w->held++;
  if (w->held > w->held_max) close_one(w, depth);
}

// The handle of the level at depth, opened anew by the names from the
// nearest level above that is held, each directory on the way known again
// by its device and inode. One that is another now (moved or replaced
// meanwhile) is not walked into: -1 with ESTALE.
int level_handle(TreeWalk* w, size_t depth) {
  size_t from = depth;
  while (w->levels[from].handle < 0) from--;
  for (size_t i = from + 1; i <= depth; i++) {
    Level& l = w->levels[i];
    int handle = open_dir_at(w, i - 1, l.name.c_str());
    Look now;
    if (handle >= 0 &&
        (look_at_handle(handle, &now) != 0 || now.device != l.device || now.inode != l.inode)) {
      close(handle);
      errno = ESTALE;
      handle = -1;
    }
    if (handle < 0) return -1;
    hold(w, i, handle);
  }
  return w->levels[depth].handle;
}

// Goes down into the directory name of the deepest level: opened, found
// on the start mount still, and listed. A link or a file put in its place
// meanwhile is removed as what it is.
void enter(TreeWalk* w, const std::string& name) {
  size_t depth = w->levels.size() - 1;
  if (level_handle(w, depth) < 0) return note_stayed(w, depth, name, errno);
  int handle = open_dir_at(w, depth, name.c_str());
  if (handle < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      if (unlinkat(w->levels[depth].handle, name.c_str(), 0) != 0 && errno != ENOENT)
        note_stayed(w, depth, name, errno);
    } else if (errno != ENOENT) {
      note_stayed(w, depth, name, errno);
    }
    return;
  }
  // Looked at again through the handle: a mount put at the name since the
  // look is not walked into either.
  Look here;
  if (look_at_handle(handle, &here) != 0 || !on_start_mount(w, here)) {
    int error = errno;
    bool looked = look_at_handle(handle, &here) == 0;
    close(handle);
    return note_stayed(w, depth, name, looked ? EXDEV : error);
  }
  w->levels.push_back(Level{name, here.device, here.inode, -1, {}, 0, false});
  hold(w, depth + 1, handle);
  if (list_names(w, depth + 1, &w->levels.back().names) != 0) {
    int error = errno;
    close(handle);
    w->held--;
    w->levels.pop_back();
    note_stayed(w, depth, name, error);
  }
}

// One name of the deepest level: a directory is gone down into (it is
// removed once it is empty), anything else removed here. A mount point
// stays, with everything on it.
void remove_one(TreeWalk* w, const std::string& name) {
  size_t depth = w->levels.size() - 1;
  int dir = level_handle(w, depth);
  if (dir < 0) return note_stayed(w, depth, name, errno);
  Look l;
  if (look_at(dir, name.c_str(), 0, &l) != 0) {
    if (errno != ENOENT) note_stayed(w, depth, name, errno);  // gone meanwhile is gone
    return;
  }
  if (l.kind == STAT_DIR && !on_start_mount(w, l)) return note_stayed(w, depth, name, EXDEV);
  if (l.kind == STAT_DIR) return enter(w, name);
  if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) note_stayed(w, depth, name, errno);
}

// The deepest level is empty: its handle goes and it is removed from the
// level above, unless something in it stayed.
void leave(TreeWalk* w) {
  Level done = std::move(w->levels.back());
  w->levels.pop_back();
  if (done.handle >= 0) {
    close(done.handle);
    w->held--;
  }
  size_t depth = w->levels.size() - 1;
  if (done.kept) return;
  int dir = level_handle(w, depth);
  if (dir < 0) return note_stayed(w, depth, done.name, errno);
  if (unlinkat(dir, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    note_stayed(w, depth, done.name, errno);
}

// Everything in the open directory tree, which is name in the open
// directory parent. The mount the walk keeps to is parent's: a tree that
// is itself a mount point stays whole.
int remove_children(int parent, const std::string& name, int tree, std::string* stayed) {
  TreeWalk w;
  Look start, top;
  if (look_at_handle(parent, &start) != 0 || look_at_handle(tree, &top) != 0) return -1;
  w.device = start.device;
  w.mount = start.mount;
  stayed->clear();
  if (!on_start_mount(&w, top)) {
    *stayed = name;
    errno = EXDEV;
    return -1;
  }
  w.levels.push_back(Level{name, top.device, top.inode, tree, {}, 0, false});
  if (list_names(&w, 0, &w.levels[0].names) != 0) {
    *stayed = name;
    return -1;
  }
  for (;;) {
    Level& deepest = w.levels.back();
    if (deepest.next < deepest.names.size()) {
      std::string next = deepest.names[deepest.next++];
      remove_one(&w, next);
    } else if (w.levels.size() > 1) {
      leave(&w);
    } else {
      break;
    }
  }
  if (!w.error) return 0;
  *stayed = w.stayed;
  errno = w.error;
  return -1;
}

// The directory that holds the last component, walked to from the current
// directory one component at a time, never through a link: a handle, or
// -1 (errno 0 where a component is missing: nothing to remove).
int open_parent(const std::vector<std::string>& parts) {
  int parent = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; parent >= 0 && i + 1 < parts.size(); i++) {
    int next = openat(parent, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno == ENOENT ? 0 : errno;
    close(parent);
    errno = saved;
    parent = next;
  }
  return parent;
}

}  // namespace

int dir_remove_tree(const char* path, std::string* stayed) {
  std::vector<std::string> parts = path_components(path);
  bool climbs = false;
  for (const std::string& part : parts) climbs = climbs || part == "..";
  stayed->clear();
  if (path[0] == '/' || climbs || parts.empty()) {
    errno = EINVAL;
    return -1;
  }
  int parent = open_parent(parts);
  if (parent < 0) return errno == 0 ? 0 : -1;
  const char* last = parts.back().c_str();
  int rc = 0;
  Look l;
  if (look_at(parent, last, 0, &l) != 0) {
    rc = errno == ENOENT ? 0 : -1;
  } else if (l.kind != STAT_DIR) {
    rc = unlinkat(parent, last, 0);
  } else {
    int tree = openat(parent, last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    rc = tree < 0 ? -1 : remove_children(parent, path, tree, stayed);
    if (tree >= 0) close_keeping_errno(tree);
    if (rc == 0) rc = unlinkat(parent, last, AT_REMOVEDIR);
  }
  if (rc != 0 && stayed->empty()) *stayed = path;
  int saved = errno;
  close(parent);
  errno = saved;
  return rc;
}
