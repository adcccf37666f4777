#include "install/backup.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "archive/message.h"
#include "archive/paths.h"
#include "install/record.h"
#include "install/recording.h"
#include "install/state.h"
#include "install/status.h"
#include "platform/file.h"
#include "screen/screen.h"

constexpr char JOURNAL_FIRST_LINE[] = "installer-backup 1";
constexpr char JOURNAL_NAME[] = "journal";
constexpr char KEPT_RECORD_NAME[] = "record";
// Made in the place when going back begins, and when a completed update
// keeps its backup: an empty file needs no room on a full disk, where a
// line of the journal may not find any.
constexpr char ROLLING_BACK_NAME[] = "rollback";
constexpr char COMPLETE_NAME[] = "complete";
// A journal longer than this is none this installer wrote.
constexpr long long JOURNAL_LENGTH_MAX = 1ll << 30;
// The most of the journal's lines held back for one write.
constexpr size_t LINES_HELD_MOST = 64 << 10;

// The directory the run works in: the handle that holds its lock, or the
// current directory.
static int base_of_run(const Run* run) {
  return run->lock_handle >= 0 ? run->lock_handle : DIR_HERE;
}

static std::string field(const std::string& text) {
  return text.empty() ? "-" : record_escape(text);
}

static bool unfield(const std::string& text, std::string* out) {
  if (text == "-") {
    out->clear();
    return true;
  }
  return record_unescape(text, out);
}

// The line of a step that names a mode and a date.
static std::string meta_line(char kind, const std::string& number, const PathStat& st,
                             const std::string& path) {
  char head[80];
  snprintf(head, sizeof head, " %04o %lld %ld ", st.mode & 07777, (long long)st.mtime, st.mtime_ns);
  return std::string(1, kind) + (number.empty() ? "" : " " + number) + head + field(path);
}

// A backup's name in the place is the decimal number the update gave it:
// any other (a slash, "..") would have a damaged journal move or delete a
// file outside the place.
static bool backup_number(const std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A number of a step's line, written whole in base: digits alone (a "-"
// in front for a date before 1970), within [least, most]. A damaged
// journal is refused, never read as a mode or a date it does not hold.
static bool journal_number(const std::string& text, int base, long long least, long long most,
                           long long* out) {
  const char* digits = text.c_str() + (text[0] == '-' ? 1 : 0);
  if (*digits < '0' || *digits >= '0' + base) return false;
  errno = 0;
  char* end;
  long long n = strtoll(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || n < least || n > most) return false;
  *out = n;
  return true;
}

// A step's fields: KIND [N] MODE SECONDS NANOSECONDS PATH, or a PATH.
static bool parse_entry(const std::vector<std::string>& f, BackupEntry* e) {
  *e = BackupEntry{};
  if (f[0].size() != 1 || !strchr("fcmtda", f[0][0])) return false;
  e->kind = f[0][0];
  if (e->kind == 'a') return f.size() == 2 && unfield(f[1], &e->path);
  size_t at = 1;
  if (strchr("fcm", e->kind)) {
    if (f.size() != 6 || !backup_number(f[at])) return false;
    e->number = f[at++];
  } else if (f.size() != 5) {
    return false;
  }
  long long mode, nanoseconds;
  if (!journal_number(f[at], 8, 0, 07777, &mode) ||
      !journal_number(f[at + 1], 10, LLONG_MIN, LLONG_MAX, &e->seconds) ||
      !journal_number(f[at + 2], 10, 0, 999999999, &nanoseconds)) {
    return false;
  }
  e->mode = (unsigned)mode;
  e->nanoseconds = (long)nanoseconds;
  return unfield(f[at + 3], &e->path) && !e->path.empty();
}

// One line of the journal into j. False for a line of no known form.
static bool parse_line(const std::string& line, BackupJournal* j) {
  std::vector<std::string> f = record_fields(line);
  const std::string& word = f[0];
  if (f.size() == 2 && word == "from") return unfield(f[1], &j->from);
  if (f.size() == 2 && word == "to") return unfield(f[1], &j->to);
  if (f.size() == 2 && word == "product") return unfield(f[1], &j->product);
  if (f.size() == 2 && word == "x") {
    j->commands.emplace_back();
    return unfield(f[1], &j->commands.back());
  }
  if (f.size() == 2 && word == "package") return unfield(f[1], &j->package);
  if (f.size() == 2 && word == "record") return (j->had_record = f[1] == "yes"), true;
  if (f.size() == 2 && word == "keep") return (j->keep = f[1] == "yes", j->begun = true), true;
  BackupEntry e;
  if (!parse_entry(f, &e)) return false;
  j->entries.push_back(e);
  return true;
}

static int read_text(int dir, const char* name, std::string* text) {
  int handle = file_open_read_at(dir, name, NOFOLLOW);
  if (handle < 0) return -1;
  int rc = record_read_whole(handle, JOURNAL_LENGTH_MAX, text);
  int error = errno;
  file_close(handle);
  errno = error;
  return rc;
}

static int open_place(int dir) { return dir_open_nofollow_at(dir, BACKUP_PLACE_NAME); }

int backup_journal_read(int dir, BackupJournal* j) {
  *j = BackupJournal{};
  int place = open_place(dir);
  if (place < 0) return errno == ENOENT ? 1 : -1;
  std::string text;
  int rc = read_text(place, JOURNAL_NAME, &text);
  PathStat st;
  j->rolling_back = path_stat_at(place, ROLLING_BACK_NAME, NOFOLLOW, &st) == 0;
  j->complete = path_stat_at(place, COMPLETE_NAME, NOFOLLOW, &st) == 0;
  file_close(place);
  if (rc != 0) return -1;
  // A line that a kill cut short is the last one, and never acted on:
  // the change it would have covered came after it.
  size_t start = 0;
  bool first = true;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (first && line != JOURNAL_FIRST_LINE) return -1;
    if (!first && !parse_line(line, j)) return -1;
    first = false;
  }
  // A head cut short by a kill: nothing was changed yet, and the place is
  // no backup.
  return j->begun ? 0 : -1;
}

