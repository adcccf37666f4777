#include "install/run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/ahead.h"
#include "archive/digest.h"
#include "archive/entry.h"
#include "archive/identity.h"
#include "archive/message.h"
#include "archive/paths.h"
#include "archive/reader.h"
#include "archive/rollback_words.h"
#include "archive/signature.h"
#include "archive/target.h"
#include "archive/unpack.h"
#include "archive/validate.h"
#include "archive/walk.h"
#include "install/backup.h"
#include "install/default_target.h"
#include "install/durable.h"
#include "install/license.h"
#include "install/links.h"
#include "install/maintenance.h"
#include "install/member.h"
#include "install/modes.h"
#include "install/output.h"
#include "install/pin.h"
#include "install/recording.h"
#include "install/room.h"
#include "install/state.h"
#include "install/uninstall.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "screen/screen.h"

// Present in the installation directory from before the first change of a
// new installation until the run completes: a run that finds it carries
// on a new installation that did not complete, whatever else it finds.
// Longer than any name a record can hold, so no package can name it.
constexpr const char* INCOMPLETE_MARKER = INCOMPLETE_MARKER_NAME;
static_assert(sizeof INCOMPLETE_MARKER_NAME - 1 > NAME_MAX_LENGTH);

// "CONFIG.DAT" selects an update only when it is a regular file that can
// be opened: its kind is looked at before the open, so that a FIFO or a
// device of that name is never opened, and again after it.
static bool is_update() {
  PathStat info;
  if (path_stat("CONFIG.DAT", FOLLOW, &info) != 0 || info.kind != STAT_FILE) return false;
  int handle = file_open_read("CONFIG.DAT");
  if (handle < 0) return false;
  bool regular = file_stat(handle, &info) == 0 && info.kind == STAT_FILE;
  file_close(handle);
  return regular;
}

// A directory whose marker gives it a mode is made readable by its owner
// alone, as a member is, and one that stood there and is closed to its
// owner is opened to it, so that its members can be written (a root run
// needs no opening); both take their own mode and date at the end
// (set_directory_metas).
static void note_directory_meta(Run* run, const std::string& path, int parent, const FileMeta* meta,
                                bool made) {
  run->dir_metas.emplace_back(path, *meta);
  if (!(meta->given & META_MODE)) return;
  int handle = dir_open_nofollow_at(parent, base_of(path));
  if (handle < 0) return;
  PathStat info;
  if (made)
    file_set_mode(handle, 0700);
  else if (!process_is_root() && file_stat(handle, &info) == 0 && (info.mode & 0700) != 0700)
    file_set_mode(handle, info.mode | 0700);
  file_close(handle);
}

// Every member written: the directories take their modes and dates, the
// deepest first (the last named), so that a directory closed to its owner
// is set after what lies in it, and each is synced then, since the
// settle's syncs came before: the marker of an incomplete run goes only
// once they are on the disk. A directory that is gone, or a link now, is
// passed over: a link is never followed to set a mode.
static void set_directory_metas(Run* run) {
  for (size_t i = run->dir_metas.size(); i-- > 0;) {
    const auto& [path, meta] = run->dir_metas[i];
    int error;
    DirRef parent = record_dir(run, path, &error);
    if (!parent) continue;
    int handle = dir_open_nofollow_at(parent->handle, base_of(path));
    if (handle < 0) continue;
    if (run->backup.active) {
      OpenDir it{path, handle, {}, 1};
      file_stat(handle, &it.info);
      backup_directory(run, it);
      backup_sync(run);
    }
    if (int meta_error = set_package_meta(handle, &meta, nullptr))
      note_failure(run, path, meta_error);
    // A file system that syncs no directory says so, as for the settle.
    if (file_sync(handle) != 0 && errno != EINVAL && errno != EOPNOTSUPP)
      note_failure(run, path, errno);
    file_close(handle);
  }
}

// The walk has made it the target directory already: the target follows
// the record whether or not it is made.
static void make_directory(Run* run, const Entry* e) {
  // The host's path, "/" between its components, on the screen as in line
  // mode.
  std::string path = walk_path(&run->walk, e->kind, e->name);
  show_status(("Creating directory: " + path).c_str());
  int error;
  DirRef parent = record_dir(run, path, &error);
  // What was found missing under this name may be there now.
  run->dir_in_use = nullptr;
  if (!parent) {
    if (error) note_failure(run, path, error);
    return;
  }
  const char* name = base_of(path);
  // A held file of that name may be this very path: in place first.
  if (name_held(run, name)) settle_files(run);
  // A directory the update makes is noted as added, on the disk, first.
  PathStat found;
  if (run->backup.active && path_stat_at(parent->handle, name, NOFOLLOW, &found) != 0) {
    if (!backup_change(run, *parent, name, path, false) || !backup_sync(run)) return;
  }
  int create_error = dir_create_at(parent->handle, name) == 0 ? 0 : errno;
  if (!create_error) note_dir_changed(run, parent);
  PathStat made;
  const bool is_dir =
      path_stat_at(parent->handle, name, FOLLOW, &made) == 0 && made.kind == STAT_DIR;
  if (!is_dir)
    note_failure(run, path, create_error ? create_error : ENOTDIR);
  else if (e->meta.given && path != ".")
    note_directory_meta(run, path, parent->handle, &e->meta, create_error == 0);
  if (is_dir) record_directory(run, path);
}

