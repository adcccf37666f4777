// Looking into an installer file: its records one per line, and the check
// that the installer itself makes before it installs anything.
#pragma once

#include <cstdint>
#include <string>

#include "archive/format.h"

// One line for a record, without its line end:
//   OFFSET  KIND  SIZE  DATE TIME  NAME
// SIZE only for REC_FILE, DATE TIME only for REC_FILE and REC_STAMP; an
// unknown kind is shown as "kind N". A compressed-member marker shows
// "unpacked LENGTH" as its name; given the marker in front of it, a
// member's line ends with "  unpacked LENGTH, P%" (its size as a
// percentage of that; no percentage for an empty member).
std::string record_line(uint64_t offset, const RecordHeader* header,
                        const RecordHeader* marker = nullptr);

// Each returns the exit status; a damaged file is reported on standard
// error with the offset of its first fault.
int list_installer(const char* path);
int verify_installer(const char* path);
