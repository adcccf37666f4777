#include "install/state.h"

#include <cerrno>
#include <cstring>

#include "archive/reader.h"
#include "platform/file.h"
#include "platform/process.h"
#include "screen/screen.h"

bool updating = false;
bool replacing = true;
bool target_set = false;
std::string target_dir;
int exe_handle = -1;
uint64_t exe_length = 0;
uint64_t archive_position = 0;
ReadAhead window;
bool kernel_copy = true;
std::string process_tag;
uint64_t archive_start = 0;
PathStat exe_file;
int member_handle = -1;
uint32_t remaining = 0;
int64_t pending_unpacked_length = -1;
int64_t pending_copy_of = -1;
uint64_t progress_held_at = 0;
Unpacker* unpacker = nullptr;
CopyOutcome copy_outcome;
std::vector<Failure> failures;
std::vector<std::string> notices;
std::vector<PathStat> cleaned_dirs;
DirSeen dir_seen;

void reset_run_state() {
  updating = false;
  replacing = true;
  target_set = false;
  target_dir.clear();
  exe_handle = -1;
  exe_length = 0;
  archive_position = 0;
  window = ReadAhead{-1, nullptr, 0, 0, 0};
  kernel_copy = true;
  process_tag = std::to_string(process_id());
  archive_start = 0;
  exe_file = PathStat{};
  member_handle = -1;
  remaining = 0;
  pending_unpacked_length = -1;
  pending_copy_of = -1;
  progress_held_at = 0;
  copy_outcome = CopyOutcome{};
  failures.clear();
  notices.clear();
  cleaned_dirs.clear();
  dir_seen = DirSeen{};
}

std::string member_path(const char* name) {
  // An archive that keeps its rules names a directory before its first
  // member; without one the member goes to the current directory.
  if (!target_set) return name;
  return target_dir + "\\" + name;
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : std::string(path.data(), slash);
}

int clear_attributes(const char* path) { return path_make_writable(path); }

void redraw_progress() {
  show_progress(progress_held_at ? progress_held_at : archive_position, exe_length);
}

void pass_over_member(const RecordHeader* header) {
  archive_position += record_size(header);
  redraw_progress();
}

void note_failure(const std::string& path, int error) {
  note_failure_text(path, strerror(error ? error : EIO));
}

void note_failure_text(const std::string& path, const char* reason) {
  failures.push_back(Failure{path, reason});
}