// The lines held back, written to the journal. False with errno when they
// could not all be written.
static bool write_lines(Backup* b) {
  const std::string& text = b->pending;
  for (size_t done = 0; done < text.size();) {
    long long n = file_write(b->journal, text.data() + done, text.size() - done);
    if (n < 0) return false;
    done += (size_t)n;
  }
  b->pending.clear();
  return true;
}

// A line for the journal, held back until the next sync (which comes
// before any change that it covers reaches the file system) or until
// enough wait: one write for many. A line that must be in the journal at
// once (now: its change comes before the next sync) is written with those
// before it. False with errno when that write failed: the change it would
// cover must not be made.
static bool put_line(Run* run, const std::string& line, bool now = false) {
  Backup* b = &run->backup;
  b->pending += line;
  b->pending += '\n';
  b->unsynced = true;
  return (!now && b->pending.size() < LINES_HELD_MOST) || write_lines(b);
}

bool backup_sync(Run* run) {
  Backup* b = &run->backup;
  if (!b->active || !b->unsynced) return true;
  // The backups' names first, then the lines that name them.
  bool ok = write_lines(b) && (file_sync(b->place) == 0 || errno == EINVAL) &&
            (file_sync(b->journal) == 0 || errno == EINVAL);
  if (!ok) {
    note_failure_text(run, BACKUP_PLACE_NAME,
                      ("the journal of the backup cannot be written: " +
                       std::string(strerror(errno)) + "; nothing more is changed")
                          .c_str());
    return false;
  }
  b->unsynced = false;
  return true;
}

static std::string relative(const std::string& path) { return recorded_path(path); }

// The directory's own mode and date, noted before its first change.
static bool note_directory(Run* run, const OpenDir& dir) {
  Backup* b = &run->backup;
  const std::string path = relative(dir.path);
  if (path == "." || path.empty() || b->noted.count("/" + path)) return true;
  PathStat st;
  if (file_stat(dir.handle, &st) != 0) return true;
  // Written at once: a temporary made in the directory before the next
  // sync changes its date already.
  if (!put_line(run, meta_line('d', "", st, path), true)) return false;
  b->noted.insert("/" + path);
  return true;
}

void backup_directory(Run* run, const OpenDir& dir) {
  if (run->backup.active && !note_directory(run, dir)) note_failure(run, dir.path, errno);
}

