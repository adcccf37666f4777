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

// The page cache holds a file in whole pages.
constexpr uint64_t PAGE_BYTES = 4096;

static uint64_t in_pages(long long length) {
  if (length <= 0) return PAGE_BYTES;  // its inode at least
  return ((uint64_t)length + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES;
}

bool whole_sync_chosen(size_t files, bool known, uint64_t unwritten, uint64_t held_bytes,
                       bool others_known, uint64_t others_before) {
  if (!known) return false;
  uint64_t others = unwritten > held_bytes ? unwritten - held_bytes : 0;
  if (others_known && others_before > others) others = others_before;
  return others <= (uint64_t)files * OTHERS_UNWRITTEN_PER_FILE;
}

// Whether this settle syncs the whole file system: little of what the
// system holds unwritten is others' (durable.h).
static bool choose_whole_sync(const Run* run) {
  uint64_t unwritten = 0;
  bool known = system_unwritten(&unwritten) == 0;
  const Settling& s = run->settling;
  return whole_sync_chosen(s.held.size() + s.changed_dirs.size(), known, unwritten, s.held_bytes,
                           s.others_known, s.others_unwritten);
}

// A handle on each file system that the held files and the changed
// directories lie on, one each: a held file's (the first held there, open
// the longest, so that a failure since it was opened is reported), else
// the directory's, opened here and marked in opened.
static void file_system_handles(Run* run, std::vector<int>* handles, std::vector<bool>* opened) {
  std::vector<uint64_t> devices;
  auto add = [&](uint64_t device, int handle, bool own) {
    for (uint64_t d : devices)
      if (d == device) return false;
    devices.push_back(device);
    handles->push_back(handle);
    opened->push_back(own);
    return true;
  };
  for (const HeldFile& f : run->settling.held) {
    PathStat st;
    if (file_stat(f.handle, &st) == 0) add(st.device, f.handle, false);
  }
  for (const std::string& dir : run->settling.changed_dirs) {
    PathStat st;
    if (path_stat(dir.c_str(), FOLLOW, &st) != 0) continue;  // the syncs one by one say why
    bool known = false;
    for (uint64_t d : devices) known = known || d == st.device;
    if (known) continue;
    int handle = dir_open(dir.c_str());
    if (handle >= 0) add(st.device, handle, true);
  }
}

// One sync of each file system the held files and the changed directories
// lie on. False when one failed, or when a changed directory could not be
// looked at: the syncs one by one follow then.
static bool sync_file_systems(Run* run) {
  std::vector<int> handles;
  std::vector<bool> opened;
  file_system_handles(run, &handles, &opened);
  bool synced = true;
  for (size_t i = 0; i < handles.size(); i++) {
    if (file_system_sync(handles[i]) != 0) synced = false;
    if (opened[i]) file_close(handles[i]);
  }
  for (const std::string& dir : run->settling.changed_dirs) {
    PathStat st;
    if (path_stat(dir.c_str(), FOLLOW, &st) != 0) synced = false;
  }
  return synced;
}

// Every held file's data on the disk, then each one in place: with one
// sync of the file system (whole), which puts the changed directories
// there too, or each file's data side by side (on a journalling file
// system the first sync commits what every one of them needs). True when
// it renamed nothing, so that a whole sync left the directories synced.
static bool place_held(Run* run, bool whole) {
  std::vector<HeldFile>& held = run->settling.held;
  std::vector<int> errors(held.size());
  if (whole) whole = sync_file_systems(run);
  if (!whole) {
    std::vector<int> handles;
    for (const HeldFile& f : held) handles.push_back(f.handle);
    files_sync(handles.data(), handles.size(), SYNC_DATA, errors.data());
  }
  bool renamed = false;
  for (size_t i = 0; i < held.size(); i++) {
    renamed = renamed || held[i].place != PLACE_AT_PATH;
    place(run, held[i], errors[i]);
  }
  held.clear();
  run->settling.held_bytes = 0;
  run->settling.others_known = false;
  return whole && !renamed;
}

void hold_file(Run* run, const HeldFile& f) {
  Settling* s = &run->settling;
  if (s->held.size() >= HELD_FILES_MAX) place_held(run, choose_whole_sync(run));
  const uint64_t bytes = in_pages(file_length(f.handle));
  if (s->held.empty()) {
    uint64_t unwritten;
    s->others_known = system_unwritten(&unwritten) == 0;
    s->others_unwritten = s->others_known && unwritten > bytes ? unwritten - bytes : 0;
  }
  s->held.push_back(f);
  s->held_bytes += bytes;
}

// The directories changed, synced side by side like the files, as many
// at a time as files are held.
static void sync_dirs_one_by_one(Run* run) {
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
}

// The changed directories on the disk: by a sync of their file systems
// (whole), or one by one, as they are where that fails.
static void sync_dirs(Run* run, bool whole) {
  if (!whole || !sync_file_systems(run)) sync_dirs_one_by_one(run);
  run->settling.changed_dirs.clear();
}

void settle_files(Run* run) {
  Settling* s = &run->settling;
  if (s->held.empty() && s->changed_dirs.empty()) return;
  const bool whole = choose_whole_sync(run);
  bool dirs_synced = !s->held.empty() && place_held(run, whole);
  if (dirs_synced)
    s->changed_dirs.clear();
  else
    sync_dirs(run, whole);
}

void drop_held_files(Run* run) {
  for (const HeldFile& f : run->settling.held) {
    file_close(f.handle);
    if (f.place != PLACE_AT_PATH) path_delete(f.temporary.c_str());
  }
  run->settling.held.clear();
  run->settling.changed_dirs.clear();
  run->settling.held_bytes = 0;
  run->settling.others_known = false;
}
