#include "install/room.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "archive/digest.h"
#include "archive/entry.h"
#include "archive/format.h"
#include "archive/paths.h"
#include "archive/walk.h"
#include "install/backup.h"
#include "install/recording.h"
#include "install/state.h"
#include "platform/file.h"

// What the run will leave at one path, by the last record that names it.
constexpr int PLAN_WRITTEN = 1;  // a member's data
constexpr int PLAN_DELETED = 2;

// What stood at a path before the run.
struct Found {
  bool present;
  int kind;  // when present
  uint64_t length, allocated;
};

// A path a record names: what stood there, looked at once, and what the
// run will leave there.
struct PathPlan {
  bool looked = false;
  Found before{};
  int state = 0;      // PLAN_WRITTEN, PLAN_DELETED, or 0: only looked at
  uint64_t size = 0;  // PLAN_WRITTEN: what the file will hold
};

// One file system a member goes to, and what the run adds to it as the
// walk goes: where it stands now, and the most it comes to on the way.
// Room that a delete gives back is there only for the records after it.
struct Room {
  uint64_t device;
  std::string dir;  // a directory on it that members go to, to name it by
  bool known;       // fs_space had the figures
  FsSpace space;
  int64_t bytes = 0;  // may go below 0 where more is removed than written
  int64_t files = 0;
  int64_t most_bytes = 0, most_files = 0;
};

static uint64_t round_up(uint64_t bytes, uint64_t block) {
  return (bytes + block - 1) / block * block;
}

// The file system that holds dir, or the one a directory made there will
// be on: that of its nearest ancestor that exists.
static Room* find_room(std::vector<Room>* rooms, std::string dir) {
  PathStat status;
  // "DIR/." is the directory itself with a link at DIR followed: a data
  // directory linked to another disk is counted there.
  while (path_stat((dir + "/.").c_str(), NOFOLLOW, &status) != 0 && dir != ".")
    dir = directory_of(dir);
  if (path_stat((dir + "/.").c_str(), NOFOLLOW, &status) != 0) return nullptr;
  for (Room& room : *rooms)
    if (room.device == status.device) return &room;
  Room room{status.device, dir, false, FsSpace{}};
  room.known = fs_space(dir.c_str(), &room.space) == 0 && room.space.block_size > 0;
  std::string resolved;
  if (path_resolve(dir.c_str(), &resolved) == 0) room.dir = resolved;
  rooms->push_back(room);
  return &rooms->back();
}

// The rooms, and which one each directory a member goes to is on, found
// once a directory.
struct Rooms {
  std::vector<Room> list;
  std::map<std::string, size_t> of_dir;  // an index into list, or SIZE_MAX for none
};

static Room* room_of(Rooms* rooms, const std::string& dir) {
  auto known = rooms->of_dir.find(dir);
  if (known == rooms->of_dir.end()) {
    Room* room = find_room(&rooms->list, dir);
    known = rooms->of_dir.emplace(dir, room ? (size_t)(room - rooms->list.data()) : SIZE_MAX).first;
  }
  return known->second == SIZE_MAX ? nullptr : &rooms->list[known->second];
}

// What the file at path gives back when it is replaced or removed. Never
// less than its data take, so that the check errs towards going on.
static uint64_t freed_bytes(const Found& old, uint64_t block) {
  if (old.kind != STAT_FILE) return old.allocated;
  uint64_t data = round_up(old.length, block);
  return old.allocated > data ? old.allocated : data;
}

// The room check's walk: the position, stepped as the run will step it,
// and what the records will leave at each path they name.
struct RoomWalk {
  const Run* run;
  WalkPosition walk;
  std::map<std::string, PathPlan> paths;  // by path, "." and empty components left out
  std::map<std::string, bool> dirs;       // directories: there before the run
  std::vector<std::string> removed;       // the trees a deltree removes, in file order
  Rooms rooms;
  // The update keeps what it replaces and removes (install/backup.h): no
  // room comes back until it completes, and a file on another file system
  // than the installation directory is copied there.
  bool keeps_old = false;
};

// Whether path lies in a tree that a deltree before has removed.
static bool in_removed_tree(const RoomWalk* rw, const std::string& path) {
  for (const std::string& tree : rw->removed)
    if (path == tree || path.compare(0, tree.size() + 1, tree + "/") == 0) return true;
  return false;
}