static void report_notices(const Run* run) {
  for (const std::string& n : run->notices) report_line("%s", n.c_str());
}

// After a rollback, what the update said it did to the record's files is
// undone: those lines are left out, the others (a command's status) stay.
static void report_notices_not_undone(const Run* run) {
  for (const std::string& n : run->notices)
    if (n.rfind("Updated: ", 0) != 0 && n.rfind("Kept: ", 0) != 0 &&
        n.rfind("Left deleted: ", 0) != 0)
      report_line("%s", n.c_str());
}

// A path of a deep tree may run to thousands of bytes: its middle gives
// way, so that its line stays readable and ends with its reason.
constexpr size_t FAILURE_PATH_SHOWN = 480;

static void report_failure_lines(const Run* run) {
  for (const Failure& f : run->failures)
    report_line("%s: %s", shortened_in_middle(f.path, FAILURE_PATH_SHOWN).c_str(),
                f.reason.c_str());
}

static void close_installer_file(Run* run) {
  // The decoder's thread reads the file: it ends first.
  ahead_stop(run->ahead);
  run->ahead = nullptr;
  if (run->exe_handle >= 0) file_close(run->exe_handle);
  run->exe_handle = -1;
}

// "update to NAME VERSION failed: WHY; rolled back to NAME PREVIOUS",
// once everything the update changed is back; where something could not
// be put back, the backup stays for --rollback and the line says so.
static int roll_back_update(Run* run, const std::string& why) {
  const size_t failures_before = run->failures.size();
  const bool back = backup_roll_back(run) == 0;
  leave_screen();
  replay_command_output(run);
  report_notices_not_undone(run);
  report_failure_lines(run);
  const std::string to = printable_name(run->backup.to.c_str());
  const std::string from = printable_name(run->backup.from.c_str());
  if (back)
    report_line("update to %s failed: %s; rolled back to %s; %s is kept for another run",
                to.c_str(), why.c_str(), from.c_str(), run->self);
  else
    report_line(
        "update to %s failed: %s; %zu items could not be put back: --rollback tries "
        "again; %s is kept",
        to.c_str(), why.c_str(), run->failures.size() - failures_before, run->self);
  return EXIT_INCOMPLETE;
}

static std::string items_failed(size_t count) {
  return std::to_string(count) + (count == 1 ? " item" : " items");
}

static int stop_on_interrupt(Run* run, int sig) {
  drop_held_files(run);
  close_installer_file(run);
  if (backup_rolls_back_on_failure(run))
    return roll_back_update(run, std::string("interrupted by ") + signal_name(sig));
  leave_screen();
  replay_command_output(run);
  report_notices(run);
  report_failure_lines(run);
  report_line("interrupted by %s; %s is kept for another run", signal_name(sig), run->self);
  return 128 + sig;
}

static void report_failures(const Run* run) {
  report_failure_lines(run);
  size_t count = run->failures.size();
  report_line("%zu item%s failed; %s is kept for another run", count, count == 1 ? "" : "s",
              run->self);
}

// " (process 1234, setup, of uid 1000)": who holds a lock, where the
// system told; "" where it did not.
static std::string holder_text(const LockHolder& h) {
  if (!h.known) return "";
  char text[128];
  snprintf(text, sizeof text, " (process %d, %s, of uid %u)", h.pid, h.command.c_str(), h.uid);
  return text;
}

static int refuse_locked(Run* run, const LockHolder& h) {
  report_line("another installer is running in this directory%s; %s is kept",
              holder_text(h).c_str(), run->self);
  return -1;
}

// The lock file's mode: its owner's, and its group's or others' only where
// they may write the directory. A lock for writing needs a handle open for
// writing, and one for reading, which would keep it out as well, a handle
// open for reading: so only those who may write the directory can hold
// either.
static unsigned lock_file_mode(const PathStat& dir) {
  return 0600 | ((dir.mode & 0020) ? 0060u : 0u) | ((dir.mode & 0002) ? 0006u : 0u);
}

// The lock file held by someone who may not write the directory (through
// a handle opened before its mode was set): it goes, and the next attempt
// makes a new one that they cannot open.
static bool squatted(int handle, const PathStat& dir) {
  LockHolder h;
  PathStat st, now;
  if (file_lock_write_holder(handle, &h) != 0 || lock_holder_may_write(h, dir)) return false;
  return file_stat(handle, &st) == 0 && path_stat(LOCK_FILE_NAME, NOFOLLOW, &now) == 0 &&
         same_file(st, now) && path_delete(LOCK_FILE_NAME) == 0;
}

// Whether the lock file found has more than one name; its name is then
// removed where it still names that file (*removed).
static bool other_named(int handle, bool* removed) {
  PathStat st, now;
  *removed = false;
  if (file_stat(handle, &st) != 0 || st.links <= 1) return false;
  *removed = path_stat(LOCK_FILE_NAME, NOFOLLOW, &now) == 0 && same_file(st, now) &&
             path_delete(LOCK_FILE_NAME) == 0;
  return true;
}

