#include "install/run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/paths.h"
#include "archive/digest.h"
#include "archive/reader.h"
#include "archive/same.h"
#include "archive/unpack.h"
#include "archive/validate.h"
#include "install/durable.h"
#include "install/maintenance.h"
#include "install/member.h"
#include "install/room.h"
#include "install/state.h"
#include "platform/file.h"
#include "platform/process.h"
#include "screen/screen.h"

// Present in the installation directory from before the first change of a
// new installation until the run completes: a run that finds it carries
// on a new installation that did not complete, whatever else it finds.
// Longer than any name a record can hold, so no package can name it.
constexpr char INCOMPLETE_MARKER[] = ".installer-incomplete-run";
static_assert(sizeof INCOMPLETE_MARKER - 1 > NAME_MAX_LENGTH);

// The window's buffer, allocated by the first run and kept until the
// process ends.
static uint8_t* window_buffer = nullptr;

// The installation directory, held locked for the whole run, or -1.
static int lock_handle = -1;
// The marker is there: found at the start, or made by this run.
static bool marker_present = false;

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

static void make_directory(const RecordHeader* header) {
  char name[NAME_BUFFER_SIZE];
  record_name(header, name);
  // An empty name is the installation directory itself: never "" before
  // the "\" of a member path, which would make it absolute.
  if (!name[0]) snprintf(name, sizeof name, ".");
  char status[80];
  snprintf(status, sizeof status, "Creating directory: %s", name);
  show_status(status);
  std::string path = host_path(name);
  // A held file of that name may be this very path: in place first.
  if (name_held(path.c_str() + (path.rfind('/') + 1))) settle_files();
  int create_error = dir_create(path.c_str()) == 0 ? 0 : errno;
  if (!create_error) note_dir_changed(dir_of(path));
  // What was found missing under this name may be there now.
  dir_seen = DirSeen{};
  PathStat made;
  if (path_stat(path.c_str(), FOLLOW, &made) != 0 || made.kind != STAT_DIR)
    note_failure(path, create_error ? create_error : ENOTDIR);
  // The target directory follows the record whether or not it was created.
  target_dir = name;
  target_set = true;
}

// The keep rule: in a keep section of an update installation, directories,
// members and stamps are passed over.
static bool passed_over(uint16_t kind) {
  return updating && !replacing && (kind == REC_DIR || kind == REC_FILE || kind == REC_STAMP);
}

static void print_line(const std::string& what, const std::string& reason) {
  fprintf(stderr, "installer: %s: %s\n", printable_name(what.c_str()).c_str(),
          printable_name(reason.c_str()).c_str());
}

static void report_notices() {
  for (const std::string& n : notices)
    fprintf(stderr, "installer: %s\n", printable_name(n.c_str()).c_str());
}

static void report_failure_lines() {
  for (const Failure& f : failures) print_line(f.path, f.reason);
}

static int stop_on_interrupt(int sig, const char* self) {
  drop_held_files();
  file_close(exe_handle);
  exe_handle = -1;
  leave_screen();
  report_notices();
  report_failure_lines();
  fprintf(stderr, "installer: interrupted by %s; %s is kept for another run\n", signal_name(sig),
          printable_name(self).c_str());
  return 128 + sig;
}

static void report_failures(const char* self) {
  report_failure_lines();
  fprintf(stderr, "installer: %zu item%s failed; %s is kept for another run\n", failures.size(),
          failures.size() == 1 ? "" : "s", printable_name(self).c_str());
}

// One run at a time in a directory: a second one would take the first
// one's temporaries for leftovers and remove them. A directory that cannot
// be locked at all (a file system without locks) is worked in without.
// 0, or -1 when another run holds the lock.
static int lock_directory(const char* self) {
  lock_handle = dir_open(".");
  if (lock_handle < 0) return 0;
  if (file_lock(lock_handle) == 0) return 0;
  int error = errno;
  file_close(lock_handle);
  lock_handle = -1;
  if (error != EWOULDBLOCK) return 0;
  fprintf(stderr, "installer: another installer is running in this directory; %s is kept\n",
          printable_name(self).c_str());
  return -1;
}

static int sync_directory(const char* path) {
  int handle = dir_open(path);
  if (handle < 0) return errno;
  int error = file_sync(handle) != 0 ? errno : 0;
  file_close(handle);
  return error;
}

