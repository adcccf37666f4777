#include "install/member.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/paths.h"
#include "archive/same.h"
#include "install/durable.h"
#include "install/modes.h"
#include "install/state.h"
#include "platform/file.h"
#include "platform/process.h"
#include "screen/screen.h"

static void begin_copy(uint32_t size) {
  remaining = size;
  copy_outcome = CopyOutcome{};
  if (pending_unpacked_length >= 0) unpack_begin(unpacker, (uint64_t)pending_unpacked_length);
}

// The archive has no mode field: a program or a script is known by its
// first bytes, and must be runnable once installed.
static bool looks_executable(const uint8_t* data, size_t count) {
  return (count >= 4 && memcmp(data, "\x7f" "ELF", 4) == 0) ||
         (count >= 2 && data[0] == '#' && data[1] == '!');
}

// The sink: the member's own bytes, in order, to its file, as the archive
// holds them or as the decoder unpacks them. After a failed write nothing
// more is written, and the copy goes on through the data all the same, so
// that the bar moves through them as through any other.
static void put_content(void* context, const uint8_t* data, size_t count) {
  (void)context;
  if (copy_outcome.content == 0 && count > 0)
    copy_outcome.looks_executable = looks_executable(data, count);
  copy_outcome.content += count;
  if (copy_outcome.write_error || count == 0) return;
  if (file_write(member_handle, data, count) < 0) copy_outcome.write_error = errno ? errno : EIO;
}

// count bytes of the archive at archive_position read into the window, a
// window at a time, and handed to the sink, through the decoder for a
// compressed member. False when they could not all be read: read_error
// says why, or the file ended (the package is cut).
static bool copy_through_window(size_t count) {
  for (size_t done = 0; done < count;) {
    size_t piece = count - done < window.capacity ? count - done : window.capacity;
    const uint8_t* bytes = read_ahead(&window, archive_position + done, piece);
    if (!bytes) {
      copy_outcome.read_error = errno;
      return false;
    }
    copy_outcome.copied += piece;
    if (pending_unpacked_length >= 0)
      unpack_feed(unpacker, bytes, piece, put_content, nullptr);
    else
      put_content(nullptr, bytes, piece);
    done += piece;
  }
  return true;
}

// count bytes of a stored member straight from the installer file to the
// member's, in the kernel: none of them comes through the process but the
// first few, which say whether the member is a program.
static bool copy_in_kernel(size_t count) {
  if (copy_outcome.content == 0) {
    const uint8_t* head = read_ahead(&window, archive_position, count < 4 ? count : 4);
    if (!head) {
      copy_outcome.read_error = errno;
      return false;
    }
    copy_outcome.looks_executable = looks_executable(head, count < 4 ? count : 4);
  }
  long long n = file_copy_range(exe_handle, archive_position, member_handle, count);
  if (n < 0 && errno == EOPNOTSUPP) {
    kernel_copy = false;
    return copy_through_window(count);
  }
  if (n < 0) {
    // The system does not say which of the two files failed; the member
    // has failed either way, and the rest of its data is passed over.
    copy_outcome.write_error = errno ? errno : EIO;
    copy_outcome.copied += count;
    return true;
  }
  copy_outcome.copied += (uint64_t)n;
  copy_outcome.content += (uint64_t)n;
  // The disk gets to work on the step while the next one is copied.
  file_start_writeback(member_handle);
  return (size_t)n == count;
}

// One step of the member's data at archive_position. False when the copy
// cannot go on.
static bool copy_step(size_t count) {
  if (member_handle < 0 || copy_outcome.write_error) {
    copy_outcome.copied += count;  // nothing is written: passed over
    return true;
  }
  if (kernel_copy && pending_unpacked_length < 0 && count > window.capacity)
    return copy_in_kernel(count);
  return copy_through_window(count);
}

// The disk was found full while held files wait to replace older ones:
// those are put in place, which gives their room back, and the member is
// copied once more from its first byte. So the run needs no more room than
// when each file replaced its old one at once. False when the file cannot
// be started again.
static bool restart_with_room(uint64_t data_at, uint32_t size) {
  settle_files();
  if (file_seek_set(member_handle, 0) < 0 || file_truncate(member_handle, 0) < 0) return false;
  archive_position = data_at;
  begin_copy(size);
  return true;
}