// The lock file locked for writing, and still the file at its name (a run
// that ended meanwhile removes the one it held). 0 with run->lock_file
// held, or -1 where it cannot be had here (a directory the run cannot
// write, a file system without locks), or EWOULDBLOCK with the handle
// open for the caller to name the holder.
static int take_lock_file(Run* run, const PathStat& dir, int* busy) {
  *busy = -1;
  for (int attempt = 0; attempt < 4; attempt++) {
    bool created;
    int handle = file_open_lock(LOCK_FILE_NAME, 0600, &created);
    if (handle < 0) return -1;
    // One left with another name (a hard link to a file outside) is no lock
    // file of a run: its name goes, never its owner or mode, and a new one
    // is made.
    bool removed;
    if (!created && other_named(handle, &removed)) {
      file_close(handle);
      if (removed) continue;
      return -1;
    }
    // The superuser takes over one that another user left; an owner gives
    // it the mode the directory asks for, whatever the umask made of it.
    if (process_is_root()) file_set_owner(handle, 0, dir.group);
    file_set_mode(handle, lock_file_mode(dir));
    PathStat st, now;
    if (file_lock_write(handle) != 0) {
      if (errno == EWOULDBLOCK && squatted(handle, dir)) {
        file_close(handle);
        continue;
      }
      if (errno == EWOULDBLOCK)
        *busy = handle;
      else
        file_close(handle);
      return -1;
    }
    if (file_stat(handle, &st) == 0 && path_stat(LOCK_FILE_NAME, NOFOLLOW, &now) == 0 &&
        same_file(st, now)) {
      run->lock_file = handle;
      return 0;
    }
    file_close(handle);
  }
  return -1;
}

// The lock every earlier installer takes on the directory itself, which
// keeps this run and an earlier one apart. Anyone who may read the
// directory can hold it: one held by a process that may not write the
// directory (as the system tells) is no installer at work here, and where
// the lock file is held, the run goes on, and says so. 0, or -1 refused.
static int lock_directory_itself(Run* run, const PathStat& dir) {
  if (file_lock(run->lock_handle) == 0) return 0;
  int error = errno;
  LockHolder h;
  bool told = error == EWOULDBLOCK && file_flock_holder(dir, &h) == 0;
  if (error == EWOULDBLOCK && !(told && run->lock_file >= 0 && !lock_holder_may_write(h, dir))) {
    file_close(run->lock_handle);
    run->lock_handle = -1;
    return refuse_locked(run, h);
  }
  if (error == EWOULDBLOCK)
    run->notices.push_back("the directory's own lock is held by someone who may not write in it" +
                           holder_text(h) + "; not waited for");
  return 0;
}

// One run at a time in a directory: a second one would take the first
// one's temporaries for leftovers and remove them. The lock file keeps
// out every run of this installer, and only someone who may write the
// directory can hold it; the directory's own lock keeps out earlier
// installers too. A directory that cannot be locked at all (a file system
// without locks) is worked in without. 0, or -1 when another run holds
// the lock.
static int lock_directory(Run* run) {
  run->lock_handle = dir_open(".");
  PathStat dir;
  if (run->lock_handle < 0 || file_stat(run->lock_handle, &dir) != 0) return 0;
  int busy;
  if (take_lock_file(run, dir, &busy) != 0 && busy >= 0) {
    LockHolder h;
    file_lock_write_holder(busy, &h);
    file_close(busy);
    file_close(run->lock_handle);
    run->lock_handle = -1;
    return refuse_locked(run, h);
  }
  return lock_directory_itself(run, dir);
}

// The lock file goes at the run's end, while it is still held, and only
// where its name still names it: the next run makes its own.
static void unlock_directory(Run* run) {
  if (run->lock_file >= 0) {
    PathStat st, now;
    if (file_stat(run->lock_file, &st) == 0 && path_stat(LOCK_FILE_NAME, NOFOLLOW, &now) == 0 &&
        same_file(st, now))
      path_delete(LOCK_FILE_NAME);
    file_close(run->lock_file);
  }
  run->lock_file = -1;
  if (run->lock_handle >= 0) file_close(run->lock_handle);
  run->lock_handle = -1;
}

// The marker reaches the disk, its name included, before anything is
// changed: a power loss after the first change finds it. One that cannot
// be made or synced stops the run before the first change: after a power
// loss the next run would take the half-installed directory for an
// update and pass over its keep sections for good. 0, or the exit status.
static int make_marker(Run* run) {
  // An update of a record package without "CONFIG.DAT" makes one too: the
  // backup names it as added, so that going back takes it away.
  if (!backup_top_change(run, INCOMPLETE_MARKER)) {
    close_installer_file(run);
    return EXIT_INCOMPLETE;
  }
  int handle = file_create_new(INCOMPLETE_MARKER, 0666);
  int error = handle < 0 ? errno : 0;
  if (handle >= 0) {
    // Left in place, synced or not: a run that finds it carries on a new
    // installation, which is right either way.
    run->marker_present = true;
    error = file_sync(handle) != 0 ? errno : 0;
    if (file_close(handle) != 0 && !error) error = errno;
    if (!error) error = sync_directory(run, ".");
  }
  if (!error) return 0;
  report_line(
      "%s: cannot mark the installation as begun: %s; nothing was installed; %s is "
      "kept for another run",
      INCOMPLETE_MARKER, strerror(error), run->self);
  close_installer_file(run);
  return EXIT_INCOMPLETE;
}