// A copy of name in dir as the backup number: a file's contents, mode and
// date, or a link's target and date. 0, or -1 with errno.
static int copy_into_place(int place, const OpenDir& dir, const std::string& name,
                           const PathStat& st, const std::string& number) {
  if (st.kind == STAT_LINK) {
    std::string target;
    if (path_read_link_at(dir.handle, name.c_str(), &target) != 0 ||
        path_make_symlink_at(place, target.c_str(), number.c_str()) != 0)
      return -1;
    return path_set_mtime_nofollow_at(place, number.c_str(), st.mtime, st.mtime_ns);
  }
  if (st.kind != STAT_FILE) {
    errno = EINVAL;
    return -1;
  }
  int in = file_open_read_at(dir.handle, name.c_str(), NOFOLLOW);
  if (in < 0) return -1;
  int out = file_create_new_at(place, number.c_str(), 0600);
  long long copied = out < 0 ? -1 : file_copy(in, out, st.length);
  int error = errno;
  file_close(in);
  bool whole = copied == (long long)st.length && file_set_mode(out, st.mode & 07777) == 0 &&
               file_set_mtime(out, st.mtime, st.mtime_ns) == 0;
  if (!whole) error = errno;
  if (out >= 0 && file_close(out) != 0 && whole) whole = false, error = errno;
  if (whole) return 0;
  if (out >= 0) path_delete_at(place, number.c_str());
  errno = error ? error : EIO;
  return -1;
}

// The old file or link at name kept under the next number: linked, else
// copied. The journal's line for it. False with errno.
static bool keep_old(Run* run, const OpenDir& dir, const std::string& name, const PathStat& st,
                     const std::string& path) {
  Backup* b = &run->backup;
  const std::string number = std::to_string(b->next++);
  char kind = 'f';
  int linked = path_hard_link_at(dir.handle, name.c_str(), b->place, number.c_str());
  // A backup a kill left before its line was written is no backup: the
  // change it was for was not made. It is removed only where the link
  // finds it, which spares a failing delete for every other file.
  if (linked != 0 && errno == EEXIST && path_delete_at(b->place, number.c_str()) == 0)
    linked = path_hard_link_at(dir.handle, name.c_str(), b->place, number.c_str());
  if (linked != 0) {
    if (copy_into_place(b->place, dir, name, st, number) != 0) return false;
    kind = 'c';
  }
  show_file_status(("Backing up: " + path).c_str());
  return put_line(run, meta_line(kind, number, st, path));
}

// backup_change's work: false when the change must not be made.
// known: what the caller found at name just before, or null.
static bool keep_before_change(Run* run, const OpenDir& dir, const std::string& name,
                               const std::string& path, bool in_place,
                               const PathStat* known = nullptr) {
  Backup* b = &run->backup;
  if (b->covered.count(path) || (in_place && b->noted.count(path))) return true;
  if (!note_directory(run, dir)) return false;
  PathStat st;
  if (known) {
    st = *known;
  } else if (path_stat_at(dir.handle, name.c_str(), NOFOLLOW, &st) != 0) {
    // Nothing there: what comes is added. A path that cannot be looked at
    // cannot be changed either.
    if (errno != ENOENT) return true;
    if (!put_line(run, "a " + field(path))) return false;
    b->covered.insert(path);
    return true;
  }
  if (in_place) {
    if (!put_line(run, meta_line('t', "", st, path))) return false;
    b->noted.insert(path);
    return true;
  }
  // A directory that a file would replace stays: the member fails.
  if (st.kind == STAT_DIR) return true;
  if (!keep_old(run, dir, name, st, path)) return false;
  b->covered.insert(path);
  return true;
}

bool backup_change(Run* run, const OpenDir& dir, const std::string& name, const std::string& path,
                   bool in_place, const PathStat* known) {
  if (!run->backup.active) return true;
  const std::string shown = relative(path);
  if (keep_before_change(run, dir, name, shown, in_place, known)) return true;
  // A rollback could not bring this path back: it stays as it is.
  note_failure_text(run, path,
                    ("cannot be kept for a rollback: " + std::string(strerror(errno))).c_str());
  return false;
}

bool backup_top_change(Run* run, const char* name) {
  if (!run->backup.active) return true;
  OpenDir top{".", base_of_run(run), {}, 1};
  file_stat(top.handle, &top.info);
  if (keep_before_change(run, top, name, name, false) && backup_sync(run)) return true;
  report_line("%s: cannot keep the previous version for a rollback: %s; %s is kept for another run",
              name, strerror(errno), run->self);
  return false;
}