// "./A//B" and "A/B" name one file.
static std::string normal_path(const std::string& path) {
  std::string out;
  for (const std::string& part : path_components(path)) out = path_joined(out, part);
  return out.empty() ? "." : out;
}

// What stands at path before the run. A path in a directory that is not
// there holds nothing, and costs no look: a new installation into new
// directories looks at each directory once, and at no file.
static const Found& look(RoomWalk* rw, const std::string& path) {
  PathPlan& p = rw->paths[path];
  if (p.looked) return p.before;
  p.looked = true;
  // Gone by the time the run comes to it.
  if (in_removed_tree(rw, path)) {
    p.before.present = false;
    return p.before;
  }
  std::string dir = directory_of(path);
  auto dir_known = rw->dirs.find(dir);
  if (dir_known == rw->dirs.end()) {
    PathStat info;
    bool there = path_stat(dir.c_str(), FOLLOW, &info) == 0 && info.kind == STAT_DIR;
    dir_known = rw->dirs.emplace(dir, there).first;
  }
  PathStat status;
  p.before.present = dir_known->second && path_stat(path.c_str(), NOFOLLOW, &status) == 0;
  if (p.before.present) {
    p.before.kind = status.kind;
    p.before.length = status.length;
    p.before.allocated = status.allocated;
  }
  return p.before;
}

// Whether a keep-section member is written: only where nothing stands or
// an empty regular file does, as the run finds it then. Anything else is
// kept, or cannot be written.
static bool keep_member_written(RoomWalk* rw, const std::string& path) {
  auto planned = rw->paths.find(path);
  if (planned != rw->paths.end() && planned->second.state != 0)
    return planned->second.state == PLAN_DELETED || planned->second.size == 0;
  const Found& f = look(rw, path);
  return !f.present || (f.kind == STAT_FILE && f.length == 0);
}

// A change on the file system that holds the directory dir, where it
// comes in the walk: the most each file system comes to is what it must
// have room for.
static void charge(RoomWalk* rw, const std::string& dir, int64_t bytes, int64_t files) {
  Room* room = room_of(&rw->rooms, dir);
  if (!room || !room->known) return;
  room->bytes += bytes;
  room->files += files;
  if (room->bytes > room->most_bytes) room->most_bytes = room->bytes;
  if (room->files > room->most_files) room->most_files = room->files;
}

// A file the update keeps stays where it is, linked into the backup, or is
// copied there from another file system: its size on the installation
// directory's.
static void kept_elsewhere(RoomWalk* rw, const std::string& path, const PathPlan& p) {
  Room* room = room_of(&rw->rooms, directory_of(path));
  Room* top = room_of(&rw->rooms, ".");
  if (!room || !top || room->device == top->device || p.before.kind != STAT_FILE) return;
  charge(rw, ".", top->known ? (int64_t)round_up(p.before.length, top->space.block_size) : 0, 1);
}

// What stands at a path now, where the walk is: the bytes it takes on
// its file system (with that file system's blocks) and whether it is a file.
static uint64_t bytes_now(RoomWalk* rw, const std::string& path, const PathPlan& p, bool* present) {
  *present =
      p.state == PLAN_WRITTEN || (p.state == 0 && p.before.present && p.before.kind != STAT_DIR);
  if (*present && p.state == 0 && rw->keeps_old) {
    // Kept by the backup: nothing comes back, and a new file is made.
    kept_elsewhere(rw, path, p);
    *present = false;
    return 0;
  }
  Room* room = room_of(&rw->rooms, directory_of(path));
  if (!*present || !room || !room->known) return 0;
  uint64_t block = room->space.block_size;
  return p.state == PLAN_WRITTEN ? round_up(p.size, block) : freed_bytes(p.before, block);
}

// What stands at path goes: its room is there for the records after it.
static void plan_gone(RoomWalk* rw, const std::string& path) {
  PathPlan& p = rw->paths[path];
  bool present;
  uint64_t bytes = bytes_now(rw, path, p, &present);
  if (present) charge(rw, directory_of(path), -(int64_t)bytes, -1);
  p.state = PLAN_DELETED;
  p.size = 0;
}

