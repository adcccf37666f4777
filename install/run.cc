#include "install/run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/digest.h"
#include "archive/reader.h"
#include "archive/validate.h"
#include "install/maintenance.h"
#include "install/member.h"
#include "platform/file.h"
#include "platform/process.h"
#include "screen/screen.h"

bool updating = false;
bool replacing = true;
bool target_set = false;
std::string target_dir;
int exe_handle = -1;
uint64_t exe_length = 0;

// The one copy buffer, allocated by the first run and kept until the
// process ends.
static uint8_t* copy_buffer = nullptr;

struct Failure {
  std::string path;
  std::string reason;
};
static std::vector<Failure> failures;

int clear_attributes(const char* path) { return path_make_writable(path); }

std::string member_path(const char* name) {
  // An archive that keeps its rules names a directory before its first
  // member; without one the member goes to the current directory.
  if (!target_set) return name;
  return target_dir + "\\" + name;
}

std::string host_path(const std::string& archive_path) {
  std::string path = archive_path;
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

void redraw_progress() {
  long long position = file_position(exe_handle);
  show_progress(position < 0 ? 0 : (uint64_t)position, exe_length);
}

void note_failure(const std::string& path, int error) {
  note_failure_text(path, strerror(error ? error : EIO));
}

void note_failure_text(const std::string& path, const char* reason) {
  failures.push_back(Failure{path, reason});
}

static bool is_update() {
  int handle = file_open_read("CONFIG.DAT");
  if (handle < 0) return false;
  file_close(handle);
  // A directory opens for reading here too, but it is no configuration file.
  return path_kind("CONFIG.DAT") != PATH_DIR;
}

static void make_directory(const RecordHeader* header) {
  char name[NAME_BUFFER_SIZE];
  record_name(header, name);
  char status[80];
  snprintf(status, sizeof status, "Creating directory: %s", name);
  show_status(status);
  std::string path = host_path(name);
  int create_error = dir_create(path.c_str()) == 0 ? 0 : errno;
  if (path_kind(path.c_str()) != PATH_DIR) note_failure(path, create_error ? create_error : ENOTDIR);
  // The target directory follows the record whether or not it was created.
  target_dir = name;
  target_set = true;
}

static void reset_run_state() {
  updating = false;
  replacing = true;
  target_set = false;
  target_dir.clear();
  exe_handle = -1;
  exe_length = 0;
  member_handle = -1;
  remaining = 0;
  failures.clear();
}

static int stop_on_interrupt(int sig, const char* self) {
  file_close(exe_handle);
  exe_handle = -1;
  leave_screen();
  fprintf(stderr, "installer: interrupted by %s; %s is kept for another run\n", signal_name(sig),
          self);
  return 128 + sig;
}

static void report_failures(const char* self) {
  for (const Failure& f : failures) fprintf(stderr, "installer: %s: %s\n", f.path.c_str(), f.reason.c_str());
  fprintf(stderr, "installer: %zu item%s failed; %s is kept for another run\n", failures.size(),
          failures.size() == 1 ? "" : "s", self);
}

int run_installation(int argc, char** argv) {
  (void)argc;
  if (!copy_buffer) copy_buffer = static_cast<uint8_t*>(malloc(COPY_BUFFER_SIZE));
  reset_run_state();
  const char* self = argv[0];
  if (!copy_buffer) {
    fprintf(stderr, "installer: %s\n", strerror(ENOMEM));
    return EXIT_NO_INSTALLER;
  }
  updating = is_update();

  exe_handle = file_open_read(self);
  if (exe_handle < 0) {
    fprintf(stderr, "installer: %s: %s\n", self, strerror(errno));
    return EXIT_NO_INSTALLER;
  }
  // Nothing is done with a damaged package: it is the only copy.
  ArchiveInfo info;
  if (validate_archive(exe_handle, &info) != 0 || check_digest(exe_handle, &info) != 0) {
    fprintf(stderr, "installer: %s: damaged package at offset %llu: %s\n", self,
            (unsigned long long)info.fault_offset, info.fault);
    file_close(exe_handle);
    exe_handle = -1;
    return EXIT_DAMAGED;
  }
  exe_length = info.file_length;

  show_screen();
  locate_archive(exe_handle);
  RecordHeader header;
  for (;;) {
    if (int sig = interrupt_signal()) return stop_on_interrupt(sig, self);
    long long at = file_position(exe_handle);
    if (!read_record(exe_handle, &header)) {
      // A well-formed archive ends with the read of the trailer itself.
      if (at != (long long)(exe_length - TRAILER_SIZE))
        note_failure_text(self, "the package could not be read to its end");
      break;
    }
    uint16_t kind = record_kind(&header);
    bool passed_over =
        updating && !replacing && (kind == REC_DIR || kind == REC_FILE || kind == REC_STAMP);
    if (kind == REC_DIR) {
      if (passed_over)
        redraw_progress();
      else
        make_directory(&header);
    } else if (kind == REC_KEEP_ON) {
      replacing = false;
    } else if (kind == REC_KEEP_OFF) {
      replacing = true;
    } else if (kind == REC_DELETE) {
      delete_file(&header);
    } else if (kind == REC_FILE) {
      if (passed_over) {
        skip_member(exe_handle, &header);
        redraw_progress();
      } else {
        extract_member(&header, copy_buffer);
      }
    } else if (kind == REC_EXEC) {
      run_command(&header);
    } else if (kind == REC_STAMP) {
      if (!passed_over) touch_file(&header);
    }
    // Any other kind: nothing at all; the next header follows directly.
  }

  file_close(exe_handle);
  exe_handle = -1;
  // What was installed reaches the disk before the package is deleted.
  int here = file_open_read(".");
  if (here >= 0) {
    file_sync_fs(here);
    file_close(here);
  }
  int delete_error = 0;
  if (failures.empty()) {
    clear_attributes(self);
    if (path_delete(self) != 0) delete_error = errno;
  }
  show_completion((unsigned)failures.size());
  if (!failures.empty()) {
    report_failures(self);
    return EXIT_INCOMPLETE;
  }
  if (delete_error) fprintf(stderr, "installer: cannot delete %s: %s\n", self, strerror(delete_error));
  return EXIT_DONE;
}
