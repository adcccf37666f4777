#include "install/state.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "archive/message.h"
#include "archive/paths.h"
#include "platform/file.h"
#include "screen/screen.h"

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

bool refused_through_link(Run* run, const std::string& path) {
  // Whatever may change the directories (a directory record, a command, a
  // deltree) forgets the verdict with the rest of dir_seen.
  std::string reason;
  if (!leaves_through_link(".", path, &run->dir_seen.beneath, &reason)) return false;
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
