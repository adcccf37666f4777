// Going back: the steps of the backup journal (install/backup.h) undone,
// the last first, the previous record put back and the backup place
// removed. Every step can be taken again: a backup that is gone was put
// back already, a path added that is gone was removed already. So a
// rollback stopped by a kill or a power cut is finished by the next one.
#include <cerrno>
#include <cstring>

#include "archive/message.h"
#include "archive/paths.h"
#include "install/backup.h"
#include "install/maintenance.h"
#include "install/record.h"
#include "install/state.h"
#include "install/status.h"
#include "platform/file.h"
#include "screen/screen.h"

static int base_of_run(const Run* run) {
  return run->lock_handle >= 0 ? run->lock_handle : DIR_HERE;
}

// A copy on another file system than its path's (a mount below): copied
// back beside the path and renamed over it.
static int copy_back(int place, const BackupEntry& e, int dir, const std::string& name,
                     const std::string& tag) {
  const std::string temporary = std::string(PARTIAL_FILE_PREFIX) + tag + "-" + name;
  PathStat st;
  if (path_stat_at(place, e.number.c_str(), NOFOLLOW, &st) != 0) return -1;
  int rc = -1;
  if (st.kind == STAT_LINK) {
    std::string target;
    rc = path_read_link_at(place, e.number.c_str(), &target) == 0 &&
                 path_make_symlink_at(dir, target.c_str(), temporary.c_str()) == 0
             ? path_set_mtime_nofollow_at(dir, temporary.c_str(), e.seconds, e.nanoseconds)
             : -1;
  } else {
    int in = file_open_read_at(place, e.number.c_str(), NOFOLLOW);
    int out = in < 0 ? -1 : create_temporary(dir, temporary.c_str(), 0600);
    rc = out >= 0 && file_copy(in, out, st.length) == (long long)st.length &&
                 file_set_mode(out, e.mode) == 0 &&
                 file_set_mtime(out, e.seconds, e.nanoseconds) == 0 && file_sync(out) == 0
             ? 0
             : -1;
    if (in >= 0) file_close(in);
    if (out >= 0) file_close(out);
  }
  if (rc == 0) rc = path_rename_at(dir, temporary.c_str(), dir, name.c_str());
  if (rc != 0) return path_delete_at(dir, temporary.c_str()), -1;
  return path_delete_at(place, e.number.c_str());
}

// A kept file, link or tree back at its path. 0, or -1 with errno.
static int put_back(Run* run, int place, const BackupEntry& e) {
  PathStat st;
  if (path_stat_at(place, e.number.c_str(), NOFOLLOW, &st) != 0) return 0;  // put back before
  std::string name;
  int dir = recorded_parent(base_of_run(run), e.path, &name);
  if (dir < 0) return -1;
  int rc = path_rename_at(place, e.number.c_str(), dir, name.c_str());
  if (rc != 0 && errno == EXDEV) rc = copy_back(place, e, dir, name, run->process_tag);
  int error = errno;
  file_close(dir);
  errno = error;
  return rc;
}

// A path the update added, removed: a directory only when empty (what
// someone else put in it stays, and so does the directory).
static int take_away(Run* run, const BackupEntry& e) {
  std::string name;
  int dir = recorded_parent(base_of_run(run), e.path, &name);
  if (dir < 0) return errno == ENOENT ? 0 : -1;
  PathStat st;
  int rc = 0;
  if (path_stat_at(dir, name.c_str(), NOFOLLOW, &st) == 0) {
    rc = st.kind == STAT_DIR ? dir_remove_at(dir, name.c_str()) : path_delete_at(dir, name.c_str());
    if (rc != 0 && (errno == ENOTEMPTY || errno == EEXIST)) {
      run->notices.push_back(printable_name(e.path.c_str()) +
                             ": added by the update and not empty; it stays");
      rc = 0;
    }
  }
  int error = errno;
  file_close(dir);
  errno = error;
  return rc == 0 || error == ENOENT ? 0 : -1;
}