// The words a package gives, for the screen; none leave it as it is.
static void show_identity(const Identity* identity) {
  ScreenTexts texts;
  texts.given = identity_given(identity);
  texts.title = identity_title(identity);
  texts.product = identity_name(identity);
  texts.notice = identity->text[WORD_NOTICE];
  texts.has_start = identity->given[WORD_START];
  texts.start = identity->text[WORD_START];
  screen_set_texts(&texts);
}

static int refuse_damaged(Run* run, const ArchiveFault* fault) {
  report_line("%s: damaged package at offset %llu: %s", run->self,
              (unsigned long long)fault->offset, fault->text);
  close_installer_file(run);
  return EXIT_DAMAGED;
}

// What the run takes in memory besides the streams' decoders: its buffers,
// the screen, a frame of its own with its window of 1 MiB, the dictionary,
// and the pieces the decoder hands on.
constexpr uint64_t RUN_MEMORY_BESIDES = 16u << 20;

// A package whose streams take a long window needs more memory than any
// earlier package did: refused before anything is done where the system,
// the process's limits or its control group do not leave that much, rather
// than run out in the middle of the installation. A window every earlier
// installer took needs no check, and a machine that says nothing of its
// memory is not refused. 0, or the exit status.
static int check_memory(Run* run, const ArchiveInfo* info) {
  if (info->stream_window_log < LONG_WINDOW_LOG) return 0;
  const uint64_t needed = unpack_memory_needed(info) + RUN_MEMORY_BESIDES;
  MemoryRoom room;
  if (memory_available(&room) != 0 || room.bytes >= needed) return 0;
  constexpr uint64_t MiB = 1u << 20;
  report_line(
      "%s: needs %llu MiB of memory to unpack (a window of %llu MiB), and only %llu MiB are "
      "available (%s); %s is kept for another run",
      run->self, (unsigned long long)((needed + MiB - 1) / MiB),
      (unsigned long long)(((uint64_t)1 << info->stream_window_log) / MiB),
      (unsigned long long)(room.bytes / MiB), room.limit, run->self);
  close_installer_file(run);
  return EXIT_INCOMPLETE;
}

// The installer's own file opened and found whole: the records, the
// digest, the signature (its signer into *signer) and the dictionary. The
// package is the only copy: nothing is done with a damaged one, and
// nothing is made for it either. 0, or the exit status.
static int check_package(Run* run, PackageSigner* signer) {
  run->exe_handle = file_open_read(run->self);
  if (run->exe_handle < 0 || file_stat(run->exe_handle, &run->exe_file) != 0) {
    report_line("%s: %s", run->self, strerror(errno));
    close_installer_file(run);
    return EXIT_NO_INSTALLER;
  }
  Archive* a = &run->archive;
  archive_set_file(a, run->exe_handle);
  ArchiveInfo info;
  StoredMembers stored;
  if (validate_archive(a, &info, note_stored_member, &stored) != ARCHIVE_OK ||
      check_digest(a, &info, stored.recorded ? &stored.parts : nullptr) != ARCHIVE_OK ||
      check_signature(a, &info, signer) != ARCHIVE_OK)
    return refuse_damaged(run, &a->fault);
  if (int status = check_memory(run, &info)) return status;
  if (stored.recorded) run->stored_digests = std::move(stored.parts);
  // A dictionary that does not load would fail every compressed member
  // behind it: the package is as good as damaged, and refused whole.
  if (info.dictionary_offset) {
    int rc = load_dictionary(run->unpacker, a, dictionary_place(&info));
    if (rc == ARCHIVE_UNREADABLE)
      archive_fault_within(&a->fault, rc, "cannot read the dictionary: ");
    if (rc != ARCHIVE_OK) return refuse_damaged(run, &a->fault);
  }
  run->dictionary_at = info.dictionary_offset;
  run->digest_at = info.digest_offset;
  // A long window is not held twice: a member begun again would have the
  // walk's decoder take one beside the thread's, which the memory check
  // does not count.
  run->compressed_members = info.compressed > 0 && info.stream_window_log < LONG_WINDOW_LOG;
  run->copies = info.copies > 0;
  return 0;
}

// Without --target, the package's own directory where it names one: read
// from the package that check_package has just found whole. The
// installer's own path must outlive the change into it. 0, or the exit
// status.
static int take_default_target(Run* run) {
  if (!run->options.default_target || run->options.target) return 0;
  if (read_target(&run->archive, &run->package_dir) != ARCHIVE_OK)
    return refuse_damaged(run, &run->archive.fault);
  if (run->package_dir.empty()) return 0;
  run->options.target = run->package_dir.c_str();
  run->options.package_target = true;
  if (run->self[0] != '/' && path_resolve(run->self, &run->absolute_self) == 0)
    run->self = run->absolute_self.c_str();
  return 0;
}

