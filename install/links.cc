#include "install/links.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "archive/paths.h"
#include "archive/walk.h"
#include "install/backup.h"
#include "install/durable.h"
#include "install/member.h"
#include "install/recording.h"
#include "platform/file.h"
#include "screen/screen.h"

// The link just made, name in dir: never trusted to lead a later record
// out.
static void distrust(const OpenDir& dir, const std::string& name) {
  PathStat st;
  if (path_stat_at(dir.handle, name.c_str(), NOFOLLOW, &st) == 0)
    beneath_distrust_link(st.device, st.inode);
}

// A symbolic link just made, name in dir, takes the date its metadata
// marker gives: its own, never its target's (a mode it cannot have on
// Linux; one given is passed over). As for a member's date, a failure
// leaves the date the system gave it.
static void date_link(const OpenDir& dir, const std::string& name, const FileMeta& meta) {
  if (meta.given & META_DATE)
    path_set_mtime_nofollow_at(dir.handle, name.c_str(), (time_t)meta.seconds, meta.nanoseconds);
}

// A symbolic link (hard: a hard link of the file at from in from_dir)
// made at a free name in dir, dated, then renamed over whatever stands at
// name (a directory excepted). 0, or the errno.
static int link_into_place(Run* run, const OpenDir& dir, const std::string& name,
                           const char* target, const OpenDir* from_dir, const FileMeta& meta) {
  std::string temporary = temporary_name(run, name);
  path_delete_at(dir.handle, temporary.c_str());  // a leftover of a killed run of this number
  int rc = from_dir ? path_hard_link_at(from_dir->handle, target, dir.handle, temporary.c_str())
                    : path_make_symlink_at(dir.handle, target, temporary.c_str());
  if (rc < 0) return errno;
  if (!from_dir) distrust(dir, temporary);
  if (!from_dir) date_link(dir, temporary, meta);
  PathStat old;
  if (path_stat_at(dir.handle, name.c_str(), NOFOLLOW, &old) == 0 && old.kind == STAT_DIR) {
    path_delete_at(dir.handle, temporary.c_str());
    return EISDIR;
  }
  // What stands at the name kept for a rollback, on the disk, first.
  if (!backup_change(run, dir, name, dir.path == "." ? name : dir.path + "/" + name, false)) {
    path_delete_at(dir.handle, temporary.c_str());
    return 0;  // noted as a failure already
  }
  if (!backup_sync(run)) {
    path_delete_at(dir.handle, temporary.c_str());
    return 0;  // noted as a failure already
  }
  if (path_rename_at(dir.handle, temporary.c_str(), dir.handle, name.c_str()) < 0) {
    int error = errno;
    path_delete_at(dir.handle, temporary.c_str());
    return error;
  }
  return 0;
}

void make_link(Run* run, const Entry* e) {
  std::string path = walk_path(&run->walk, REC_FILE, e->name);
  std::string name = base_of(path);
  show_status((std::string("Linking: ") + e->name).c_str());
  int error;
  DirRef dir = record_dir(run, path, &error);
  if (!dir) {
    if (error) note_failure(run, path, error);
    return;
  }
  // A member held for this name takes its place first: the later record
  // wins.
  if (file_held(run, *dir, name)) settle_files(run);
  error = 0;
  PathStat old;
  if (run->walk.replacing) {
    error = link_into_place(run, *dir, name, e->target, nullptr, e->meta);
  } else if (path_stat_at(dir->handle, name.c_str(), NOFOLLOW, &old) == 0) {
    show_step((std::string("Keeping: ") + e->name).c_str());
    // A link kept at the package's link name is taken for the one an
    // earlier run made of it: it leads no later record out either.
    if (old.kind == STAT_LINK) beneath_distrust_link(old.device, old.inode);
    record_kept_file(run, path);
  } else if (!backup_change(run, *dir, name, path, false)) {
    return;  // noted as a failure already
  } else if (!backup_sync(run)) {
    return;  // noted as a failure already
  } else if (path_make_symlink_at(dir->handle, e->target, name.c_str()) < 0) {
    error = errno;
  } else {
    distrust(*dir, name);
    date_link(*dir, name, e->meta);
    record_link(run, path, e->target);
  }
  if (run->walk.replacing && !error) record_link(run, path, e->target);
  if (error) note_failure(run, path, error);
  note_dir_changed(run, dir);
}

// A further name linked to its first name, both held open. 0, or the
// errno; *refused when a directory may not be had (noted then).
static int link_further_name(Run* run, const std::string& path, const std::string& first,
                             bool* refused) {
  int error;
  DirRef dir = record_dir(run, path, &error);
  DirRef from = dir ? record_dir(run, first, &error) : DirRef();
  if (!dir || !from) {
    *refused = error == 0;
    return error ? error : EXDEV;
  }
  *refused = false;
  error = link_into_place(run, *dir, base_of(path), base_of(first), &*from, FileMeta{});
  if (error == 0) note_dir_changed(run, dir);
  return error;
}

void install_hard_linked(Run* run, const Entry* e) {
  std::string path = walk_path(&run->walk, REC_FILE, e->name);
  auto first = run->hard_firsts.find(e->hard_of);
  if (e->hard_first || !run->walk.replacing || first == run->hard_firsts.end()) {
    size_t before = run->failures.size();
    extract_member(run, e);
    if (e->hard_first && run->walk.replacing && run->failures.size() == before)
      run->hard_firsts[e->hard_at] = path;
    return;
  }
  // The first name in place (and on the disk) before a further name of it.
  settle_files(run);
  bool refused = false;
  int error = link_further_name(run, path, first->second, &refused);
  if (error == 0 || refused) {
    if (error == 0) show_status((std::string("Linking: ") + e->name).c_str());
    if (error == 0) record_further_name(run, path, first->second);
    return pass_over_member(run, e);
  }
  run->notices.push_back(path + ": installed as a copy of " + first->second +
                         ", since no hard link could be made: " + strerror(error));
  extract_member(run, e);
}
