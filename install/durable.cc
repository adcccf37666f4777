#include "install/durable.h"

#include <cerrno>
#include <vector>

#include "install/backup.h"
#include "install/state.h"
#include "platform/file.h"
#include "platform/path_text.h"

// The key of a name in a directory: two paths of one file have the same.
static std::string place_key(const PathStat& dir, const std::string& name) {
  return std::to_string(dir.device) + ":" + std::to_string(dir.inode) + "/" + name;
}

bool file_held(const Run* run, const OpenDir& dir, const std::string& name) {
  return run->settling.held_places.count(place_key(dir.info, name)) != 0;
}

bool name_held(const Run* run, const std::string& name) {
  return run->settling.held_names.count(name) != 0;
}

static void index_held(Settling* s) {
  s->held_names.clear();
  s->held_places.clear();
  for (const HeldFile& f : s->held) {
    s->held_names.insert(f.name);
    s->held_places.insert(place_key(f.dir->info, f.name));
  }
}

bool replacement_held(const Run* run) {
  for (const HeldFile& f : run->settling.held)
    if (f.place == PLACE_REPLACE) return true;
  return false;
}

void note_dir_changed(Run* run, const DirRef& dir) {
  for (const DirRef& d : run->settling.changed_dirs)
    if (same_file(d->info, dir->info)) return;
  run->settling.changed_dirs.push_back(dir);
}

// A keep-section file goes only where nothing stands, or over the empty
// file it found: one that got data meanwhile, or appeared, is kept, and
// the new one goes. 0, or an errno.
static int place_kept(const HeldFile& f) {
  const int dir = f.dir->handle;
  const char* temporary = base_of(f.temporary);
  PathStat now;
  bool still_empty = f.empty_found && path_stat_at(dir, f.name.c_str(), NOFOLLOW, &now) == 0 &&
                     now.kind == STAT_FILE && now.length == 0 && same_file(now, f.empty);
  int rc = still_empty ? path_rename_at(dir, temporary, dir, f.name.c_str())
                       : path_rename_new_at(dir, temporary, dir, f.name.c_str());
  if (rc == 0) return 0;
  int error = errno;
  path_delete_at(dir, temporary);
  return error == EEXIST ? 0 : error;
}

// A file system that cannot sync at all says so: there is nothing to wait
// for there, and no reason to give up what was written.
static int sync_failure(int error) { return error == EINVAL || error == EOPNOTSUPP ? 0 : error; }

// The name a held file was written under in its directory.
static const char* written_name(const HeldFile& f) {
  return f.place == PLACE_AT_PATH ? f.name.c_str() : base_of(f.temporary);
}

// One held file, its data synced or not (error): in place, or removed.
static void place(Run* run, const HeldFile& f, int error) {
  const int dir = f.dir->handle;
  error = sync_failure(error);
  if (file_close(f.handle) != 0 && !error) error = errno;
  if (error) {
    path_delete_at(dir, written_name(f));
    note_failure(run, f.path, error);
    return;
  }
  if (f.place == PLACE_REPLACE &&
      path_rename_at(dir, base_of(f.temporary), dir, f.name.c_str()) != 0) {
    error = errno;
    path_delete_at(dir, base_of(f.temporary));
  }
  if (f.place == PLACE_KEEP) error = place_kept(f);
  if (error) note_failure(run, f.path, error);
  note_dir_changed(run, f.dir);
}

// The page cache holds a file in whole pages.
constexpr uint64_t PAGE_BYTES = 4096;

