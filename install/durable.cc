#include "install/durable.h"

#include <cerrno>
#include <vector>

#include "install/state.h"
#include "platform/file.h"

bool file_held(const Run* run, const PathStat& dir, const std::string& name) {
  for (const HeldFile& f : run->settling.held)
    if (same_file(f.dir_stat, dir) && f.name == name) return true;
  return false;
}

bool name_held(const Run* run, const std::string& name) {
  for (const HeldFile& f : run->settling.held)
    if (f.name == name) return true;
  return false;
}

bool replacement_held(const Run* run) {
  for (const HeldFile& f : run->settling.held)
    if (f.place == PLACE_REPLACE) return true;
  return false;
}

void note_dir_changed(Run* run, const std::string& dir) {
  for (const std::string& d : run->settling.changed_dirs)
    if (d == dir) return;
  run->settling.changed_dirs.push_back(dir);
}

// A keep-section file goes only where nothing stands, or over the empty
// file it found: one that got data meanwhile, or appeared, is kept, and
// the new one goes. 0, or an errno.
static int place_kept(const HeldFile& f) {
  PathStat now;
  bool still_empty = f.empty_found && path_stat(f.path.c_str(), NOFOLLOW, &now) == 0 &&
                     now.kind == STAT_FILE && now.length == 0 && same_file(now, f.empty);
  int rc = still_empty ? path_rename(f.temporary.c_str(), f.path.c_str())
                       : path_rename_new(f.temporary.c_str(), f.path.c_str());
  if (rc == 0) return 0;
  int error = errno;
  path_delete(f.temporary.c_str());
  return error == EEXIST ? 0 : error;
}

// A file system that cannot sync at all says so: there is nothing to wait
// for there, and no reason to give up what was written.
static int sync_failure(int error) { return error == EINVAL || error == EOPNOTSUPP ? 0 : error; }

// One held file, its data synced or not (error): in place, or removed.
static void place(Run* run, const HeldFile& f, int error) {
  error = sync_failure(error);
  if (file_close(f.handle) != 0 && !error) error = errno;
  if (error) {
    path_delete(f.place == PLACE_AT_PATH ? f.path.c_str() : f.temporary.c_str());
    note_failure(run, f.path, error);
    return;
  }
  if (f.place == PLACE_REPLACE && path_rename(f.temporary.c_str(), f.path.c_str()) != 0) {
    error = errno;
    path_delete(f.temporary.c_str());
  }
  if (f.place == PLACE_KEEP) error = place_kept(f);
  if (error) note_failure(run, f.path, error);
  note_dir_changed(run, f.dir);
}

// Every held file's data on the disk, side by side (on a journalling file
// system the first sync commits what every one of them needs), then each
// one in place.
static void place_held(Run* run) {
  std::vector<HeldFile>& held = run->settling.held;
  std::vector<int> handles, errors(held.size());
  for (const HeldFile& f : held) handles.push_back(f.handle);
  files_sync(handles.data(), handles.size(), SYNC_DATA, errors.data());
  for (size_t i = 0; i < held.size(); i++) place(run, held[i], errors[i]);
  held.clear();
}

void hold_file(Run* run, const HeldFile& f) {
  if (run->settling.held.size() >= HELD_FILES_MAX) place_held(run);
  run->settling.held.push_back(f);
}

// The directories changed, synced side by side like the files, as many
// at a time as files are held.
static void sync_dirs(Run* run) {
  std::vector<std::string>& changed_dirs = run->settling.changed_dirs;
  for (size_t first = 0; first < changed_dirs.size(); first += HELD_FILES_MAX) {
    size_t count = changed_dirs.size() - first;
    if (count > HELD_FILES_MAX) count = HELD_FILES_MAX;
    std::vector<int> handles;
    std::vector<std::string> names;
    for (size_t i = first; i < first + count; i++) {
      int handle = dir_open(changed_dirs[i].c_str());
      if (handle < 0) {
        note_failure(run, changed_dirs[i], errno);
        continue;
      }
      handles.push_back(handle);
      names.push_back(changed_dirs[i]);
    }
    std::vector<int> errors(handles.size());
    files_sync(handles.data(), handles.size(), SYNC_WHOLE, errors.data());
    for (size_t i = 0; i < handles.size(); i++) {
      file_close(handles[i]);
      if (int error = sync_failure(errors[i])) note_failure(run, names[i], error);
    }
  }
  changed_dirs.clear();
}

void settle_files(Run* run) {
  place_held(run);
  sync_dirs(run);
}

void drop_held_files(Run* run) {
  for (const HeldFile& f : run->settling.held) {
    file_close(f.handle);
    if (f.place != PLACE_AT_PATH) path_delete(f.temporary.c_str());
  }
  run->settling.held.clear();
  run->settling.changed_dirs.clear();
}
