// What the fuzz targets share: inputs as files, a small executable image,
// the faults that are known and not fixed yet, and stopping on a broken rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The first byte of a run target input: what the installation directory
// holds before the run, and how the run sees it.
constexpr uint8_t SETUP_UPDATE = 1;        // CONFIG.DAT is there: an update installation
constexpr uint8_t SETUP_USER_FILES = 2;    // files of an earlier installation are there
constexpr uint8_t SETUP_LINE_MODE = 4;     // no full screen: plain lines
constexpr uint8_t SETUP_NAMEABLE = 8;      // the installer is called SETUP, a name records can give
constexpr uint8_t SETUP_SUMMER_TIME = 16;  // local time with summer time, gaps and folds, not UTC

// An ELF header and one segment that covers it: the smallest image that the
// installer accepts in front of an archive. Nothing ever runs it.
const std::string& small_elf_image();

// A file in memory holding size bytes of data, positioned at its start.
// Stops the target when the system refuses one.
int memory_file(const char* name, const void* data, size_t size);

// Faults that are filed and not fixed yet are named in FUZZ_KNOWN_FAULTS
// (blank-separated; scripts/fuzz sets it). While one is named there, the
// targets pass over the inputs that show it, so that fuzzing goes on
// finding new ones. The names:
//   elf-table-size    ELF tables allocated from header counts before the
//                     counts are bounded by the file's length (e_shnum 0
//                     allocates up to 2 GiB);
//   empty-dir-name    a REC_DIR with an empty name makes the member paths
//                     absolute: "\NAME", that is "/NAME";
//   raw-name-in-fault validation's fault texts hold a name's control bytes
//                     as they are, escape sequences included.
bool known_fault(const char* name);

// A rule the code under test broke: one line in the fuzzer's log, then abort, so
// that libFuzzer keeps the input as a crash.
[[noreturn]] void broken(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Control bytes that would reach a terminal: below 0x20, and 0x7f. A tab
// moves the cursor only as blanks would, and manifests hold them.
bool has_control_bytes(const std::string& text);