// A member written at path, over what stands there now.
static void plan_written(RoomWalk* rw, const std::string& path, uint64_t size) {
  PathPlan& p = rw->paths[path];
  bool present;
  uint64_t old = bytes_now(rw, path, p, &present);
  Room* room = room_of(&rw->rooms, directory_of(path));
  uint64_t block = room && room->known ? room->space.block_size : 1;
  charge(rw, directory_of(path), (int64_t)round_up(size, block) - (int64_t)old, present ? 0 : 1);
  p.state = PLAN_WRITTEN;
  p.size = size;
}

// What the files under dir hold on its file system, those that no record
// named before, looked at without following a link: what removing the
// tree gives back.
static void add_tree(const RoomWalk* rw, const std::string& dir, uint64_t device, uint64_t* bytes,
                     int64_t* files, int depth) {
  std::vector<std::string> names;
  if (depth > 64 || dir_list(dir.c_str(), &names) != 0) return;
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    PathStat st;
    if (path_stat(path.c_str(), NOFOLLOW, &st) != 0 || st.device != device) continue;
    if (st.kind == STAT_DIR) {
      add_tree(rw, path, device, bytes, files, depth + 1);
      continue;
    }
    if (rw->paths.count(path)) continue;  // counted by the record that names it
    *bytes += st.allocated;
    (*files)++;
  }
}

// A deltree: what records put under the tree goes with it, and so does
// what stood there before the run.
static void plan_removed_tree(RoomWalk* rw, const std::string& tree) {
  for (auto& [path, planned] : rw->paths) {
    if (path.compare(0, tree.size() + 1, tree + "/") != 0 && path != tree) continue;
    if (planned.state == PLAN_WRITTEN || (planned.looked && planned.before.present))
      plan_gone(rw, path);
  }
  // A tree the backup keeps (moved there whole) gives nothing back.
  if (!in_removed_tree(rw, tree) && !rw->keeps_old) {
    PathStat st;
    if (path_stat(tree.c_str(), NOFOLLOW, &st) == 0 && st.kind == STAT_DIR) {
      uint64_t bytes = 0;
      int64_t files = 0;
      add_tree(rw, tree, st.device, &bytes, &files, 0);
      charge(rw, directory_of(tree), -(int64_t)bytes, -files);
    }
  }
  rw->removed.push_back(tree);
}

// The digest of a member's data where they can be had without unpacking:
// a member stored in one record (a keep-section file is a few bytes).
static bool stored_digest(const RoomWalk* rw, const Entry* e, uint8_t* digest) {
  if (e->compressed || e->piece || e->big) return false;
  return digest_range(rw->run->archive.handle, e->data_at, e->length, digest) == ARCHIVE_OK;
}

// Whether the regular file at path (as f found it) holds size bytes of
// that digest.
static bool holds(const std::string& path, const Found& f, uint64_t size, const uint8_t* digest) {
  if (!f.present || f.kind != STAT_FILE || f.length != size) return false;
  int handle = file_open_read_at(DIR_HERE, path.c_str(), NOFOLLOW);
  uint8_t now[DIGEST_SIZE];
  bool same =
      handle >= 0 && file_digest(handle, size, now) == 0 && memcmp(now, digest, DIGEST_SIZE) == 0;
  if (handle >= 0) file_close(handle);
  return same;
}

// A keep-section member of an update that follows the record (was: its
// line, the default last installed), as the run will treat it: nothing
// where the file holds the new default or the default did not change; the
// new default over the file where it is as recorded; else beside it, as
// PATH.new. A default that cannot be had without unpacking counts as
// changed: the check errs towards counting what may be written.
static void plan_kept_update(RoomWalk* rw, const std::string& path, const Entry* e,
                             const RecordedPath* was) {
  const Found& f = look(rw, path);
  // Anything but a regular file keeps the keep rule, which writes nothing
  // over it.
  if (f.present && f.kind != STAT_FILE) return;
  uint8_t fresh[DIGEST_SIZE];
  const bool known = stored_digest(rw, e, fresh);
  if (known && holds(path, f, e->length, fresh)) return;
  if (known && e->length == was->size && memcmp(fresh, was->digest, DIGEST_SIZE) == 0) return;
  if (holds(path, f, was->size, was->digest)) return plan_written(rw, path, e->length);
  std::string beside = path + ".new";
  look(rw, beside);
  plan_written(rw, beside, e->length);
}

