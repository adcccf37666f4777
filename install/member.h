// Member extraction: one REC_FILE record laid down as a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/entry.h"
#include "archive/format.h"
#include "archive/paths.h"

struct Run;

// A name no record can give a file: longer than any archive name, so a
// temporary file never meets a package file. The process number and the
// member's name follow it, so that the temporaries of files held at once
// (install/durable.h) do not meet either.
constexpr const char* PARTIAL_PREFIX = PARTIAL_FILE_PREFIX;
// The temporary's name for a file, a symbolic link or a further name to
// be renamed to name: the prefix, the process number and name, cut where
// name is long (so that the whole stays within the 255 bytes a file
// system allows in a name) and ended then by a hash of the whole.
std::string temporary_name(const Run* run, const std::string& name);

// A member's data are copied in steps of one bar cell's share of the
// package, the bar redrawn after each, so that the bar moves cell by cell:
// no step larger than MEMBER_STEP, and none smaller than MEMBER_STEP_MIN
// (the bar then moves less than a cell a step).
constexpr size_t MEMBER_STEP = 1u << 20;
// The smallest step is no figure derived here: it is the chunk of the
// first installers of this format, whose one copy buffer held 12,574 bytes
// and whose bar was redrawn after each chunk. A package shorter than
// PROGRESS_CELLS such chunks has its bar move in the steps it always had,
// and no package is redrawn more often than those installers redrew it.
constexpr size_t MEMBER_STEP_MIN = 12574;
// The step for a package of package_length bytes (from its first record
// to the trailer).
size_t member_step(uint64_t package_length);
// The member entry the walk just read, laid down as a file from its data
// (a copy's from the data of the member it copies, with its own name, date
// and time, the bar held at the walk's position meanwhile).
void extract_member(Run* run, const Entry* e);
// A member entry the walk passes over: nothing is written, but a piece of
// a stream is unpacked into nothing, so that the pieces after it can be;
// the bar moves through its data.
void pass_over_member(Run* run, const Entry* e);
struct OpenDir;
// Before the run first writes in the directory dir: removes the temporary
// files that killed runs left there, whatever process they belonged to.
// Only one run works in an installation at a time.
void remove_leftovers_in(Run* run, const OpenDir& dir);
// Sets the last-write time of an open file from a packed date and time
// (packed_date_seconds); the access time stays as it was. 0, or -1 when
// the value is no valid date and time or the system refused.
int stamp_file(int handle, uint16_t date, uint16_t time);