// A path's own mode and date as noted (a directory's, or a file's whose
// mode or date alone changed), never through a link.
static int put_back_meta(Run* run, const BackupEntry& e) {
  std::string name;
  int dir = recorded_parent(base_of_run(run), e.path, &name);
  if (dir < 0) return errno == ENOENT ? 0 : -1;
  int handle = e.kind == 'd' ? dir_open_nofollow_at(dir, name.c_str())
                             : file_open_read_at(dir, name.c_str(), NOFOLLOW);
  file_close(dir);
  if (handle < 0) return errno == ENOENT ? 0 : -1;
  int rc =
      file_set_mode(handle, e.mode) == 0 && file_set_mtime(handle, e.seconds, e.nanoseconds) == 0
          ? 0
          : -1;
  file_close(handle);
  return rc;
}

// The temporaries that a killed run left in a directory the update
// changed.
static void remove_temporaries(int base, const std::string& path) {
  std::string reason;
  int dir = open_dir_beneath(base, path, &reason);
  if (dir < 0) return;
  std::vector<std::string> names;
  dir_list_at(dir, &names);
  const size_t prefix = strlen(PARTIAL_FILE_PREFIX);
  for (const std::string& name : names) {
    PathStat st;
    if (name.compare(0, prefix, PARTIAL_FILE_PREFIX) == 0 &&
        path_stat_at(dir, name.c_str(), NOFOLLOW, &st) == 0 && st.kind != STAT_DIR)
      path_delete_at(dir, name.c_str());
  }
  file_close(dir);
}

// One step undone; the directories' dates wait for the end.
static int undo_step(Run* run, int place, const BackupEntry& e) {
  if (e.kind == 'd') return 0;
  show_file_status(("Restoring: " + e.path).c_str());
  if (e.kind == 'a') return take_away(run, e);
  if (e.kind == 't') return put_back_meta(run, e);
  return put_back(run, place, e);
}

// The previous record back in place, or none where there was none. A
// kept record that is gone was put back before.
static int put_back_record(Run* run, int place, bool had_record) {
  const int base = base_of_run(run);
  if (!had_record) return path_delete_at(base, RECORD_NAME) == 0 || errno == ENOENT ? 0 : -1;
  PathStat st;
  if (path_stat_at(place, "record", NOFOLLOW, &st) != 0) return 0;
  return path_rename_at(place, "record", base, RECORD_NAME);
}

// Every step undone, the last first, the bar moving through them; then
// the temporaries gone and the directories' modes and dates back. The
// steps that failed, each noted.
static size_t undo_all(Run* run, int place, const BackupJournal& j) {
  size_t failed = 0;
  const size_t count = j.entries.size();
  for (size_t i = count; i-- > 0;) {
    if (undo_step(run, place, j.entries[i]) != 0) {
      note_failure(run, j.entries[i].path, errno);
      failed++;
    }
    show_progress(count - i, count);
  }
  remove_temporaries(base_of_run(run), ".");
  for (const BackupEntry& e : j.entries)
    if (e.kind == 'd') remove_temporaries(base_of_run(run), e.path);
  for (size_t i = count; i-- > 0;)
    if (j.entries[i].kind == 'd' && put_back_meta(run, j.entries[i]) != 0) {
      note_failure(run, j.entries[i].path, errno);
      failed++;
    }
  return failed;
}

// The package's exec-rollback commands, the last first, once everything
// is back: they see INSTALL_MODE=rollback. What they answer fails nothing:
// the rollback is done; a status other than 0 is said.
static void run_rollback_commands(Run* run, const std::vector<std::string>& commands) {
  if (commands.empty()) return;
  std::string here;
  if (path_resolve(".", &here) != 0) here = ".";
  std::vector<std::string> env = {"INSTALL_DIR=" + here, std::string("INSTALLER=") + run->self};
  for (const std::string& entry : run->command_env)
    if (entry.rfind("INSTALL_DIR=", 0) != 0 && entry.rfind("INSTALLER=", 0) != 0 &&
        entry.rfind("INSTALL_MODE=", 0) != 0)
      env.push_back(entry);
  env.push_back("INSTALL_MODE=rollback");
  run->command_env = env;
  for (size_t i = commands.size(); i-- > 0;) {
    std::string text = commands[i];
    if (run->options.noexec) {
      run->notices.push_back("command \"" + text + "\" not run (--noexec)");
      continue;
    }
    show_status(("Executing: " + text).c_str());
    begin_command_area();
    std::string program;
    int status = run_command_text(run, text.data(), &program);
    end_command_area();
    if (status != 0)
      run->notices.push_back("command \"" + text + "\" " +
                             (status < 0 ? "cannot start " + program
                                         : "exited with status " + std::to_string(status)));
  }
}