// Copies `remaining` bytes of member data from archive_position to the
// member handle (nowhere when it is -1), in steps of up to MEMBER_STEP,
// the bar redrawn after each; a member without data is one empty step. It
// stops at a read that fails and at an interrupt.
static void copy_member() {
  const uint64_t data_at = archive_position;
  const uint32_t size = remaining;
  bool restarted = false;
  for (;;) {
    size_t step = remaining < MEMBER_STEP ? remaining : MEMBER_STEP;
    const int error_before = copy_outcome.write_error;
    bool go_on = copy_step(step);
    const int error = copy_outcome.write_error;
    if (!error_before && (error == ENOSPC || error == EDQUOT) && !restarted &&
        replacement_held()) {
      restarted = true;
      if (restart_with_room(data_at, size)) continue;
    }
    if (go_on) {
      archive_position += step;
      remaining -= (uint32_t)step;
    }
    redraw_progress();
    if (!go_on || remaining == 0 || interrupt_signal()) break;
  }
  if (pending_unpacked_length >= 0 && unpack_end(unpacker, put_content, nullptr) < 0)
    copy_outcome.unpack_fault = unpack_fault(unpacker);
}

int stamp_file(int handle, uint16_t date, uint16_t time) {
  LocalTime t;
  unpack_stamp(date, time, &t);
  if (!stamp_valid(&t)) {
    errno = EINVAL;
    return -1;
  }
  time_t seconds;
  if (local_time_to_seconds(&t, &seconds) < 0) return -1;
  return file_set_mtime(handle, seconds);
}

// After the copy: did every byte of the member reach the file?
static bool copy_complete(const RecordHeader* header) {
  return !copy_outcome.read_error && !copy_outcome.write_error && !copy_outcome.unpack_fault &&
         copy_outcome.copied == record_size(header);
}

static void note_copy_failure(const std::string& path) {
  if (copy_outcome.write_error)
    note_failure(path, copy_outcome.write_error);
  else if (copy_outcome.read_error)
    note_failure(path, copy_outcome.read_error);
  else if (copy_outcome.unpack_fault)
    note_failure_text(path, copy_outcome.unpack_fault);
  else
    note_failure_text(path, "the package ends inside this file's data");
}

static void remove_leftovers(const std::string& dir, const PathStat& info) {
  // Once a run, by the directory itself: two names may lead to one.
  for (const PathStat& done : cleaned_dirs)
    if (same_file(done, info)) return;
  cleaned_dirs.push_back(info);
  std::vector<std::string> names;
  if (dir_list(dir.c_str(), &names) != 0) return;
  const size_t prefix = strlen(PARTIAL_PREFIX);
  for (const std::string& name : names) {
    if (name.compare(0, prefix, PARTIAL_PREFIX) != 0) continue;
    std::string leftover = dir == "." ? name : dir + "/" + name;
    PathStat kind;
    if (path_stat(leftover.c_str(), NOFOLLOW, &kind) == 0 && kind.kind != STAT_DIR)
      path_delete(leftover.c_str());
  }
}

// The directory that path goes to, its leftovers removed on the first
// visit; nullptr when it is no directory.
static const DirSeen* enter_dir(const std::string& path) {
  std::string dir = dir_of(path);
  if (!dir_seen.path.empty() && dir_seen.path == dir) return &dir_seen;
  PathStat info;
  if (path_stat(dir.c_str(), FOLLOW, &info) != 0 || info.kind != STAT_DIR) return nullptr;
  remove_leftovers(dir, info);
  dir_seen = DirSeen{dir, info};
  return &dir_seen;
}

void remove_leftovers_beside(const std::string& path) { enter_dir(path); }

// Creates path, which must not exist yet (a temporary: one left by a
// process of the same number goes first). Where the process has no handle
// left, the held files give theirs back and it is tried again.
static int create_member_file(const std::string& path, bool temporary) {
  for (int attempt = 0;; attempt++) {
    int handle = temporary ? create_temporary(path.c_str(), 0666)
                           : file_create_new(path.c_str(), 0666);
    if (handle >= 0 || attempt > 0 || (errno != EMFILE && errno != ENFILE)) return handle;
    settle_files();
  }
}

// After the copy of a file made for the member, at its path or beside it:
// written whole, it gets its mode and date and is held until the next
// settle; else it goes. old: the regular file it replaces, or null.
static void finish_file(const RecordHeader* header, HeldFile f, const PathStat* old) {
  if (copy_complete(header)) {
    set_replacement_mode(member_handle, old, copy_outcome.looks_executable);
    stamp_file(member_handle, record_date(header), record_time(header));
    f.handle = member_handle;
    member_handle = -1;
    hold_file(f);
    return;
  }
  file_close(member_handle);
  member_handle = -1;
  path_delete(f.place == PLACE_AT_PATH ? f.path.c_str() : f.temporary.c_str());
  if (interrupt_signal()) return;  // the run reports the interrupt
  note_copy_failure(f.path);
}

// Writes the member to a new temporary file beside its path, which it
// takes at the next settle the way place says.
static void write_beside(const RecordHeader* header, HeldFile f, int place,
                         const PathStat* old) {
  f.place = place;
  f.temporary = path_beside(f.path, PARTIAL_PREFIX + process_tag + "-" + f.name);
  member_handle = create_member_file(f.temporary, true);
  int open_error = errno;
  copy_member();
  if (member_handle < 0) {
    note_failure(f.path, open_error);
    return;
  }
  finish_file(header, f, old);
}