// The marker reaches the disk, its name included, before anything is
// changed: a power loss after the first change finds it.
static void make_marker() {
  int handle = file_create_new(INCOMPLETE_MARKER, 0666);
  if (handle < 0) {
    note_failure(INCOMPLETE_MARKER, errno);
    return;
  }
  marker_present = true;
  int error = file_sync(handle) != 0 ? errno : 0;
  if (file_close(handle) != 0 && !error) error = errno;
  if (!error) error = sync_directory(".");
  if (error) note_failure(INCOMPLETE_MARKER, error);
}

// Before anything is done: the window's buffer and the decoder, the
// directory locked, the installer's own file opened and found whole, the
// kind of installation decided, room for the package and, for a new one,
// the marker made. 0, or the exit status.
static int start_run(const char* self) {
  if (!window_buffer) window_buffer = static_cast<uint8_t*>(malloc(READ_AHEAD_SIZE));
  if (!unpacker) unpacker = unpacker_create();
  reset_run_state();
  marker_present = false;
  if (!window_buffer || !unpacker) {
    fprintf(stderr, "installer: %s\n", strerror(ENOMEM));
    return EXIT_NO_INSTALLER;
  }
  if (lock_directory(self) != 0) return EXIT_INCOMPLETE;

  exe_handle = file_open_read(self);
  if (exe_handle < 0 || file_stat(exe_handle, &exe_file) != 0) {
    fprintf(stderr, "installer: %s: %s\n", printable_name(self).c_str(), strerror(errno));
    if (exe_handle >= 0) file_close(exe_handle);
    exe_handle = -1;
    return EXIT_NO_INSTALLER;
  }
  // Nothing is done with a damaged package: it is the only copy.
  ArchiveInfo info;
  if (validate_archive(exe_handle, &info) != 0 || check_digest(exe_handle, &info) != 0) {
    fprintf(stderr, "installer: %s: damaged package at offset %llu: %s\n",
            printable_name(self).c_str(), (unsigned long long)info.fault_offset, info.fault);
    file_close(exe_handle);
    exe_handle = -1;
    return EXIT_DAMAGED;
  }
  // A dictionary that does not load would fail every compressed member
  // behind it: the package is as good as damaged, and refused whole.
  if (info.dictionary_offset) {
    int rc = load_dictionary(unpacker, exe_handle, &info);
    if (rc != 0) {
      fprintf(stderr, "installer: %s: damaged package at offset %llu: %s\n",
              printable_name(self).c_str(), (unsigned long long)info.dictionary_member,
              rc > 0 ? unpack_fault(unpacker)
                     : (std::string("cannot read the dictionary: ") +
                        (errno ? strerror(errno) : "file shorter than expected"))
                           .c_str());
      file_close(exe_handle);
      exe_handle = -1;
      return EXIT_DAMAGED;
    }
  }
  exe_length = info.file_length;
  archive_start = info.archive_offset;
  read_ahead_begin(&window, exe_handle, window_buffer, READ_AHEAD_SIZE);

  // A new installation that did not complete is carried on as a new one,
  // though the "CONFIG.DAT" it installed is there now.
  PathStat marker;
  marker_present =
      path_stat(INCOMPLETE_MARKER, NOFOLLOW, &marker) == 0 && marker.kind == STAT_FILE;
  updating = !marker_present && is_update();
  // Refused for want of room before the marker, the first change.
  std::string refusal;
  if (check_room(exe_handle, updating, !updating && !marker_present, &refusal) != 0) {
    fprintf(stderr, "installer: %s; %s is kept for another run\n", refusal.c_str(),
            printable_name(self).c_str());
    file_close(exe_handle);
    exe_handle = -1;
    return EXIT_INCOMPLETE;
  }
  if (!updating && !marker_present) make_marker();
  return 0;
}

