// Member extraction: one REC_FILE record laid down as a file.
#pragma once

#include <cstdint>
#include <string>

#include "archive/format.h"

// A name no record can give a file: longer than any archive name, so a
// temporary file never meets a package file.
constexpr const char* PARTIAL_PREFIX = ".installer-partial-file-";

void extract_member(const RecordHeader* header, uint8_t* buffer);
// Before the run first writes in the directory that holds path: removes
// the temporary files that killed runs left there, whatever process they
// belonged to. Only one run works in an installation at a time.
void remove_leftovers_beside(const std::string& path);
// Copies `remaining` bytes from the installer file to the member handle,
// through the decoder when pending_unpacked_length says it is compressed.
void copy_member(uint8_t* buffer);
long long read_chunk(uint8_t* buffer, uint16_t count);
long long write_chunk(const uint8_t* buffer, size_t count);
// Sets the last-write time of an open file from a packed date and time;
// the access time stays as it was. 0, or -1 when the value is no valid
// date and time or the system refused.
int stamp_file(int handle, uint16_t date, uint16_t time);
