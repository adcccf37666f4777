// Looking into an installer file: its records one a line, and the check
// that the installer makes before it installs anything. The packer's list
// and verify commands and the installer's own --list and --verify show
// the same.
#pragma once

#include <cstdint>
#include <string>

#include "archive/format.h"

// One line for a record, without its line end:
//   OFFSET  KIND  SIZE  DATE TIME  NAME
// SIZE only for REC_FILE, DATE TIME only for REC_FILE and REC_STAMP; an
// unknown kind is shown as "kind N".
std::string record_line(uint64_t offset, const RecordHeader* header);

// What looking into a file came to.
constexpr int INSPECT_OK = 0;
constexpr int INSPECT_CANNOT_OPEN = 1;
constexpr int INSPECT_DAMAGED = 2;

// inspect_list prints each record's line on standard output, up to the
// first fault; inspect_verify prints one line that sums the records up.
// A file that cannot be opened, or the first fault of a damaged one, is
// reported as one line on standard error that begins with "program: ".
int inspect_list(const char* path, const char* program);
int inspect_verify(const char* path, const char* program);