bool backup_take(Run* run, const OpenDir& dir, const std::string& name, const std::string& path) {
  Backup* b = &run->backup;
  if (!b->active) return false;
  const std::string shown = relative(path);
  if (b->covered.count(shown)) return false;
  PathStat st;
  if (!note_directory(run, dir) || path_stat_at(dir.handle, name.c_str(), NOFOLLOW, &st) != 0)
    return false;
  // The line first, on the disk, then the move: a kill between them
  // leaves a line whose backup is missing, which a rollback takes for a
  // step undone, and the path is still there.
  const std::string number = std::to_string(b->next++);
  if (!put_line(run, meta_line('m', number, st, shown))) return false;
  // A journal that cannot be written: the path stays (its delete fails).
  if (!backup_sync(run)) return true;
  if (path_rename_at(dir.handle, name.c_str(), b->place, number.c_str()) == 0) {
    show_file_status(("Backing up: " + shown).c_str());
    b->covered.insert(shown);
    return true;
  }
  // Another file system below a mount: kept as a copy, and removed by the
  // caller.
  backup_change(run, dir, name, path, false);
  backup_sync(run);
  return false;
}

// The place of that name removed, its journal first.
static int remove_place_named(int dir, const char* place_name) {
  int place = dir_open_nofollow_at(dir, place_name);
  if (place < 0) return errno == ENOENT ? 0 : -1;
  // The journal first: a place without one is no backup, and whatever a
  // kill leaves of it the next run removes.
  path_delete_at(place, JOURNAL_NAME);
  std::vector<std::string> names;
  dir_list_at(place, &names);
  for (const std::string& name : names) {
    // Most are files: removed without a look first.
    PathStat st;
    if (path_delete_at(place, name.c_str()) == 0 ||
        path_stat_at(place, name.c_str(), NOFOLLOW, &st) != 0 || st.kind != STAT_DIR)
      continue;
    // A tree a delete moved here: removed as a deltree removes one.
    std::string stayed;
    dir_remove_tree((std::string(place_name) + "/" + name).c_str(), &stayed);
  }
  file_close(place);
  if (dir_remove_at(dir, place_name) != 0 && errno != ENOENT) return -1;
  return file_sync(dir) == 0 || errno == EINVAL ? 0 : -1;
}

int backup_place_remove(int dir) {
  if (remove_place_named(dir, BACKUP_PLACE_NAME) != 0) return -1;
  return remove_place_named(dir, BACKUP_EARLIER_NAME);
}

int backup_place_release(int dir) {
  if (remove_place_named(dir, BACKUP_PLACE_NAME) != 0) return -1;
  return backup_earlier_return(dir);
}

int backup_earlier_remove(int dir) { return remove_place_named(dir, BACKUP_EARLIER_NAME); }

int backup_earlier_return(int dir) {
  PathStat st;
  if (path_stat_at(dir, BACKUP_EARLIER_NAME, NOFOLLOW, &st) != 0) return 0;
  if (path_stat_at(dir, BACKUP_PLACE_NAME, NOFOLLOW, &st) == 0) return 0;
  if (path_rename_at(dir, BACKUP_EARLIER_NAME, dir, BACKUP_PLACE_NAME) != 0) return -1;
  return file_sync(dir) == 0 || errno == EINVAL ? 0 : -1;
}

bool backup_rolls_back_on_failure(const Run* run) {
  return run->backup.active && (run->options.rollback_on_failure || run->rollback_word);
}

static bool keeps_previous(const Run* run) {
  return run->options.keep_previous || run->keep_previous_word;
}

// An update of a record package over an installation (the record found,
// or the keep rule's "CONFIG.DAT"), whose record names another package:
// the same package again (nothing to do, or a repair) keeps no backup.
bool backup_wanted(const Run* run) {
  return run->recording && !run->repairing && !run->nothing_to_do && !run->marker_present &&
         (run->previous_found || run->walk.updating);
}

static std::string shown_name(const std::string& product, const std::string& version) {
  std::string name = product.empty() ? "the package" : product;
  return version.empty() ? name : name + " " + version;
}

// The head of a new journal, or the words of this run over a killed one.
static bool put_head(Run* run, bool fresh) {
  Backup* b = &run->backup;
  const std::string to = shown_name(run->record.product, run->record.version);
  bool ok = true;
  if (fresh) {
    const std::string from = run->previous_found
                                 ? shown_name(run->previous.product, run->previous.version)
                                 : "the installation before";
    ok = put_line(run, JOURNAL_FIRST_LINE) && put_line(run, "from " + field(from)) &&
         put_line(run, std::string("record ") + (run->previous_found ? "yes" : "no"));
    // The package's rollback commands, for whichever installer goes back.
    for (const std::string& command : run->rollback_commands)
      ok = ok && put_line(run, "x " + field(command));
    b->from = from;
  }
  b->to = to;
  return ok && put_line(run, "product " + field(run->record.product)) &&
         put_line(run, "to " + field(to)) &&
         put_line(run, "package " + field(run->record.package)) &&
         put_line(run, std::string("keep ") + (keeps_previous(run) ? "yes" : "no"));
}

