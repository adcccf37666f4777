#include "install/run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/paths.h"
#include "archive/digest.h"
#include "archive/reader.h"
#include "archive/unpack.h"
#include "archive/validate.h"
#include "install/maintenance.h"
#include "install/member.h"
#include "install/state.h"
#include "platform/file.h"
#include "platform/process.h"
#include "screen/screen.h"

// The one copy buffer, allocated by the first run and kept until the
// process ends.
static uint8_t* copy_buffer = nullptr;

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

// The keep rule: in a keep section of an update installation, directories,
// members and stamps are passed over.
static bool passed_over(uint16_t kind) {
  return updating && !replacing && (kind == REC_DIR || kind == REC_FILE || kind == REC_STAMP);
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

// Before anything is done: the copy buffer and the decoder, the update
// test, and the installer's own file opened and found whole. 0, or the
// exit status.
static int start_run(const char* self) {
  if (!copy_buffer) copy_buffer = static_cast<uint8_t*>(malloc(COPY_BUFFER_SIZE));
  if (!unpacker) unpacker = unpacker_create();
  reset_run_state();
  if (!copy_buffer || !unpacker) {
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
  return 0;
}

// The records in file order, each carried out or passed over. 0 once the
// archive is read to its end, or the exit status after an interrupt.
static int walk_archive(const char* self) {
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
      return 0;
    }
    uint16_t kind = record_kind(&header);
    if (passed_over(kind)) {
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
    } else if (kind == REC_FILE) {
      extract_member(&header, copy_buffer);
    } else if (kind == REC_EXEC) {
      run_command(&header);
    } else if (kind == REC_STAMP) {
      touch_file(&header);
    } else if (kind == REC_ZSTD) {
      pending_unpacked_length = (int64_t)marker_unpacked_length(&header);
    }
    // Any other kind: nothing at all. Whatever the record's handling read
    // of its member data (all, some after a failure or an interrupt, or
    // none), the next header is read where it begins.
    file_seek_set(exe_handle, record_end((uint64_t)at, &header));
    // A marker speaks for the one member right after it, installed or not.
    if (kind != REC_ZSTD) pending_unpacked_length = -1;
  }
}

// After the walk: what was installed on the disk, the installer deleted
// when nothing failed, and the completion screen. The exit status.
static int finish_run(const char* self) {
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

int run_installation(int argc, char** argv) {
  (void)argc;
  const char* self = argv[0];
  if (int status = start_run(self)) return status;
  if (int status = walk_archive(self)) return status;
  return finish_run(self);
}
