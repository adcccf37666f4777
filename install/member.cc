#include "install/member.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/paths.h"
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

long long read_chunk(uint8_t* buffer, uint16_t count) {
  uint32_t want = count < remaining ? count : remaining;
  remaining -= want;
  long long n = want ? file_read(exe_handle, buffer, want) : 0;
  if (n < 0)
    copy_outcome.read_error = errno ? errno : EIO;
  else
    copy_outcome.copied += (uint64_t)n;
  redraw_progress();
  return n;
}

long long write_chunk(const uint8_t* buffer, size_t count) {
  if (count == 0) return 0;
  if (member_handle < 0) return -1;
  long long n = file_write(member_handle, buffer, count);
  if (n < 0 && !copy_outcome.write_error) copy_outcome.write_error = errno ? errno : EIO;
  return n;
}

// The member's own bytes: the archive's as they are, or the decoder's.
static void put_content(void* context, const uint8_t* data, size_t count) {
  (void)context;
  if (copy_outcome.content == 0 && count > 0) {
    // The archive has no mode field: a program or a script is known by
    // its first bytes, and must be runnable once installed.
    copy_outcome.looks_executable = (count >= 4 && memcmp(data, "\x7f" "ELF", 4) == 0) ||
                                    (count >= 2 && data[0] == '#' && data[1] == '!');
  }
  copy_outcome.content += count;
  write_chunk(data, count);
}

void copy_member(uint8_t* buffer) {
  const uint16_t requested = COPY_BUFFER_SIZE;
  const bool unpacking = pending_unpacked_length >= 0;
  for (;;) {
    long long n = read_chunk(buffer, requested);
    if (n < 0) break;
    uint16_t chunk = (uint16_t)n;
    if (unpacking)
      unpack_feed(unpacker, buffer, chunk, put_content, nullptr);
    else
      put_content(nullptr, buffer, chunk);
    if (chunk != requested) break;
    if (interrupt_signal()) break;
  }
  if (unpacking && unpack_end(unpacker, put_content, nullptr) < 0)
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

static std::string partial_path(const std::string& path) {
  return path_beside(path, PARTIAL_PREFIX + std::to_string(process_id()));
}

void remove_leftovers_beside(const std::string& path) {
  std::string dir = path_beside(path, ".");
  PathInfo info;
  if (path_info(dir.c_str(), &info) != 0 || info.kind != PATH_DIR) return;
  // Once a run, by the directory itself: two names may lead to one.
  for (const PathInfo& done : cleaned_dirs)
    if (done.device == info.device && done.inode == info.inode) return;
  cleaned_dirs.push_back(info);
  std::vector<std::string> names;
  if (dir_list(dir.c_str(), &names) != 0) return;
  const size_t prefix = strlen(PARTIAL_PREFIX);
  for (const std::string& name : names) {
    if (name.compare(0, prefix, PARTIAL_PREFIX) != 0) continue;
    std::string leftover = path_beside(path, name);
    PathInfo kind;
    if (path_link_info(leftover.c_str(), &kind) == 0 && kind.kind != PATH_DIR)
      path_delete(leftover.c_str());
  }
}

// Writes the member to a new temporary file beside path, complete and
// dated. The temporary's name, or "" when it was not written whole (the
// failure is noted then, unless an interrupt stopped the copy). sync: its
// data reach the disk before it is given its name.
static std::string write_beside(const RecordHeader* header, uint8_t* buffer,
                                const std::string& path, bool sync) {
  remove_leftovers_beside(path);
  std::string partial = partial_path(path);
  member_handle = create_temporary(partial.c_str(), 0666);
  int open_error = errno;
  copy_member(buffer);
  if (member_handle < 0) {
    note_failure(path, open_error);
    return "";
  }
  bool complete = copy_complete(header);
  if (complete) {
    set_replacement_mode(member_handle, path.c_str(), copy_outcome.looks_executable);
    stamp_file(member_handle, record_date(header), record_time(header));
  }
  int error = complete && sync && file_sync(member_handle) != 0 ? errno : 0;
  if (file_close(member_handle) != 0 && !error) error = errno;
  member_handle = -1;
  if (complete && !error) return partial;
  path_delete(partial.c_str());
  if (!complete && interrupt_signal()) return "";  // the run reports the interrupt
  if (!complete)
    note_copy_failure(path);
  else
    note_failure(path, error);
  return "";
}

// Replace mode: the member is written beside its file and renamed over it
// only once it is complete and dated, so a failure or an interrupt never
// leaves a half-written program behind; the old file stays as it was. The
// rename replaces whatever stands at the path but a directory: a symbolic
// link itself (not what it points to), a FIFO, a device.
static void replace_member(const RecordHeader* header, uint8_t* buffer, const std::string& path) {
  std::string partial = write_beside(header, buffer, path, false);
  if (partial.empty()) return;
  if (path_rename(partial.c_str(), path.c_str()) != 0) {
    note_failure(path, errno);
    path_delete(partial.c_str());
  }
}

// Keep section: whatever stands at the path stays as it is (a file with
// data, a symbolic link, a FIFO, a device); only a missing or an empty
// regular file is written. The member is written beside, synced, and moved
// into place without replacing anything but that empty file, so the file
// is whole or absent at every instant; one that appeared meanwhile, or an
// empty one that got data meanwhile, is kept and the temporary removed.
static void keep_member(const RecordHeader* header, uint8_t* buffer, const std::string& path) {
  PathInfo before;
  bool present = path_link_info(path.c_str(), &before) == 0;
  if (!present && errno != ENOENT) {
    int error = errno;
    copy_member(buffer);
    note_failure(path, error);
    return;
  }
  if (present && before.kind == PATH_DIR) {
    copy_member(buffer);
    note_failure(path, EISDIR);
    return;
  }
  if (present && (before.kind != PATH_FILE || before.length != 0)) {
    pass_over_member(header);
    return;
  }
  std::string partial = write_beside(header, buffer, path, true);
  if (partial.empty()) return;
  PathInfo now;
  bool still_empty = present && path_link_info(path.c_str(), &now) == 0 &&
                     now.kind == PATH_FILE && now.length == 0 && now.device == before.device &&
                     now.inode == before.inode;
  int rc = still_empty ? path_rename(partial.c_str(), path.c_str())
                       : path_rename_new(partial.c_str(), path.c_str());
  if (rc != 0) {
    int error = errno;
    path_delete(partial.c_str());
    if (error != EEXIST) note_failure(path, error);
  }
}

void extract_member(const RecordHeader* header, uint8_t* buffer) {
  char name[NAME_BUFFER_SIZE];
  record_name(header, name);
  char status[80];
  snprintf(status, sizeof status, "Unpacking: %s", name);
  show_status(status);
  std::string path = host_path(member_path(name));
  clear_attributes(path.c_str());
  begin_copy(record_size(header));
  if (replacing)
    replace_member(header, buffer, path);
  else
    keep_member(header, buffer, path);
}