// Into the --target directory, made with its parents where it is missing:
// from here on the run is as if started there. 0, or the exit status.
static int enter_target(Run* run) {
  const char* target = run->options.target;
  if (!target) return 0;
  const bool checked = run->options.package_target;
  if (checked && check_package_target(target, false, run->self) != 0) {
    close_installer_file(run);
    return EXIT_INCOMPLETE;
  }
  if (dir_create_all(target) != 0 || process_change_dir(target) != 0) {
    report_line("%s: %s; %s is kept", target, strerror(errno), run->self);
    close_installer_file(run);
    return EXIT_INCOMPLETE;
  }
  if (checked && check_package_target(target, true, run->self) != 0) {
    close_installer_file(run);
    return EXIT_INCOMPLETE;
  }
  return 0;
}

// A directory the run cannot write in would fail every record: refused
// before anything is done. 0, or the exit status.
static int check_writable(Run* run) {
  if (dir_writable(".") == 0) return 0;
  int error = errno;
  std::string here;
  if (path_resolve(".", &here) != 0) here = ".";
  report_line("%s: cannot install here: %s; %s is kept for another run", here.c_str(),
              strerror(error), run->self);
  close_installer_file(run);
  return EXIT_INCOMPLETE;
}

// The members' data unpacked ahead of the walk, in its steps, from once
// the package is found whole: the thread is under way by the time the walk
// needs them.
static void start_decoder(Run* run) {
  const Archive* a = &run->archive;
  if (run->compressed_members)
    run->ahead = ahead_start(
        {a, run->unpacker, run->copies, member_step(a->file_length - TRAILER_SIZE - a->start)});
}

// The window's buffer and the decoder, and the installer's own file found
// whole (its signer into *signer). 0, or the exit status.
static int open_package(Run* run, PackageSigner* signer) {
  // The handle's window is allocated before the file is opened.
  int window = archive_open(&run->archive, -1);
  run->unpacker = unpacker_create();
  run->process_tag = std::to_string(process_id());
  if (window != ARCHIVE_OK || !run->unpacker) {
    report_line("%s", strerror(ENOMEM));
    return EXIT_NO_INSTALLER;
  }
  return check_package(run, signer);
}

// Whether the package only uninstalls: an uninstaller's.
static bool only_uninstalls(Run* run) {
  Identity identity;
  return read_identity(&run->archive, &identity) == ARCHIVE_OK && identity.uninstall_only;
}

// An uninstaller started without --target works in the directory it
// stands in, wherever it is started from: its own path made absolute
// first, as the run changes into the directory.
static void uninstall_where_it_stands(Run* run) {
  if (run->options.target) return;
  if (run->self[0] != '/' && path_resolve(run->self, &run->absolute_self) == 0)
    run->self = run->absolute_self.c_str();
  const char* slash = strrchr(run->self, '/');
  if (!slash) return;
  run->uninstaller_dir = slash == run->self ? "/" : std::string(run->self, slash);
  run->options.target = run->uninstaller_dir.c_str();
}

// Before the first change of an uninstall: the directory entered and
// locked, the pin asked (of a package that installs here; of an
// uninstaller, once the record is read, unless it is the one the
// installation wrote), the record found of the package's product, and the
// marker made (one that an uninstall stopped half-way left stays). 0, or
// the exit status.
static int start_uninstall(Run* run, const PackageSigner* signer, Identity* identity) {
  if (read_identity(&run->archive, identity) != ARCHIVE_OK)
    return refuse_damaged(run, &run->archive.fault);
  if (identity->uninstall_only) uninstall_where_it_stands(run);
  if (int status = enter_target(run)) return status;
  if (lock_directory(run) != 0) {
    close_installer_file(run);
    return EXIT_INCOMPLETE;
  }
  if (!identity->uninstall_only)
    if (int status = check_pinned_signer(run, signer)) return status;
  show_identity(identity);
  if (int status = check_writable(run)) return status;
  if (int status = begin_uninstall(run, identity, signer)) {
    close_installer_file(run);
    return status;
  }
  PathStat marker;
  if (path_stat(INCOMPLETE_MARKER, NOFOLLOW, &marker) == 0 && marker.kind == STAT_FILE) return 0;
  return make_marker(run);
}

// The uninstall carried out, then the run's end as after an installation:
// the screen's last message, the commands' output, the notices and the
// failures. The exit status.
static int uninstall(Run* run, const PackageSigner* signer) {
  run->options.uninstall = true;
  Identity identity;
  if (int status = start_uninstall(run, signer, &identity)) return status;
  if (int sig = carry_out_uninstall(run, &identity)) return stop_on_interrupt(run, sig);
  close_installer_file(run);
  remove_installation_files(run, identity.uninstall_only && !run->options.keep);
  show_uninstall_completion((unsigned)run->failures.size());
  replay_command_output(run);
  report_notices(run);
  if (!run->failures.empty()) {
    report_failures(run);
    return EXIT_INCOMPLETE;
  }
  return EXIT_DONE;
}

