// Reading the archive from the installer's own file: record by record at
// the handle's position, or through a window read ahead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/fault.h"
#include "archive/format.h"

// The reference reader of the plain format: a handle's position walks the
// records, as every installer since the first has read them. It knows no
// marker: each record is one header and, for REC_FILE, its data, and any
// kind it does not act on is passed over. What this project itself acts on
// is read through entries (archive/entry.h), which fold the markers in.
//
// Moves the position to the first record through the trailer. Nothing is
// checked here: the archive has been validated before the walk.
void locate_archive(int handle);
// One read of a header; true when all 26 bytes came. Afterwards the
// position stands at the member data (REC_FILE) or at the next header.
bool read_record(int handle, RecordHeader* header);
// Passes over the member data of a REC_FILE header with one relative seek.
void skip_member(int handle, const RecordHeader* header);

// A window of a file read ahead of the reader: headers, and the data of
// small members, come many to a read instead of one read each. The
// handle's position is never used or moved.
struct ReadAhead {
  int handle;
  uint8_t* bytes;  // capacity bytes, the caller's
  size_t capacity;
  uint64_t start;  // the file offset of bytes[0]
  size_t length;   // bytes of the file the window holds
};
void read_ahead_begin(ReadAhead* r, int handle, uint8_t* buffer, size_t capacity);
// The count bytes (count <= capacity) of the file at offset, from the
// window, which is read anew from offset when it does not hold them all.
// A window that cannot be read whole is read again with just the count
// bytes asked for, so that a fault in bytes behind them never fails these.
// nullptr when they cannot be read, with fault filled (ARCHIVE_UNREADABLE).
const uint8_t* read_ahead(ReadAhead* r, uint64_t offset, size_t count, ArchiveFault* fault);
