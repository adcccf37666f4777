// The previous version, kept while an update of a record package changes
// it, so that the update can be undone: a rollback.
//
// The backup place is the directory BACKUP_PLACE_NAME (archive/paths.h) in
// the installation directory, which no package can name. It holds the
// previous installation record (a hard link: the record is replaced by a
// rename, so the link keeps the old one), the old files under numbers, and
// the journal, a text file of one line per step, fields apart by one space
// and escaped as the record's are (install/record.h):
//   installer-backup 1
//   product WORD | from NAME | to NAME | package HEX | record yes|no | keep yes|no
//   f N MODE SECONDS NANOSECONDS PATH   the old file or link at PATH is N (a hard link)
//   c N MODE SECONDS NANOSECONDS PATH   the same as a copy (no link could be made)
//   m N MODE SECONDS NANOSECONDS PATH   PATH itself moved to N: what a delete removed
//   t MODE SECONDS NANOSECONDS PATH     PATH's own mode and date before they changed
//   d MODE SECONDS NANOSECONDS PATH     a directory whose names, mode or date changed
//   a PATH                              a path the update added
//   x COMMAND                           an exec-rollback command of the package
//   rollback                            going back has begun
//   complete                            the update completed; the backup is kept
// The head's words may come again (a run that takes over a killed update
// names its own package); the last one counts.
//
// A file the update replaces is linked before its new version is begun,
// its line written then; the journal and the place are synced at each
// settle, before the renames, and before each delete, stamp, mode change
// and directory made. So after a kill the journal holds a line for every
// path that changed, and after a power cut for every change that reached
// the disk. A step whose backup is gone was undone already: going back
// again after a kill is the same rollback, finished.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

struct Run;
struct OpenDir;
struct PathStat;

struct BackupEntry {
  char kind;           // f, c, m, t, d, a
  std::string number;  // the backup's name in the place (f, c, m)
  unsigned mode;
  long long seconds;
  long nanoseconds;
  std::string path;  // relative to the installation directory, "/" between components
};

struct BackupJournal {
  std::string product;   // the product word of the package being installed
  std::string from, to;  // the product and version before and after, as shown
  std::string package;   // the digest of the package being installed
  bool had_record = false;
  bool keep = false;
  bool rolling_back = false;
  bool complete = false;
  bool begun = false;  // the head is whole (its keep line, the last, is there)
  std::vector<BackupEntry> entries;
  std::vector<std::string> commands;  // run, the last first, when going back
};

// The run's side of it (a part of install/state.h's Run).
struct Backup {
  bool active = false;  // this run keeps what it changes
  int place = -1;       // the backup place, held open
  int journal = -1;     // its journal, open for appending
  unsigned next = 1;    // the number of the next backup
  // The paths that have a line that brings them back, and the directories
  // and paths whose mode and date are noted.
  std::unordered_set<std::string> covered, noted;
  bool unsynced = false;
  std::string pending;   // lines not yet written
  std::string from, to;  // as the journal names them
};

// A run that finds a rollback begun and not finished finishes it first, and
// one that finds the backup of a completed update that was not to be kept
// removes it; before the record is read. The exit status of a refusal, or 0.
int backup_recover(Run* run);
// Whether the run keeps a backup: an update of a record package over an
// installation whose record names another package. Known once the record
// is read.
bool backup_wanted(const Run* run);
// Before the first change of an update of a record package: the backup
// place made (or the one of a killed update taken over, or a kept one
// dropped), the previous record and the pin kept there, on the disk. 0, or
// the exit status of a refusal (reported).
int backup_begin(Run* run);
// Before path, name in dir, changes: its old file, link or mode kept, or,
// where nothing stands, the path noted as added. A path already kept is
// kept once. in_place: only its mode or date changes, the file stays.
// False when it could not be kept (noted as a failure of the path): the
// change must not be made. known: what the caller's own look at name found
// just before (its stat), which spares a second one; null where it has none.
bool backup_change(Run* run, const OpenDir& dir, const std::string& name, const std::string& path,
                   bool in_place, const PathStat* known = nullptr);
// Before a delete of path, name in dir: it is moved into the place, which
// removes it. True when so; false where the caller is to remove it (no
// backup is kept, or it could not be moved: a copy is kept then).
bool backup_take(Run* run, const OpenDir& dir, const std::string& name, const std::string& path);
// The same for name in the installation directory itself, on the disk at
// once. False when it could not be kept (reported).
bool backup_top_change(Run* run, const char* name);
// Before a directory's own mode or date changes.
void backup_directory(Run* run, const OpenDir& dir);
// The lines and backups written so far on the disk, before the changes
// they cover. False where the journal could not be written (noted as a
// failure): no change it would cover may be made.
bool backup_sync(Run* run);
// The place's and the journal's handles given back at the run's end,
// whatever the run came to: what the backup holds on the disk stays (a
// failed update keeps it for the next run or --rollback).
void backup_release(Run* run);
// The update completed: the place removed, or kept (--keep-previous).
void backup_finish(Run* run);
// Everything the journal names put back, the previous record in place,
// the place removed. 0, or -1 where something could not be put back
// (noted as a failure of the run, the place kept for another try).
int backup_roll_back(Run* run);
// Whether the run goes back when it fails (the word or the option).
bool backup_rolls_back_on_failure(const Run* run);

// The journal in the installation directory dir: 0 read, 1 none, -1 none
// that can be read, or one whose head a kill cut short (no change was made
// then).
int backup_journal_read(int dir, BackupJournal* j);
// The backup place removed from the directory dir with everything in it,
// its journal first, and the earlier backup set aside with it. 0, or -1
// with errno.
int backup_place_remove(int dir);
// Where no update holds the place, the earlier backup set aside comes back
// to it: the update that set it aside went back, or never began. 0, or -1.
int backup_earlier_return(int dir);
// After a rollback: the place removed and the earlier backup back in it.
int backup_place_release(int dir);
// The earlier backup set aside removed: the update after it completed.
int backup_earlier_remove(int dir);
// For --status: a line about the backup in dir, or "".
std::string backup_status_line(int dir);