// Before anything is done: the window's buffer and the decoder, the
// installer's own file found whole, the directory made (--target) and
// locked, the kind of installation decided, room for the package and, for
// a new one, the marker made. An uninstall, asked for or all the package
// does, goes its own way once the package is found whole. 0, or the exit
// status.
static int start_run(Run* run) {
  PackageSigner signer;
  if (int status = open_package(run, &signer)) return status;
  if (int status = take_default_target(run)) return status;
  if (run->options.uninstall || only_uninstalls(run)) return uninstall(run, &signer);
  start_decoder(run);
  if (int status = enter_target(run)) return status;
  if (lock_directory(run) != 0) {
    close_installer_file(run);
    return EXIT_INCOMPLETE;
  }
  // A package of another signer than the one this directory trusts.
  if (int status = check_pinned_signer(run, &signer)) return status;
  // The package's own texts on the screen, from its first records.
  Identity identity;
  if (read_identity(&run->archive, &identity) != ARCHIVE_OK)
    return refuse_damaged(run, &run->archive.fault);
  show_identity(&identity);
  RollbackWords words;
  if (read_rollback_words(&run->archive, &words) != ARCHIVE_OK)
    return refuse_damaged(run, &run->archive.fault);
  run->rollback_word = words.rollback;
  run->keep_previous_word = words.keep_previous;
  run->rollback_commands = words.commands;
  if (int status = check_pinned_version(run, signer.is_signed, &identity)) {
    close_installer_file(run);
    return status;
  }
  if (int status = check_writable(run)) return status;
  // A rollback stopped half-way is finished before anything else is
  // looked at.
  if (int status = backup_recover(run)) {
    close_installer_file(run);
    return status;
  }
  // A new installation that did not complete is carried on as a new one,
  // though the "CONFIG.DAT" it installed is there now.
  PathStat marker;
  run->marker_present =
      path_stat(INCOMPLETE_MARKER, NOFOLLOW, &marker) == 0 && marker.kind == STAT_FILE;
  run->walk.updating = !run->marker_present && is_update();
  // The same package again, as it was installed, changes nothing.
  begin_recording(run, &identity, &signer);
  run->uninstaller_name = identity.uninstaller;
  run->uninstall_commands = identity.uninstall_commands;
  if (run->nothing_to_do) return 0;
  prepare_commands(run, &identity);
  // Refused for want of room before the marker, the first change.
  std::string refusal;
  if (check_room(run, !run->walk.updating && !run->marker_present, &refusal) != 0) {
    report_line("%s; %s is kept for another run", refusal.c_str(), run->self);
    close_installer_file(run);
    return EXIT_INCOMPLETE;
  }
  // The licence, accepted before any of the package's commands runs.
  if (int status = accept_license(run)) {
    close_installer_file(run);
    return status;
  }
  // The last check before the first change: the package's own.
  if (int status = check_requirements(run)) {
    close_installer_file(run);
    return status;
  }
  // What the update changes is kept from here on, its first change.
  if (int status = backup_begin(run)) {
    close_installer_file(run);
    return status;
  }
  if (int status = write_pinned_signer(run)) return status;
  if (!run->walk.updating && !run->marker_present) return make_marker(run);
  return 0;
}

// One entry carried out, or passed over by the keep rule.
// The failures noted since there were before of them are a member's: the
// first such names the member that failed.
static void note_member_failures(Run* run, size_t before) {
  if (run->failed_member.empty() && run->failures.size() > before)
    run->failed_member = run->failures[before].path;
}

static void carry_out(Run* run, const Entry* e) {
  if (e->dictionary) {
    // Loaded already (start_run), and never written; from here on frames
    // are unpacked with it, in a keep section of an update too.
    use_dictionary(run->unpacker);
    redraw_progress(run, e->end);
    return;
  }
  recording_step(run, e->kind, e->name);
  const bool carried =
      walk_enter(&run->walk, e->kind, e->name) || record_enter_keep(run, e->kind, e->name);
  const size_t failures_before = run->failures.size();
  // A repair writes only what is missing or changed.
  if (carried && repair_passes_over(run, e->kind, e->name)) {
    if (e->kind == REC_FILE) pass_over_member(run, e);
    return;
  }
  // The installed tree in place, and on the disk, for what looks at it.
  if (carried && (e->kind == REC_DELETE || e->kind == REC_DELTREE || e->kind == REC_EXEC ||
                  e->kind == REC_STAMP)) {
    settle_files(run);
    note_member_failures(run, failures_before);
  }
  if (!carried) {
    if (e->kind == REC_FILE || e->kind == REC_DIR) record_passed_over(run, e->kind, e->name);
    if (e->kind == REC_FILE) {
      show_step((std::string("Keeping: ") + e->name).c_str());
      pass_over_member(run, e);
    }
    // A stamp passed over leaves the bar as it is.
    if (e->kind == REC_DIR) redraw_progress(run, e->end);
    return;
  }
  switch (e->kind) {
    case REC_DIR:
      make_directory(run, e);
      break;
    case REC_DELETE:
      delete_file(run, e);
      break;
    case REC_DELTREE:
      delete_tree(run, e);
      run->dir_in_use = nullptr;  // a directory members went to may be gone
      break;
    case REC_FILE:
      if (e->hard_at)
        install_hard_linked(run, e);
      else
        extract_member(run, e);
      note_member_failures(run, failures_before);
      break;
    case REC_LINK:
      make_link(run, e);
      break;
    case REC_EXEC:
      run_command(run, e);
      run->dir_in_use = nullptr;  // the command may have changed any directory
      break;
    case REC_STAMP:
      touch_file(run, e);
      record_stamp(run, walk_path(&run->walk, e->kind, e->name));
      break;
    default:  // any other kind: nothing at all
      break;
  }
}