// A keep-section member: by the record in an update that follows it,
// else by the keep rule.
static void plan_kept(RoomWalk* rw, const std::string& path, const Entry* e) {
  if (const RecordedPath* was = recorded_default(rw->run, path))
    return plan_kept_update(rw, path, e, was);
  if (keep_member_written(rw, path)) plan_written(rw, path, e->length);
}

// One entry, as the walk will carry it out. A compressed member takes its
// unpacked length on the disk, and a copy what the member it copies takes.
static void plan_entry(RoomWalk* rw, const Entry* e) {
  // The dictionary's member takes no room: it is never written.
  if (e->dictionary) return;
  if (!walk_enter(&rw->walk, e->kind, e->name) &&
      !record_enters_keep(rw->run, &rw->walk, e->kind, e->name))
    return;
  if (e->kind == REC_DELETE) {
    std::string path = normal_path(walk_path(&rw->walk, e->kind, e->name));
    const Found& f = look(rw, path);
    // A directory is never deleted; nothing at all is as good as deleted.
    if (!f.present || f.kind != STAT_DIR) plan_gone(rw, path);
  }
  if (e->kind == REC_DELTREE)
    plan_removed_tree(rw, normal_path(walk_path(&rw->walk, e->kind, e->name)));
  if (e->kind == REC_FILE) {
    std::string path = normal_path(walk_path(&rw->walk, e->kind, e->name));
    if (!rw->walk.replacing) return plan_kept(rw, path, e);
    if (!look(rw, path).present || look(rw, path).kind != STAT_DIR)
      plan_written(rw, path, e->length);
  }
}

static unsigned long long kib(uint64_t bytes, bool up) {
  return (unsigned long long)(up ? (bytes + 1023) / 1024 : bytes / 1024);
}

int check_room(Run* run, bool marker, std::string* refusal) {
  RoomWalk rw;
  rw.run = run;
  rw.walk.updating = run->walk.updating;
  rw.keeps_old = backup_wanted(run);
  // The marker of a new installation stands until the run completes.
  if (marker) charge(&rw, ".", 0, 1);
  EntryReader reader;
  entry_reader_begin(&reader, &run->archive, run->archive.start);
  // The check looks ahead of the walk: a fault it meets is the walk's to
  // meet and report where it stands, so it does not stop the handle.
  reader.stops = false;
  for (;;) {
    Entry e;
    int rc = entry_read(&reader, &e);
    if (rc == ARCHIVE_END) break;
    // A copy whose member cannot be read counts nothing, and a package
    // that cannot be read further is checked no further: the check errs
    // towards going on.
    if (rc == ARCHIVE_ENTRY_FAILED)
      e.length = 0;
    else if (rc != ARCHIVE_OK)
      return 0;
    plan_entry(&rw, &e);
  }
  // The uninstaller, written in the last settle: the installer's image and
  // a package of a few records, which 64 KiB holds with room to spare.
  if (run->recording && !run->uninstaller_name.empty())
    plan_written(&rw, normal_path(run->uninstaller_name), run->archive.start + 64 * 1024);
  for (const Room& room : rw.rooms.list) {
    if (!room.known) continue;
    uint64_t free_bytes = room.space.free_blocks * room.space.block_size;
    if (room.most_bytes > 0 && (uint64_t)room.most_bytes > free_bytes) {
      *refusal = room.dir +
                 ": not enough room: " + std::to_string(kib((uint64_t)room.most_bytes, true)) +
                 " KiB needed, " + std::to_string(kib(free_bytes, false)) + " KiB free";
      return -1;
    }
    // A file system that counts no inodes says it has 0 in all.
    if (room.space.total_files > 0 && room.most_files > 0 &&
        (uint64_t)room.most_files > room.space.free_files) {
      *refusal = room.dir + ": not enough room: " + std::to_string(room.most_files) +
                 " new files, room for " + std::to_string(room.space.free_files) + " more";
      return -1;
    }
  }
  return 0;
}