static uint64_t in_pages(uint64_t length) {
  if (length == 0) return PAGE_BYTES;  // its inode at least
  return (length + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES;
}

bool whole_sync_chosen(size_t files, bool known, uint64_t unwritten, uint64_t held_bytes,
                       bool others_known, uint64_t others_before) {
  if (!known) return false;
  uint64_t others = unwritten > held_bytes ? unwritten - held_bytes : 0;
  if (others_known && others_before > others) others = others_before;
  return others <= (uint64_t)files * OTHERS_UNWRITTEN_PER_FILE;
}

// Whether a sync of the whole file system reaches the storage of each
// file system the held files lie on, each asked once a run.
static bool whole_sync_reaches(Run* run) {
  Settling* s = &run->settling;
  for (const HeldFile& f : s->held) {
    int reaches = -1;
    for (const auto& [device, known] : s->reaching)
      if (device == f.dir->info.device) reaches = known;
    if (reaches < 0) {
      reaches = file_system_sync_reaches_storage(f.handle) ? 1 : 0;
      s->reaching.push_back({f.dir->info.device, reaches == 1});
    }
    if (!reaches) return false;
  }
  return true;
}

// Whether this settle syncs the whole file system: little of what the
// system holds unwritten is others' (durable.h), and that sync reaches
// the storage.
static bool choose_whole_sync(Run* run) {
  const Settling& s = run->settling;
  // Files let go unsynced wait for the whole sync they were let go for.
  if (!s.let_go.empty()) return true;
  if (!whole_sync_reaches(run)) return false;
  uint64_t unwritten = 0;
  bool known = system_unwritten(&unwritten) == 0;
  return whole_sync_chosen(s.held.size() + s.changed_dirs.size(), known, unwritten, s.held_bytes,
                           s.others_known, s.others_unwritten);
}

// A handle on each file system that the held files and the changed
// directories lie on, one each: a held file's (the first held there, open
// the longest, so that a failure since it was opened is reported), else
// the directory's, which the run holds. False when a held file could not
// be looked at: its file system may go unsynced, and the syncs one by one
// say what failed.
static bool file_system_handles(const Run* run, std::vector<int>* handles) {
  std::vector<uint64_t> devices;
  auto add = [&](uint64_t device, int handle) {
    for (uint64_t d : devices)
      if (d == device) return;
    devices.push_back(device);
    handles->push_back(handle);
  };
  bool all = true;
  for (const HeldFile& f : run->settling.held) {
    PathStat st;
    if (file_stat(f.handle, &st) == 0)
      add(st.device, f.handle);
    else
      all = false;
  }
  for (const DirRef& dir : run->settling.changed_dirs) add(dir->info.device, dir->handle);
  PathStat st;
  if (run->settling.companion >= 0 && file_stat(run->settling.companion, &st) == 0)
    add(st.device, run->settling.companion);
  return all;
}

// One sync of each file system the held files and the changed directories
// lie on. False when one failed, or when a held file could not be looked
// at: the syncs one by one follow then.
static bool sync_file_systems(Run* run) {
  std::vector<int> handles;
  bool synced = file_system_handles(run, &handles);
  for (int handle : handles) {
    // A directory changed on a file system that the whole sync does not
    // reach: the syncs one by one follow.
    if (!file_system_sync_reaches_storage(handle))
      synced = false;
    else if (file_system_sync(handle) != 0)
      synced = false;
  }
  return synced;
}

// The files let go before a settle synced them, on the disk one by one,
// opened again by their paths, side by side: where the whole sync meant
// for them failed, so that each failure names its file, which goes.
static void sync_let_go_one_by_one(Run* run) {
  std::vector<Settling::LetGo>& let_go = run->settling.let_go;
  for (size_t first = 0; first < let_go.size(); first += HELD_FILES_MAX) {
    size_t count = let_go.size() - first;
    if (count > HELD_FILES_MAX) count = HELD_FILES_MAX;
    std::vector<int> handles;
    std::vector<const Settling::LetGo*> files;
    for (size_t i = first; i < first + count; i++) {
      const Settling::LetGo& f = let_go[i];
      int handle = file_open_read_at(f.dir->handle, f.name.c_str(), NOFOLLOW);
      if (handle < 0) {
        note_failure(run, f.path, errno);
        continue;
      }
      handles.push_back(handle);
      files.push_back(&f);
    }
    std::vector<int> errors(handles.size());
    files_sync(handles.data(), handles.size(), SYNC_DATA, errors.data());
    for (size_t i = 0; i < handles.size(); i++) {
      file_close(handles[i]);
      if (int error = sync_failure(errors[i])) {
        path_delete_at(files[i]->dir->handle, files[i]->name.c_str());
        note_failure(run, files[i]->path, error);
      }
    }
  }
}

// What was written before the files held now, on the disk: by one sync of
// the file systems (whole), which puts the held files' data and the
// changed directories there too; where that fails, the files let go one
// by one. Whether the whole sync was made.
static bool sync_whole_or_let_go(Run* run, bool whole) {
  if (whole) whole = sync_file_systems(run);
  if (!whole) sync_let_go_one_by_one(run);
  run->settling.let_go.clear();
  return whole;
}

// Every held file in place, its data on the disk first: synced whole
// already (synced), or now each file's data side by side (on a journalling
// file system the first sync commits what every one of them needs). True
// when it renamed something, which changes directories after the sync.
static bool place_held(Run* run, bool synced) {
  std::vector<HeldFile>& held = run->settling.held;
  std::vector<int> errors(held.size());
  Settling& s = run->settling;
  s.companion_synced = synced && s.companion >= 0;
  if (!synced) {
    std::vector<int> handles;
    for (const HeldFile& f : held) handles.push_back(f.handle);
    if (s.companion >= 0) handles.push_back(s.companion);
    errors.resize(handles.size());
    files_sync(handles.data(), handles.size(), SYNC_DATA, errors.data());
    s.companion_synced = s.companion >= 0 && errors.back() == 0;
  }
  bool renamed = false;
  for (size_t i = 0; i < held.size(); i++) {
    renamed = renamed || held[i].place != PLACE_AT_PATH;
    place(run, held[i], errors[i]);
  }
  held.clear();
  index_held(&run->settling);
  run->settling.held_bytes = 0;
  run->settling.others_known = false;
  return renamed;
}

// The list is full and the whole file system is to be synced: the files
// written at their own paths need neither their handles nor a rename for
// that, so they are closed and let go, and the next settle syncs the
// file system whole. (Starting their writeback here, one file at a time,
// gained nothing measurable: the whole sync writes them in order.)
static void let_go_written(Run* run) {
  Settling* s = &run->settling;
  std::vector<HeldFile> kept;
  for (const HeldFile& f : s->held) {
    if (f.place != PLACE_AT_PATH) {
      kept.push_back(f);
      continue;
    }
    if (file_close(f.handle) != 0) {
      note_failure(run, f.path, errno);
      path_delete_at(f.dir->handle, f.name.c_str());
    } else {
      s->let_go.push_back(Settling::LetGo{f.dir, f.name, f.path});
    }
    note_dir_changed(run, f.dir);
  }
  s->held = kept;
  index_held(s);
}

// The journal of the backup could not be written: the held files are not
// put in place (a rollback could not take them back), each a failure.
static void drop_unkept(Run* run) {
  for (const HeldFile& f : run->settling.held)
    if (f.place != PLACE_AT_PATH)
      note_failure_text(run, f.path, "not put in place: the backup's journal cannot be written");
  drop_held_files(run);
}

void hold_file(Run* run, const HeldFile& f) {
  Settling* s = &run->settling;
  if (s->held.size() >= HELD_FILES_MAX) {
    bool whole = choose_whole_sync(run);
    if (whole) let_go_written(run);
    // Many let go: synced now, so that their paths take little memory.
    if (s->held.size() >= HELD_FILES_MAX || s->let_go.size() >= LET_GO_MAX) {
      if (!backup_sync(run))
        drop_unkept(run);
      else
        place_held(run, sync_whole_or_let_go(run, whole));
    }
  }
  const uint64_t bytes = in_pages(f.length);
  if (s->held.empty() && s->let_go.empty()) {
    uint64_t unwritten;
    s->others_known = system_unwritten(&unwritten) == 0;
    s->others_unwritten = s->others_known && unwritten > bytes ? unwritten - bytes : 0;
  }
  s->held.push_back(f);
  s->held_names.insert(f.name);
  s->held_places.insert(place_key(f.dir->info, f.name));
  s->held_bytes += bytes;
}

// The directories changed, synced side by side like the files, through
// the handles the run holds them by.
static void sync_dirs_one_by_one(Run* run) {
  const std::vector<DirRef>& changed_dirs = run->settling.changed_dirs;
  std::vector<int> handles;
  for (const DirRef& dir : changed_dirs) handles.push_back(dir->handle);
  std::vector<int> errors(handles.size());
  files_sync(handles.data(), handles.size(), SYNC_WHOLE, errors.data());
  for (size_t i = 0; i < handles.size(); i++)
    if (int error = sync_failure(errors[i])) note_failure(run, changed_dirs[i]->path, error);
}

void settle_files(Run* run) {
  Settling* s = &run->settling;
  if (s->held.empty() && s->changed_dirs.empty() && s->let_go.empty()) return;
  // What a rollback needs to bring back the files replaced here, on the
  // disk before they are; where it cannot be, none is put in place.
  if (!backup_sync(run)) return drop_unkept(run);
  bool whole = sync_whole_or_let_go(run, choose_whole_sync(run));
  // The renames change directories after the whole sync: a second one.
  if (place_held(run, whole) && whole) whole = sync_file_systems(run);
  if (!whole) sync_dirs_one_by_one(run);
  s->changed_dirs.clear();
}

void drop_held_files(Run* run) {
  for (const HeldFile& f : run->settling.held) {
    file_close(f.handle);
    if (f.place != PLACE_AT_PATH) path_delete_at(f.dir->handle, base_of(f.temporary));
  }
  run->settling.held.clear();
  index_held(&run->settling);
  run->settling.changed_dirs.clear();
  run->settling.let_go.clear();
  run->settling.held_bytes = 0;
  run->settling.others_known = false;
}