// A file at a member's path loses its read-only state, whether the member
// replaces it or not.
static void give_back_write_bit(const std::string& path, const PathStat& status) {
  if (status.kind == STAT_FILE && !(status.mode & 0200)) clear_attributes(path.c_str());
}

// Replace mode. Where nothing stands at the path, the member is written
// there directly: a run stopped in the middle leaves part of a new file,
// which the next run replaces like any other (and removes the file itself
// on a failure or an interrupt). Anything else at the path is replaced by
// a rename once the member is whole, dated and on the disk, so the old
// file stays whole until then: a symbolic link itself (not what it points
// to), a FIFO, a device; a directory is a failure.
static void replace_member(const RecordHeader* header, HeldFile f) {
  // In a new installation most paths are free: the creation comes before
  // any look, and fails for anything that stands there.
  int error = EEXIST;
  if (!updating) {
    member_handle = create_member_file(f.path, false);
    error = member_handle < 0 ? errno : 0;
  }
  PathStat old;
  bool present = false;
  if (error == EEXIST) {
    present = path_stat(f.path.c_str(), NOFOLLOW, &old) == 0;
    error = present ? 0 : errno;
    if (!present && error == ENOENT) {
      member_handle = create_member_file(f.path, false);
      error = member_handle < 0 ? errno : 0;
    }
  }
  if (member_handle >= 0) {
    f.place = PLACE_AT_PATH;
    copy_member();
    finish_file(header, f, nullptr);
    return;
  }
  if (!present || old.kind == STAT_DIR) {
    copy_member();
    note_failure(f.path, present ? EISDIR : error);
    return;
  }
  give_back_write_bit(f.path, old);
  write_beside(header, f, PLACE_REPLACE, old.kind == STAT_FILE ? &old : nullptr);
}

// Keep section: whatever stands at the path stays as it is (a file with
// data, a symbolic link, a FIFO, a device); only a missing or an empty
// regular file is written. The member is written beside and moved into
// place at the next settle, its data on the disk first, without replacing
// anything but that empty file: whole or absent at every instant.
static void keep_member(const RecordHeader* header, HeldFile f) {
  PathStat before;
  bool present = path_stat(f.path.c_str(), NOFOLLOW, &before) == 0;
  if (!present && errno != ENOENT) {
    int error = errno;
    copy_member();
    note_failure(f.path, error);
    return;
  }
  if (present && before.kind == STAT_DIR) {
    copy_member();
    note_failure(f.path, EISDIR);
    return;
  }
  if (present) give_back_write_bit(f.path, before);
  if (present && (before.kind != STAT_FILE || before.length != 0)) {
    pass_over_member(header);
    return;
  }
  f.empty_found = present;
  if (present) f.empty = before;
  write_beside(header, f, PLACE_KEEP, present ? &before : nullptr);
}

void extract_member(const RecordHeader* header) {
  char name[NAME_BUFFER_SIZE];
  record_name(header, name);
  char status[80];
  snprintf(status, sizeof status, "Unpacking: %s", name);
  show_status(status);
  HeldFile f{};
  f.handle = -1;
  f.path = host_path(member_path(name));
  f.dir = dir_of(f.path);
  f.name = f.path.c_str() + (f.path.rfind('/') + 1);
  begin_copy(record_size(header));
  if (const DirSeen* dir = enter_dir(f.path)) {
    f.dir_stat = dir->info;
    // A file already held for this path takes its place first: the later
    // member wins, as it would have had the earlier been in place.
    if (file_held(f.dir_stat, f.name)) settle_files();
  }
  if (replacing)
    replace_member(header, f);
  else
    keep_member(header, f);
}

void extract_copy(const RecordHeader* header, uint64_t member_at) {
  const uint64_t walk_at = archive_position;
  CopiedMember copied;
  if (read_copied_member(exe_handle, member_at, &copied) < 0) {
    char name[NAME_BUFFER_SIZE];
    record_name(header, name);
    char reason[120];
    snprintf(reason, sizeof reason, "the package cannot be read at offset %llu: %s",
             (unsigned long long)member_at, errno ? strerror(errno) : "file shorter than expected");
    note_failure_text(host_path(member_path(name)), reason);
    redraw_progress();
    return;
  }
  // The copy's own header with the length of the data it takes: the
  // member path reads, checks and unpacks them as the earlier member's.
  RecordHeader as_copied = *header;
  put_u32(as_copied.bytes + SIZE_OFFSET, record_size(&copied.file));
  pending_unpacked_length = copied.unpacked_length;
  archive_position = copied.data_at;
  progress_held_at = walk_at;
  extract_member(&as_copied);
  progress_held_at = 0;
  archive_position = walk_at;
  pending_unpacked_length = -1;
}
