// Helpers the tests of every folder share: scratch directories and files,
// installer fixtures built with the archive writer, running programs as
// real processes, and the texts and dates the installer is expected to
// produce. The tmux harness is in tests/tmux.h, the in-memory console
// fixture in tests/memory_console.h.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "archive/format.h"
#include "archive/validate.h"

// A fresh directory under TMPDIR, removed with everything in it.
struct Scratch {
  std::string dir;
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string path(const std::string& name) const { return dir + "/" + name; }
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool exists(const std::string& path);
int64_t mtime_of(const std::string& path);
unsigned mode_of(const std::string& path);
// The names in dir, "." and ".." left out.
std::set<std::string> names_in(const std::string& dir);
// The names in dir of the installer's temporary member files, one a line:
// "" when a run left none behind.
std::string partial_files_in(const std::string& dir);
// A pseudo-random but repeatable byte string.
std::string pattern(size_t size, unsigned seed = 1);
// Text that compresses well, and differs from line to line: numbered
// lines from seed on.
std::string lines_of_text(size_t size, unsigned seed = 0);
// Whether a platform call failed the platform layer's way: -1, with errno
// (read right after the call) the given error.
::testing::AssertionResult fails_with(long long result, int error);

// Records in file order, encoded by the archive's own header encoder.
struct Records {
  std::string bytes;
};
void put(Records* r, uint16_t kind, const char* name = "", uint16_t time = 0, uint16_t date = 0,
         const std::string& data = "");
void put_header(Records* r, const RecordHeader& header, const std::string& data = "");
// One zstd frame of data as the packer writes it: content size, checksum,
// a window of at most 1 MiB.
std::string zstd_frame(const std::string& data, int level = 3);
// A compressed member: its marker, announcing data.size() bytes, and the
// member record with the frame.
void put_compressed(Records* r, const char* name, uint16_t time, uint16_t date,
                    const std::string& data);
// A group's pieces made as the packer makes them: one frame without
// checksum or content size, window 1 MiB, flushed after each member.
std::vector<std::string> stream_pieces(const std::vector<std::string>& members);
// Records of a piece (its marker and member record) at the next offset,
// of group_at (0: it begins one), its marker saying window_log (the
// pieces of stream_pieces take 20 or more); its offset.
uint64_t put_piece(Records* r, const char* name, const std::string& member,
                   const std::string& piece, uint64_t group_at, uint16_t time = 0,
                   uint16_t date = 0, int window_log = 20);
// A copy: its marker, naming the member whose first record stands at
// member_at in the file, and the member record without data.
void put_copy(Records* r, uint64_t member_at, const char* name, uint16_t time, uint16_t date);
// A long text's pieces (archive/long.h), in front of the record they name.
void put_long(Records* r, const std::string& text);
// One of the product's texts (archive/identity.h), its long text in front
// of it when it does not fit the field.
void put_word(Records* r, uint8_t word, const std::string& text);
// The package's default target (archive/target.h): its run of pieces.
void put_target(Records* r, const std::string& path);
// Where the next record put will stand in the file write_installer makes
// of r with the stub's image.
uint64_t next_offset(const Records& r);

// The bare installer built beside the tests.
const char* stub_path();
// Writes image + records + trailer through the archive writer; mode 0755.
void write_installer(const std::string& path, const Records& records,
                     const char* image = stub_path());

struct RunResult {
  int status;  // exit status, or 128 + signal; -1 when it hung past its deadline
  std::string out, err;
};

// How a child process starts, beyond the common ground: in cwd with stdin
// from /dev/null, stdout and stderr to files, no controlling terminal
// (setsid), no other open files, default signal handling, umask 022 and no
// core files.
struct ChildSetup {
  std::vector<std::string> env;  // "NAME=value" added, "NAME" alone removed
  bool close_stdin = false;
  bool close_stderr = false;
  bool stderr_to_closed_pipe = false;  // a pipe whose read end is closed
  long memory_limit = -1;              // RLIMIT_AS in bytes
  long file_size_limit = -1;           // RLIMIT_FSIZE in bytes
  int uid = -1;                        // run as this user (and its group id alike) when >= 0
};

// A started child, for a test that signals it or watches it while it runs.
struct Child {
  pid_t pid = -1;
  Scratch io;
};
void start_child(Child* c, const std::vector<std::string>& argv, const std::string& cwd,
                 const ChildSetup& setup = {});
// Waits for the child to end. One still running after deadline_seconds is
// killed and gets the status -1: it hung. A deadline of 0 waits for ever.
RunResult finish_child(Child* c, int deadline_seconds = 30);
RunResult run_child(const std::vector<std::string>& argv, const std::string& cwd,
                    const ChildSetup& setup = {}, int deadline_seconds = 30);

// Polls every poll_microseconds until done() holds; false when it did not
// within deadline_seconds.
bool wait_until(const std::function<bool()>& done, int deadline_seconds = 30,
                int poll_microseconds = 200);

// Runs argv as a child with env and file_size_limit as in ChildSetup, and
// waits for it without a deadline.
RunResult run_process(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::vector<std::string>& env = {}, long file_size_limit = -1);

// Runs the packer (program, a test's MKINSTALLER) with args in cwd as
// run_process does, with env.
RunResult run_packer(const char* program, const std::vector<std::string>& args,
                     const std::string& cwd, const std::vector<std::string>& env);
// "build -o OUT --stub STUB OPTIONS manifest" in s.dir through run_packer,
// expected to succeed: the installer file's bytes.
std::string build_in(const char* program, const Scratch& s, const char* out,
                     const std::vector<std::string>& options, const std::vector<std::string>& env);

// The environment the installer runs in under test, in run_process's form:
// local time is EST5 (a zone that needs no zone files) so that
// packed_moment() holds, and without "COMSPEC" commands go to /bin/sh.
extern const std::vector<std::string> INSTALLER_ENV;
// Runs the installer file in cwd as run_process does, in INSTALLER_ENV
// with env added.
RunResult run_installer(const std::string& installer, const std::string& cwd,
                        const std::vector<std::string>& env = {}, long file_size_limit = -1);
// The arguments of env(1) that make the same changes, for a shell command.
std::string env_arguments(const std::vector<std::string>& env);
// The word in single quotes, for a shell command.
std::string sh_quoted(const std::string& word);

// 27 January 1994, 02:35:00, packed: the date the test packages' members
// carry.
constexpr uint16_t PACKED_TIME = 0x1460;
constexpr uint16_t PACKED_DATE = 0x1C3B;
// That moment as a file time under INSTALLER_ENV: 07:35:00 UTC.
int64_t packed_moment();

// The message of a run without failures: in code page 437 as the screen
// writes it, and as a terminal shows it in UTF-8 and in ASCII stand-ins.
inline const std::string COMPLETION_CP437 = "Installation complete. Type QUOR <\xC4\xD9 to start.";
inline const std::string COMPLETION_UTF8 =
    "Installation complete. Type QUOR <\u2500\u2518 to start.";
inline const std::string COMPLETION_ASCII = "Installation complete. Type QUOR <-+ to start.";

// The records validation accepts in an installer file, in file order; a
// file it refuses fails the test (with info, when given, holding why).
struct FoundRecord {
  uint64_t offset;
  RecordHeader header;
  uint16_t kind() const { return record_kind(&header); }
  std::string name() const;
};
std::vector<FoundRecord> records_of(const std::string& path, ArchiveInfo* info = nullptr);
// The walk of a reader of the plain format (archive/reader.h) over the
// installer at path: every header it read, in order, and the offset where
// it stopped (the trailer's, in a whole file).
struct PlainWalk {
  std::vector<RecordHeader> headers;
  long long stopped_at;
};
PlainWalk plain_walk(const std::string& path);
// Writes bytes as an installer "setup" in dir, mode 0755, and runs it there
// in UTC with no COMSPEC, with args.
RunResult install_bytes(const Scratch& dir, const std::string& bytes,
                        const std::vector<std::string>& args = {});
