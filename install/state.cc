#include "install/state.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "archive/message.h"
#include "archive/paths.h"
#include "platform/file.h"
#include "screen/screen.h"

int clear_attributes(int dir, const char* name) { return path_make_writable_at(dir, name); }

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

// The directory dir resolved afresh and held open, or null with *error
// (0 when refused, the reason then in *refusal).
static DirRef open_run_dir(Run* run, const std::string& dir, int* error, std::string* refusal) {
  for (int attempt = 0;; attempt++) {
    int handle = open_dir_beneath(DIR_HERE, dir, refusal);
    *error = handle < 0 && refusal->empty() ? errno : 0;
    if (handle >= 0) {
      OpenDir* open = new OpenDir{dir, handle, PathStat{}, 0};
      DirRef ref(open);
      if (file_stat(handle, &open->info) == 0) return ref;
      *error = errno;
      return DirRef();
    }
    if (attempt > 0 || (*error != EMFILE && *error != ENFILE)) return DirRef();
    settle_files(run);
  }
}

DirRef run_dir(Run* run, const std::string& dir, int* error, std::string* refusal) {
  *error = 0;
  refusal->clear();
  if (run->dir_in_use && run->dir_in_use->path == dir) return run->dir_in_use;
  run->dir_in_use = open_run_dir(run, dir, error, refusal);
  return run->dir_in_use;
}

DirRef record_dir(Run* run, const std::string& path, int* error) {
  std::string refusal;
  DirRef ref = run_dir(run, directory_of(path), error, &refusal);
  if (!refusal.empty()) note_failure_text(run, path, refusal.c_str());
  return ref;
}

void note_failure_text(Run* run, const std::string& path, const char* reason) {
  run->failures.push_back(Failure{path, reason});
}

void report_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  report_fault_v("installer", format, args);
  va_end(args);
  // The run's log has the line too.
  char text[2048];
  vsnprintf(text, sizeof text, format, again);
  va_end(again);
  run_log_line(text);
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
