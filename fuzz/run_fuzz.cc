// The whole run, in this process: the input is appended to a small
// executable image with a trailer, and the installer file that makes is run
// in a fresh installation directory inside the sandbox, on the in-memory
// screen, its commands recorded and never started.
//
// The input's first byte chooses what the directory holds before the run
// (the SETUP_ bits in support.h); the rest are the records. Afterwards:
//   - the status is 0, 1, 2 or 128 + an interrupt signal;
//   - status 2 leaves the directory exactly as it was;
//   - the installer file is deleted on status 0 and kept otherwise;
//   - no member temporary remains anywhere;
//   - nothing outside the installation directory changed;
//   - every handle the run opened is closed again.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "archive/format.h"
#include "archive/long.h"
#include "archive/validate.h"
#include "fuzz/sandbox.h"
#include "fuzz/support.h"
#include "install/run.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/test_hooks.h"
#include "platform/video.h"
#include "platform/video_memory.h"
#include "screen/screen.h"

namespace {

// No record can name a path with ":" in it (a drive: it leaves the
// installation directory), however long, so only the run itself touches it.
constexpr const char* UNNAMEABLE = "installer:under-fuzzing";
constexpr const char* PARTIAL_PREFIX = ".installer-partial-file-";

Sandbox sandbox;
Tree outside;  // the sandbox apart from the installation directory
MemoryScreen screen;
int commands = 0;

int record_command(const char* program, char* const argv[]) {
  if (!program || !argv[0] || !argv[1] || !argv[2] || argv[3])
    broken("a command is started with an argument vector of another shape");
  if (strlen(argv[2]) > LONG_TEXT_MAX) broken("command text longer than a record holds");
  commands++;
  return 0;
}

struct EmptyDirSeen {
  bool seen = false;
};

void note_empty_dir(void* context, uint64_t offset, const RecordHeader* header) {
  (void)offset;
  if (record_kind(header) == REC_DIR && header->bytes[NAME_OFFSET] == 0)
    static_cast<EmptyDirSeen*>(context)->seen = true;
}

// Accepted by validation, with a REC_DIR named "": the run would act on
// absolute paths (a known fault, see support.h).
bool names_empty_directory(const std::string& file) {
  int handle = memory_file("check", file.data(), file.size());
  ArchiveInfo info;
  ArchiveFault fault;
  EmptyDirSeen e;
  bool accepted = validate_archive(handle, &info, &fault, note_empty_dir, &e) == ARCHIVE_OK;
  file_close(handle);
  return accepted && e.seen;
}

void write(const std::string& path, const std::string& data, mode_t mode) {
  int out = file_create_new(path.c_str(), 0600);
  if (out < 0 || file_write(out, data.data(), data.size()) != (long long)data.size() ||
      file_set_mode(out, mode) != 0)
    broken("cannot write %s: %s", path.c_str(), strerror(errno));
  file_close(out);
}

// Names from the demo package, so that records meet them.
void set_up_directory(uint8_t setup) {
  const std::string& d = sandbox.scratch;
  if (setup & SETUP_UPDATE) write(d + "/CONFIG.DAT", "sysop=the user\n", 0644);
  if (setup & SETUP_USER_FILES) {
    dir_create((d + "/DATA").c_str());
    dir_create((d + "/LANG").c_str());
    write(d + "/DATA/USERS.DAT", "a user's data\n", 0644);
    write(d + "/LANG/MAIN.MNU", "", 0644);            // empty: a keep section writes it
    write(d + "/README.DOC", "an old text\n", 0444);  // read-only
    write(d + "/QUOR", "#!/bin/sh\necho old\n", 0755);
  }
}

int open_handles() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

bool is_status(int status) {
  return status == EXIT_DONE || status == EXIT_INCOMPLETE || status == EXIT_DAMAGED ||
         status == 128 + SIGINT || status == 128 + SIGTERM || status == 128 + SIGHUP;
}

void check_installer(int status, const std::string& path, const struct stat& before, bool nameable,
                     const Tree& tree_before, const Tree& tree_after, const std::string& name) {
  struct stat now;
  bool there = lstat(path.c_str(), &now) == 0;
  bool same = there && now.st_ino == before.st_ino && now.st_dev == before.st_dev;
  if (status == EXIT_DONE && same) broken("status 0, and the installer is still there");
  if (status == EXIT_DONE || nameable) return;  // records may replace or delete SETUP
  if (!same) broken("status %d, and the installer is gone", status);
  auto b = tree_before.find(name), a = tree_after.find(name);
  if (b == tree_before.end() || a == tree_after.end() || b->second != a->second)
    broken("status %d, and the installer file was changed", status);
}

void check_no_temporaries(const Tree& tree, const char* where) {
  for (const auto& [path, description] : tree) {
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.compare(0, strlen(PARTIAL_PREFIX), PARTIAL_PREFIX) == 0)
      broken("a temporary remains %s: %s", where, path.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  sandbox_create(&sandbox, argc, argv);
  outside = tree_snapshot(sandbox.root, "box/install");
  // Every run of the process records its commands instead of starting them.
  static ScopedTestHooks hooks({.spawn = record_command});
  // The interpreter is looked up in the sandbox, as a package finds it.
  unsetenv("COMSPEC");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return -1;
  uint8_t setup = data[0];
  const std::string& image = small_elf_image();
  std::string file = image;
  file.append(reinterpret_cast<const char*>(data + 1), size - 1);
  uint8_t trailer[TRAILER_SIZE];
  put_u32(trailer, (uint32_t)image.size());
  file.append(reinterpret_cast<const char*>(trailer), TRAILER_SIZE);
  if (known_fault("empty-dir-name") && names_empty_directory(file)) return -1;

  // Zones given by rule, not by zone file: the same dates on every machine,
  // and nothing to read inside the sandbox.
  setenv("TZ", setup & SETUP_SUMMER_TIME ? "CET-1CEST,M3.5.0,M10.5.0/3" : "UTC0", 1);
  tzset();
  tree_empty(sandbox.scratch);
  set_up_directory(setup);
  bool nameable = setup & SETUP_NAMEABLE;
  std::string name = nameable ? "SETUP" : UNNAMEABLE;
  std::string installer = sandbox.scratch + "/" + name;
  write(installer, file, 0755);
  struct stat installer_before;
  lstat(installer.c_str(), &installer_before);
  Tree before = tree_snapshot(sandbox.scratch);
  int handles = open_handles();

  memory_screen_init(&screen, 80, 25);
  screen.line_mode = setup & SETUP_LINE_MODE;
  video_use_memory(&screen);
  init_console();
  commands = 0;
  std::string self = sandbox.inside + "/" + name;
  // Nobody is there to read a licence: it is accepted, as --accept does,
  // so that a package with one is run through like any other.
  RunOptions options;
  options.accept = true;
  sandbox_enter(&sandbox);
  int status = run_installation(self.c_str(), &options);
  sandbox_leave(&sandbox);

  if (!is_status(status)) broken("status %d", status);
  Tree after = tree_snapshot(sandbox.scratch);
  if (status == EXIT_DAMAGED) {
    std::string d = tree_difference(before, after);
    if (!d.empty()) broken("status 2, and the directory changed: %s", d.c_str());
    if (commands) broken("status 2, and a command was started");
  }
  check_installer(status, installer, installer_before, nameable, before, after, name);
  check_no_temporaries(after, "in the directory");
  Tree outside_now = tree_snapshot(sandbox.root, "box/install");
  check_no_temporaries(outside_now, "outside the directory");
  std::string d = tree_difference(outside, outside_now);
  if (!d.empty()) broken("outside the installation directory, %s", d.c_str());
  if (open_handles() != handles) broken("the run leaves %d handles open", open_handles() - handles);
  return 0;
}
