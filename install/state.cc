#include "install/state.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "archive/message.h"
#include "archive/paths.h"
#include "platform/file.h"
#include "screen/screen.h"

bool keep_rule_passes_over(bool updating, bool replacing, uint16_t kind) {
  return updating && !replacing && (kind == REC_DIR || kind == REC_FILE || kind == REC_STAMP);
}

bool passed_over(const Run* run, uint16_t kind) {
  return keep_rule_passes_over(run->updating, run->replacing, kind);
}

std::string member_path(const Run* run, const char* name) {
  return archive_member_path(run->target_set, run->target_dir, name);
}

int clear_attributes(const char* path) { return path_make_writable(path); }

void redraw_progress(const Run* run, uint64_t position) {
  // The bar measures the package, from its first record to the trailer:
  // the executable image in front of it is no part of the work.
  const uint64_t start = run->archive.start;
  const uint64_t end = run->archive.file_length - TRAILER_SIZE;
  if (position < start) position = start;
  show_progress(position - start, end - start);
}

void note_failure(Run* run, const std::string& path, int error) {
  note_failure_text(run, path, strerror(error ? error : EIO));
}

bool leaves_through_link(Run* run, const std::string& path) {
  // Whatever may change the directories (a directory record, a command, a
  // deltree) forgets the verdict with the rest of dir_seen.
  std::string dir = directory_of(path);
  if (!run->dir_seen.beneath.empty() && run->dir_seen.beneath == dir) return false;
  std::string reason;
  if (check_beneath(".", path, &reason) == 0) {
    run->dir_seen.beneath = dir;
    return false;
  }
  note_failure_text(run, path, reason.c_str());
  return true;
}

void note_failure_text(Run* run, const std::string& path, const char* reason) {
  run->failures.push_back(Failure{path, reason});
}

void report_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_fault_v("installer", format, args);
  va_end(args);
}

// Through the lock's handle, no handle more is needed.
int sync_directory(const Run* run, const char* path) {
  if (run->lock_handle >= 0 && strcmp(path, ".") == 0)
    return file_sync(run->lock_handle) != 0 ? errno : 0;
  int handle = dir_open(path);
  if (handle < 0) return errno;
  int error = file_sync(handle) != 0 ? errno : 0;
  file_close(handle);
  return error;
}
