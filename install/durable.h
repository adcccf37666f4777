// What the run wrote, on the disk at the points where the installed tree
// must be in place, at the cost of the run's own data and little more.
//
// A member file written whole is held open, and a file that replaces
// another waits under its temporary name beside it. settle_files syncs the
// data of every held file, side by side, renames the waiting ones into
// place, then syncs the directories changed; a full list is synced and
// put in place the same way, its directories left for the next settle.
// So a power loss at any
// instant leaves at a path that held a file the old file or the whole new
// one: before its rename the new one is only under its temporary name
// (which the next run removes), and it is renamed only once its data are
// on the disk. The run settles before a command, a delete and a stamp,
// before a directory is made where a held file has that name, when the
// list is full, and at its end.
//
// Each settle chooses how. Where the system holds little unwritten data
// besides the run's own, one sync of the whole file system puts the held
// files' data and the directories on the disk at the cost of a single
// commit; a second follows the renames, where there were any. Where
// others' writes wait too, that sync would wait for them all, and each
// file and directory is synced on its own, side by side, as above. So does
// a settle where the system does not say what it holds unwritten, and one
// whose whole sync failed: the syncs one by one then name what failed.
// And so does every settle that has a file or directory on a file system
// where a sync of the whole file system does not reach the storage (FUSE
// other than virtiofs, SMB, 9p: file_system_sync_reaches): there only the
// syncs of each file do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/file.h"

// How a held file gets to its path.
constexpr int PLACE_AT_PATH = 0;  // written at its path, where nothing stood
constexpr int PLACE_REPLACE = 1;  // renamed over whatever stands at the path
// Renamed only where nothing stands, or over the empty file that stood
// there when the member was begun: whole or absent, and never over what
// someone else put there meanwhile.
constexpr int PLACE_KEEP = 2;

// The most files held at once, each with its handle open: well below the
// usual 1024 handles a process may have. Each settle costs at least a
// cache flush of the disk, and on a journalling file system a commit, so
// fewer and larger settles are faster.
constexpr size_t HELD_FILES_MAX = 512;
// The most files let go unsynced (Settling::let_go) before a settle.
constexpr size_t LET_GO_MAX = 8 * HELD_FILES_MAX;

// A directory the run works in, held open: resolved once from the
// installation directory (dir_open_beneath), and every name in it made,
// renamed, removed and dated through its handle, so that what its path
// names later (a link swapped in by someone who may write the directory
// above it) changes nothing. The handle is closed when the last record,
// held file or changed directory that refers to it lets it go.
struct OpenDir {
  std::string path;  // host form, relative to the installation directory ("." for it)
  int handle;
  PathStat info;  // which directory it is
  long users;     // the DirRefs that refer to it
};
// A counted reference to an OpenDir, which is made with new and given to
// the first DirRef: the last one to go closes the handle and deletes it.
class DirRef {
 public:
  DirRef() = default;
  explicit DirRef(OpenDir* d) : d_(d) { take(); }
  DirRef(const DirRef& other) : d_(other.d_) { take(); }
  DirRef& operator=(const DirRef& other) {
    DirRef copy(other);
    std::swap(d_, copy.d_);
    return *this;
  }
  DirRef& operator=(std::nullptr_t) {
    DirRef none;
    std::swap(d_, none.d_);
    return *this;
  }
  ~DirRef() {
    if (d_ && --d_->users == 0) {
      file_close(d_->handle);
      delete d_;
    }
  }
  const OpenDir* operator->() const { return d_; }
  const OpenDir& operator*() const { return *d_; }
  explicit operator bool() const { return d_ != nullptr; }
  bool operator==(const DirRef& other) const { return d_ == other.d_; }
  bool operator!=(const DirRef& other) const { return d_ != other.d_; }

 private:
  void take() {
    if (d_) d_->users++;
  }
  OpenDir* d_ = nullptr;
};

struct HeldFile {
  int handle;
  int place;
  uint64_t length;  // the bytes written to it, which the page cache holds unsynced
  std::string path;
  std::string temporary;  // the name it was written under; PLACE_REPLACE, PLACE_KEEP
  DirRef dir;             // the directory that holds path, which the rename changes
  std::string name;       // the name in it
  bool empty_found;       // PLACE_KEEP: an empty file stood at path, this one:
  PathStat empty;
};

// The files written and not yet settled, and the directories changed
// since the last settle: a part of the run's state (install/state.h).
struct Settling {
  std::vector<HeldFile> held;
  // Which names the held files have, in which directory: a look for a
  // held file of a path costs no walk through the list.
  std::unordered_multiset<std::string> held_names;
  std::unordered_multiset<std::string> held_places;
  std::vector<DirRef> changed_dirs;
  // What the held files hold, counted in whole pages as the page cache
  // holds them: the run's own data not yet synced.
  uint64_t held_bytes = 0;
  // The system's unwritten data besides the run's, as found when the
  // first file of the list was held: the run's own writes that the system
  // has written out since do not hide others' that wait.
  uint64_t others_unwritten = 0;
  bool others_known = false;
  // Files written at their own paths and closed before any sync, when the
  // list was full and the file system was to be synced whole: the next
  // settle syncs it whole, and where that fails, opens and syncs each of
  // these, so that a failure names its file.
  struct LetGo {
    DirRef dir;
    std::string name, path;
  };
  std::vector<LetGo> let_go;
  // The file systems (by device) that the held files have lain on, and
  // whether a sync of the whole file system reaches their storage: each
  // asked once a run.
  std::vector<std::pair<uint64_t, bool>> reaching;
  // A file the next settle syncs with the held files but does not place
  // (the installation record's temporary, install/recording.h), or -1;
  // companion_synced says afterwards whether its data reached the disk.
  int companion = -1;
  bool companion_synced = false;
};

// How much data that others have waiting unwritten a settle may sync for
// each file and directory it would otherwise sync on its own: one sync per
// file costs about what the disk takes to write this much more, with a
// journal and without (measured with bench/sync-cost).
constexpr uint64_t OTHERS_UNWRITTEN_PER_FILE = 32u << 10;
// Whether a settle of files files and directories, with held_bytes of the
// run's own and unwritten (system_unwritten; known false where the system
// did not say) waiting on the system, and others_before found at the first
// hold, syncs the whole file system rather than each file on its own.
bool whole_sync_chosen(size_t files, bool known, uint64_t unwritten, uint64_t held_bytes,
                       bool others_known, uint64_t others_before);

struct Run;
// Takes over f, a member file written whole and dated: its handle now
// belongs to the list.
void hold_file(Run* run, const HeldFile& f);
// A file is held for that name in that directory, or of that name in any.
bool file_held(const Run* run, const OpenDir& dir, const std::string& name);
bool name_held(const Run* run, const std::string& name);
// A held file waits to replace one: settling gives the old one's room back.
bool replacement_held(const Run* run);
// dir gained or lost a name; it is synced at the next settle.
void note_dir_changed(Run* run, const DirRef& dir);
// Everything held on the disk and in place, failures noted against the
// file's path: a file whose data could not be synced is removed, and a
// file it would have replaced stays.
void settle_files(Run* run);
// After an interrupt: the held files closed, the temporaries removed; the
// files they would have replaced stay as they were. A file written at its
// own path, whole, stays.
void drop_held_files(Run* run);
