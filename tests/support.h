// Helpers the tests share: scratch directories, installer fixtures built
// with the archive writer, and running programs as real processes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/format.h"

// A fresh directory under TMPDIR, removed with everything in it.
struct Scratch {
  std::string dir;
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string path(const std::string& name) const { return dir + "/" + name; }
};

// Records in file order, encoded by the archive's own header encoder.
struct Records {
  std::string bytes;
};
void put(Records* r, uint16_t kind, const char* name = "", uint16_t time = 0, uint16_t date = 0,
         const std::string& data = "");
void put_header(Records* r, const RecordHeader& header, const std::string& data = "");

// The bare installer built beside the tests.
const char* stub_path();
// Writes image + records + trailer through the archive writer; mode 0755.
void write_installer(const std::string& path, const Records& records,
                     const char* image = stub_path());

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool exists(const std::string& path);
int64_t mtime_of(const std::string& path);
unsigned mode_of(const std::string& path);
// A pseudo-random but repeatable byte string.
std::string pattern(size_t size, unsigned seed = 1);

struct RunResult {
  int status;  // exit status, or 128 + signal
  std::string out, err;
};
// Runs argv in cwd with stdin from /dev/null and no controlling terminal
// (setsid), env entries "NAME=value" added ("NAME" alone removes one), a
// file size limit in bytes when file_size_limit >= 0, and umask 022.
RunResult run_process(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::vector<std::string>& env = {}, long file_size_limit = -1);