// The place of a killed update taken over: what it kept stays kept, and
// the numbers go on after its last.
static int take_over(Run* run, const BackupJournal& j) {
  Backup* b = &run->backup;
  b->place = open_place(base_of_run(run));
  b->journal = b->place < 0 ? -1 : file_open_append_at(b->place, JOURNAL_NAME);
  if (b->journal < 0) return -1;
  b->from = j.from;
  for (const BackupEntry& e : j.entries) {
    if (e.kind == 'd') b->noted.insert("/" + e.path);
    if (e.kind == 't') b->noted.insert(e.path);
    if (e.kind != 'd' && e.kind != 't') b->covered.insert(e.path);
    unsigned long n = strtoul(e.number.c_str(), nullptr, 10);
    if (n >= b->next) b->next = (unsigned)n + 1;
  }
  return put_head(run, false) ? 0 : -1;
}

// A new place, the previous record linked into it and the journal's head.
static int make_place(Run* run) {
  Backup* b = &run->backup;
  const int base = base_of_run(run);
  if (dir_create_at(base, BACKUP_PLACE_NAME) != 0) return -1;
  b->place = open_place(base);
  if (b->place < 0 || file_set_mode(b->place, 0700) != 0) return -1;
  if (run->previous_found && path_hard_link_at(base, RECORD_NAME, b->place, KEPT_RECORD_NAME) != 0)
    return -1;
  b->journal = file_create_new_at(b->place, JOURNAL_NAME, 0600);
  if (b->journal < 0) return -1;
  return put_head(run, true) ? 0 : -1;
}

int backup_begin(Run* run) {
  if (!backup_wanted(run)) return 0;
  const int base = base_of_run(run);
  BackupJournal j;
  int found = backup_journal_read(base, &j);
  // A backup kept from the update before, or one that is no backup: this
  // update keeps its own.
  // The backup a completed update kept waits aside until this one ends.
  if (found < 0) remove_place_named(base, BACKUP_PLACE_NAME);
  if (found == 0 && j.complete) {
    remove_place_named(base, BACKUP_EARLIER_NAME);
    path_rename_at(base, BACKUP_PLACE_NAME, base, BACKUP_EARLIER_NAME);
  }
  Backup* b = &run->backup;
  b->active = true;
  int rc = found == 0 && !j.complete ? take_over(run, j) : make_place(run);
  // The pin and the version beside it change before the first member.
  PathStat here;
  OpenDir top{".", base, {}, 1};
  if (rc == 0 && file_stat(base, &here) == 0) {
    top.info = here;
    for (const char* name : {PINNED_SIGNER_NAME, PINNED_VERSION_NAME})
      if (!keep_before_change(run, top, name, name, false)) rc = -1;
  }
  if (rc == 0) {
    backup_sync(run);
    if (file_sync(base) != 0 && errno != EINVAL) rc = -1;
  }
  if (rc == 0) return 0;
  b->active = false;
  report_line(
      "%s: cannot keep the previous version for a rollback: %s; nothing was installed; %s "
      "is kept for another run",
      BACKUP_PLACE_NAME, strerror(errno), run->self);
  return EXIT_INCOMPLETE;
}

static void close_backup(Backup* b) {
  if (b->journal >= 0) file_close(b->journal);
  if (b->place >= 0) file_close(b->place);
  b->journal = b->place = -1;
}

void backup_release(Run* run) { close_backup(&run->backup); }

void backup_finish(Run* run) {
  Backup* b = &run->backup;
  if (!b->active) return;
  const int base = base_of_run(run);
  if (remove_place_named(base, BACKUP_EARLIER_NAME) != 0)
    note_failure(run, BACKUP_EARLIER_NAME, errno);
  if (!keeps_previous(run)) {
    close_backup(b);
    b->active = false;
    if (remove_place_named(base, BACKUP_PLACE_NAME) != 0)
      note_failure(run, BACKUP_PLACE_NAME, errno);
    return;
  }
  int handle = file_create_new_at(b->place, COMPLETE_NAME, 0600);
  if (handle < 0 || file_close(handle) != 0 || file_sync(b->place) != 0)
    note_failure(run, BACKUP_PLACE_NAME, errno);
  close_backup(b);
  b->active = false;
}