int backup_roll_back(Run* run) {
  Backup* b = &run->backup;
  const int base = base_of_run(run);
  BackupJournal j;
  if (backup_journal_read(base, &j) != 0) return -1;
  int place = dir_open_nofollow_at(base, BACKUP_PLACE_NAME);
  if (place < 0) return -1;
  // From here on the place says that going back has begun: a run that
  // finds it so finishes going back, and never takes the tree for either
  // version.
  int mark = file_create_new_at(place, "rollback", 0600);
  if (mark >= 0) file_close(mark);
  file_sync(place);
  size_t failed = undo_all(run, place, j);
  if (put_back_record(run, place, j.had_record) != 0) {
    note_failure(run, RECORD_NAME, errno);
    failed++;
  }
  file_close(place);
  run_rollback_commands(run, j.commands);
  if (b->journal >= 0) file_close(b->journal);
  if (b->place >= 0) file_close(b->place);
  b->journal = b->place = -1;
  b->active = false;
  b->from = j.from;
  b->to = j.to;
  // Everything back on the disk before the backup goes.
  if (file_system_sync(base) != 0 && errno != EINVAL) failed++;
  if (failed) return -1;
  // The place of this update goes, and the backup it set aside, kept by
  // the update before, is the place again.
  if (backup_place_release(base) != 0) note_failure(run, BACKUP_PLACE_NAME, errno);
  return 0;
}

int backup_recover(Run* run) {
  const int base = base_of_run(run);
  BackupJournal j;
  int found = backup_journal_read(base, &j);
  // No update holds the place: a backup set aside comes back to it.
  if (found == 1) {
    backup_earlier_return(base);
    return 0;
  }
  // A place without a journal, or with a head cut short, is what a
  // removal or a beginning that was stopped left.
  if (found < 0) {
    backup_place_release(base);
    return 0;
  }
  if (j.rolling_back) {
    if (backup_roll_back(run) != 0) {
      report_line("the rollback to %s that did not complete cannot be finished; %s is kept",
                  printable_name(j.from.c_str()).c_str(), run->self);
      return EXIT_INCOMPLETE;
    }
    run->notices.push_back("the rollback to " + printable_name(j.from.c_str()) +
                           " that did not complete is finished");
    return 0;
  }
  // Stopped after the record of the update was written: it completed.
  InstallRecord r;
  if (!j.complete && record_read(base, &r) == 0 && r.complete && r.package == j.package) {
    backup_earlier_remove(base);
    if (!j.keep) backup_place_remove(base);
    int handle = j.keep ? dir_open_nofollow_at(base, BACKUP_PLACE_NAME) : -1;
    int mark = handle < 0 ? -1 : file_create_new_at(handle, "complete", 0600);
    if (mark >= 0) file_close(mark);
    if (handle >= 0) file_sync(handle), file_close(handle);
  }
  return 0;
}

std::string backup_status_line(int dir) {
  BackupJournal j;
  if (backup_journal_read(dir, &j) != 0) return "";
  const std::string from = printable_name(j.from.c_str()), to = printable_name(j.to.c_str());
  if (j.rolling_back) return "a rollback to " + from + " did not complete: --rollback finishes it";
  if (j.complete) return "the previous version, " + from + ", is kept: --rollback returns to it";
  return "the update to " + to + " did not complete: run it again to finish it, or --rollback " +
         "to go back to " + from;
}
