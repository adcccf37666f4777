// Member extraction: one REC_FILE record laid down as a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/format.h"

// A name no record can give a file: longer than any archive name, so a
// temporary file never meets a package file. The process number and the
// member's name follow it, so that the temporaries of files held at once
// (install/durable.h) do not meet either.
constexpr const char* PARTIAL_PREFIX = ".installer-partial-file-";

// A member's data are copied in steps of up to this many bytes, the bar
// redrawn after each.
constexpr size_t MEMBER_STEP = 1u << 20;
// The window the walk reads the installer file through: headers and the
// data of members that fit in it come many to a read.
constexpr size_t READ_AHEAD_SIZE = 64u << 10;

// The member whose header the walk just read; its data stand at
// archive_position.
void extract_member(const RecordHeader* header);
// The member without data whose header the walk just read, behind a copy
// marker that names the member at member_at: written like that member,
// from its data in the archive, with this header's name, date and time.
// The bar stays at the walk's position meanwhile.
void extract_copy(const RecordHeader* header, uint64_t member_at);
// Before the run first writes in the directory that holds path: removes
// the temporary files that killed runs left there, whatever process they
// belonged to. Only one run works in an installation at a time.
void remove_leftovers_beside(const std::string& path);
// Sets the last-write time of an open file from a packed date and time;
// the access time stays as it was. 0, or -1 when the value is no valid
// date and time or the system refused.
int stamp_file(int handle, uint16_t date, uint16_t time);