// A member whose data cannot be read where a copy takes them: it fails,
// and the walk goes on.
static void copy_unreadable(Run* run, const Entry* e, const ArchiveFault* fault) {
  if (walk_passes_over(&run->walk, e->kind)) {
    redraw_progress(run, e->end);
    return;
  }
  char reason[200];
  snprintf(reason, sizeof reason, "the package cannot be read at offset %llu: %s",
           (unsigned long long)fault->offset, fault->text);
  size_t failures_before = run->failures.size();
  note_failure_text(run, walk_path(&run->walk, e->kind, e->name), reason);
  note_member_failures(run, failures_before);
  redraw_progress(run, e->end);
}

// The entries in file order, each carried out or passed over. Each one
// ends where validation found its records to end, whatever became of it:
// a member's data are never read as a header. 0 once the archive is read
// to its end or cannot be read further, or the exit status after an
// interrupt.
static int walk_archive(Run* run) {
  show_screen();
  std::string here;
  if (path_resolve(".", &here) != 0) here = ".";
  show_destination(here.c_str(), run->walk.updating);
  EntryReader reader;
  entry_reader_begin(&reader, &run->archive, run->archive.start);
  for (;;) {
    if (int sig = interrupt_signal()) return stop_on_interrupt(run, sig);
    Entry e;
    int rc = entry_read(&reader, &e);
    const ArchiveFault& fault = run->archive.fault;
    if (rc == ARCHIVE_END) return 0;
    if (rc == ARCHIVE_ENTRY_FAILED) {
      copy_unreadable(run, &e, &fault);
      continue;
    }
    if (rc != ARCHIVE_OK) {
      char reason[200];
      snprintf(reason, sizeof reason, "the package cannot be read at offset %llu: %s",
               (unsigned long long)fault.offset, fault.text);
      note_failure_text(run, run->self, reason);
      return 0;
    }
    carry_out(run, &e);
  }
}

// The installer's own file is deleted by its path only while that path
// still names the file the run read: a member installed under its name,
// or anything else put there meanwhile, stays. Where the system could not
// give the file's own path (deeper than PATH_MAX) and the run was started
// by a symbolic link to it, the link is no installer: the file stays, and
// the run says so. 0, or an errno.
static int delete_self(Run* run) {
  PathStat now, target;
  if (path_stat(run->self, NOFOLLOW, &now) != 0) return errno == ENOENT ? 0 : errno;
  if (!same_file(now, run->exe_file)) {
    if (now.kind == STAT_LINK && path_stat(run->self, FOLLOW, &target) == 0 &&
        same_file(target, run->exe_file))
      run->notices.push_back(std::string(run->self) +
                             " is a symbolic link to the installer, whose own path cannot be "
                             "had (it may be longer than the system allows); the installer is "
                             "kept: delete it by hand");
    return 0;
  }
  return path_delete(run->self) == 0 ? 0 : errno;
}

// After the walk: what was installed on the disk, then, when nothing
// failed, the marker removed and the installer deleted, and the completion
// screen. The exit status.
static int finish_run(Run* run) {
  // What was installed reaches the disk before the package is deleted:
  // each file the run wrote and each directory it changed (install/durable.h).
  // The uninstaller is made of the installer file's image, read last.
  // The file is read no more then: its handle goes first, for the
  // directories' syncs where the process has no handle to spare.
  write_uninstaller(run);
  close_installer_file(run);
  prepare_record(run);
  settle_files(run);
  set_directory_metas(run);
  if (!run->failures.empty() && backup_rolls_back_on_failure(run)) {
    drop_prepared_record(run);
    return roll_back_update(run, items_failed(run->failures.size()));
  }
  // The record before the marker goes: a completed installation has one,
  // and it lists the uninstaller.
  write_record(run);
  if (run->failures.empty()) backup_finish(run);
  if (run->failures.empty() && run->marker_present) {
    if (path_delete(INCOMPLETE_MARKER) != 0 && errno != ENOENT)
      note_failure(run, INCOMPLETE_MARKER, errno);
    else
      sync_directory(run, ".");
  }
  int delete_error = run->failures.empty() && !run->options.keep ? delete_self(run) : 0;
  show_completion((unsigned)run->failures.size());
  // Below the completion message: what the commands wrote on the screen.
  replay_command_output(run);
  report_notices(run);
  if (!run->failures.empty()) {
    report_failures(run);
    return EXIT_INCOMPLETE;
  }
  if (delete_error) report_line("cannot delete %s: %s", run->self, strerror(delete_error));
  return EXIT_DONE;
}

