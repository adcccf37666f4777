// Reading the archive from the installer's own file. The handle's file
// position is the reader's only state.
#pragma once

#include "archive/format.h"

// Moves the position to the first record through the trailer. Nothing is
// checked here: the archive has been validated before the walk.
void locate_archive(int handle);
// One read of a header; true when all 26 bytes came. Afterwards the
// position stands at the member data (REC_FILE) or at the next header.
bool read_record(int handle, RecordHeader* header);
// Passes over the member data of a REC_FILE header with one relative seek.
void skip_member(int handle, const RecordHeader* header);