// The records in file order, each carried out or passed over. After every
// record the walk goes on at the boundary validation found, behind the
// header and its member data, whatever became of the record: a member's
// data are never read as a header. 0 once the archive is read to its end
// or cannot be read further, or the exit status after an interrupt.
static int walk_archive(const char* self) {
  show_screen();
  const uint64_t trailer_at = exe_length - TRAILER_SIZE;
  uint64_t at = archive_start;
  RecordHeader header;
  // The records from a dictionary marker to its member. That member is
  // loaded already (start_run), and never written; from here on frames are
  // unpacked with it, in a keep section of an update too.
  bool dictionary_next = false;
  while (at < trailer_at) {
    if (int sig = interrupt_signal()) return stop_on_interrupt(sig, self);
    const uint8_t* bytes = read_ahead(&window, at, RECORD_HEADER_SIZE);
    if (!bytes) {
      char reason[120];
      snprintf(reason, sizeof reason, "the package cannot be read at offset %llu: %s",
               (unsigned long long)at, errno ? strerror(errno) : "file shorter than expected");
      note_failure_text(self, reason);
      return 0;
    }
    memcpy(header.bytes, bytes, RECORD_HEADER_SIZE);
    archive_position = at + RECORD_HEADER_SIZE;
    uint16_t kind = record_kind(&header);
    // The installed tree in place, and on the disk, for what looks at it.
    if (!passed_over(kind) && (kind == REC_DELETE || kind == REC_EXEC || kind == REC_STAMP))
      settle_files();
    if (kind == REC_FILE && dictionary_next) {
      use_dictionary(unpacker);
      pass_over_member(&header);
    } else if (passed_over(kind)) {
      // A stamp passed over leaves the bar as it is.
      if (kind == REC_DIR) redraw_progress();
      if (kind == REC_FILE) pass_over_member(&header);
    } else if (kind == REC_DIR) {
      make_directory(&header);
    } else if (kind == REC_KEEP_ON) {
      replacing = false;
    } else if (kind == REC_KEEP_OFF) {
      replacing = true;
    } else if (kind == REC_DELETE) {
      delete_file(&header);
    } else if (kind == REC_FILE && pending_copy_of >= 0) {
      extract_copy(&header, (uint64_t)pending_copy_of);
    } else if (kind == REC_FILE) {
      extract_member(&header);
    } else if (kind == REC_EXEC) {
      run_command(&header);
      dir_seen = DirSeen{};  // the command may have changed any directory
    } else if (kind == REC_STAMP) {
      touch_file(&header);
    } else if (kind == REC_ZSTD) {
      pending_unpacked_length = (int64_t)marker_unpacked_length(&header);
    } else if (kind == REC_SAME) {
      pending_copy_of = copy_marker_member(&header);
    }
    // Any other kind: nothing at all.
    at = record_end(at, &header);
    // A marker speaks for the one member right after it, installed or not.
    if (kind != REC_ZSTD) pending_unpacked_length = -1;
    if (kind != REC_SAME) pending_copy_of = -1;
    if (kind == REC_ZDICT) dictionary_next = true;
    if (kind != REC_ZDICT && kind != REC_ZSTD) dictionary_next = false;
  }
  if (int sig = interrupt_signal()) return stop_on_interrupt(sig, self);
  return 0;
}

// The installer's own file is deleted by its path only while that path
// still names the file the run read: a member installed under its name,
// or anything else put there meanwhile, stays. 0, or an errno.
static int delete_self(const char* self) {
  PathStat now;
  if (path_stat(self, NOFOLLOW, &now) != 0) return errno == ENOENT ? 0 : errno;
  if (!same_file(now, exe_file)) return 0;
  clear_attributes(self);
  return path_delete(self) == 0 ? 0 : errno;
}

// After the walk: what was installed on the disk, then, when nothing
// failed, the marker removed and the installer deleted, and the completion
// screen. The exit status.
static int finish_run(const char* self) {
  // What was installed reaches the disk before the package is deleted:
  // each file the run wrote and each directory it changed, nothing else.
  settle_files();
  file_close(exe_handle);
  exe_handle = -1;
  if (failures.empty() && marker_present) {
    if (path_delete(INCOMPLETE_MARKER) != 0 && errno != ENOENT)
      note_failure(INCOMPLETE_MARKER, errno);
    else
      sync_directory(".");
  }
  int delete_error = failures.empty() ? delete_self(self) : 0;
  show_completion((unsigned)failures.size());
  report_notices();
  if (!failures.empty()) {
    report_failures(self);
    return EXIT_INCOMPLETE;
  }
  if (delete_error)
    fprintf(stderr, "installer: cannot delete %s: %s\n", printable_name(self).c_str(),
            strerror(delete_error));
  return EXIT_DONE;
}

int run_installation(int argc, char** argv) {
  (void)argc;
  const char* self = argv[0];
  int status = start_run(self);
  if (status == 0) status = walk_archive(self);
  if (status == 0) status = finish_run(self);
  if (lock_handle >= 0) file_close(lock_handle);
  lock_handle = -1;
  files_sync_release();
  // The dictionary is the package's: no later run unpacks with it.
  if (unpacker) drop_dictionary(unpacker);
  return status;
}