// The same package again, with nothing to put back: the installer goes as
// after a completed run, and nothing else changes.
static int finish_unchanged(Run* run) {
  close_installer_file(run);
  int delete_error = run->options.keep ? 0 : delete_self(run);
  report_nothing_to_do(run);
  // What the run found and did before it knew (a rollback left half-done,
  // finished) is said as after any run.
  report_notices(run);
  if (delete_error) report_line("cannot delete %s: %s", run->self, strerror(delete_error));
  return EXIT_DONE;
}

// Everything the run holds given back: no handle, mapping or buffer
// outlives it.
static void end_run(Run* run) {
  close_installer_file(run);
  backup_release(run);
  unlock_directory(run);
  files_sync_release();
  unpacker_free(run->unpacker);
  run->unpacker = nullptr;
  archive_close(&run->archive);
}

// Memory ran out (the library throws std::bad_alloc): the run stops where
// it was, as after an interrupt. What the walk had held goes, the files it
// would have replaced stay; what unwinding gave back is enough for the
// line.
static int stop_for_memory(Run* run) {
  drop_held_files(run);
  close_installer_file(run);
  leave_screen();
  report_failure_lines(run);
  report_line("out of memory; %s is kept for another run", run->self);
  return EXIT_NO_MEMORY;
}

// --rollback: the update that the backup place holds undone, by any
// installer of the product; nothing is installed, and the installer stays.
static int roll_back_only(Run* run) {
  std::string here;
  if (path_resolve(".", &here) != 0) here = ".";
  const std::string shown = printable_name(here.c_str());
  Identity identity;
  BackupJournal j;
  const int base = run->lock_handle >= 0 ? run->lock_handle : DIR_HERE;
  if (read_identity(&run->archive, &identity) != ARCHIVE_OK)
    return refuse_damaged(run, &run->archive.fault);
  close_installer_file(run);
  // A backup kept and set aside by an update that never began is back.
  backup_earlier_return(base);
  const int found = backup_journal_read(base, &j);
  if (found < 0) backup_place_release(base);
  if (found != 0) {
    report_line("nothing to roll back in %s; %s is kept", shown.c_str(), run->self);
    return EXIT_INCOMPLETE;
  }
  const std::string product = identity.given[WORD_PRODUCT] ? identity.text[WORD_PRODUCT] : "";
  if (product != j.product) {
    report_line("%s holds %s, not this installer's product; nothing was done; %s is kept",
                shown.c_str(), printable_name(j.to.c_str()).c_str(), run->self);
    return EXIT_INCOMPLETE;
  }
  show_identity(&identity);
  show_screen();
  show_rollback_destination(here.c_str());
  const int rc = backup_roll_back(run);
  leave_screen();
  report_notices(run);
  report_failure_lines(run);
  if (rc != 0) {
    report_line(
        "the rollback to %s did not complete: %zu items; --rollback tries again; %s is "
        "kept",
        printable_name(j.from.c_str()).c_str(), run->failures.size(), run->self);
    return EXIT_INCOMPLETE;
  }
  printf("%s: rolled back from %s to %s\n", shown.c_str(), printable_name(j.to.c_str()).c_str(),
         printable_name(j.from.c_str()).c_str());
  return EXIT_DONE;
}

// The checks of a run, up to the lock, for --rollback. An uninstaller
// goes back in the directory it stands in, as it uninstalls there.
static int start_rollback(Run* run) {
  PackageSigner signer;
  if (int status = open_package(run, &signer)) return status;
  if (only_uninstalls(run)) uninstall_where_it_stands(run);
  if (int status = enter_target(run)) return status;
  if (lock_directory(run) != 0) {
    close_installer_file(run);
    return EXIT_INCOMPLETE;
  }
  if (int status = check_writable(run)) return status;
  // Only a package the pin accepts, or the installation's own uninstaller,
  // goes back.
  Identity identity;
  if (read_identity(&run->archive, &identity) != ARCHIVE_OK)
    return refuse_damaged(run, &run->archive.fault);
  if (int status = check_rollback_signer(run, &signer, &identity)) {
    close_installer_file(run);
    return status;
  }
  return roll_back_only(run);
}

int run_installation(const char* self, const RunOptions* options) {
  Run run;
  run.self = self;
  if (options) run.options = *options;
  int status;
  try {
    if (run.options.rollback) {
      status = start_rollback(&run);
      end_run(&run);
      return status;
    }
    status = start_run(&run);
    if (run.options.uninstall) {
      end_run(&run);
      return status;
    }
    if (status == 0 && run.nothing_to_do) {
      status = finish_unchanged(&run);
    } else {
      if (status == 0) status = walk_archive(&run);
      if (status == 0) status = finish_run(&run);
    }
  } catch (const std::bad_alloc&) {
    status = stop_for_memory(&run);
  }
  end_run(&run);
  return status;
}
