// The archive handle: one installer file as every reader of its archive
// sees it.
//
// The walkers (the entry reader, validation, the listing), the decoder,
// the copies, the digest, the signature and the product's texts all take
// one Archive instead of the file, its length, the archive's start, a
// window and a fault of their own. The handle owns the one window that
// reads ahead of them, and it keeps the last fault met.
//
// Faults are graded as the operations grade them (archive/fault.h). A
// fault of the walk itself (a record that cannot be read or breaks the
// format, a digest or signature that does not match) stops the handle:
// from then on every read through it fails with that same fault, so that
// no walker can step past a record it could not read. A fault of one
// entry's data (a member that cannot be read or does not unpack) is that
// entry's alone: it is kept in the fault, and the walk goes on behind it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/fault.h"
#include "archive/reader.h"

// Headers, and the data of small members, are read through a window of
// this size, many to a read.
constexpr size_t ARCHIVE_WINDOW_SIZE = 64u << 10;

struct Archive {
  int handle;               // read at offsets only: its position is never used or moved
  uint64_t file_length;     // known once the archive is validated
  uint64_t start;           // the first record: the trailer's value, once validated
  ReadAhead window;         // its buffer is the handle's own
  ArchiveFault fault;       // the last fault met
  int stopped;              // 0; or the grade that every read now fails with
  ArchiveFault stopped_by;  // the fault that stopped it, which every read then gives
};

// A handle on the open file handle (still the caller's to close), its
// window allocated. ARCHIVE_OK; ARCHIVE_UNREADABLE with ENOMEM, the
// handle stopped, when memory is short.
int archive_open(Archive* a, int handle);
// The file of a handle opened on -1 (its window allocated before the
// file is opened): given once it is.
void archive_set_file(Archive* a, int handle);
// The window freed; the file is not closed.
void archive_close(Archive* a);
// Stops the handle with the fault it holds, and returns grade: every read
// from now on fails with that fault.
int archive_stop(Archive* a, int grade);
// 0 while the handle reads; else the grade it stopped with, its fault
// set to the one that stopped it.
int archive_stopped(Archive* a);

// The count bytes (at most ARCHIVE_WINDOW_SIZE) at offset through the
// window, valid until the next read through the handle. nullptr, with
// the fault (ARCHIVE_UNREADABLE, or the stopped handle's), when they
// cannot be read; the fault of such a read does not stop the handle.
const uint8_t* archive_view(Archive* a, uint64_t offset, size_t count);
// All of count bytes at offset into buffer. ARCHIVE_OK, or the grade
// with the fault (its text behind prefix); the handle is not stopped.
int archive_read(Archive* a, uint64_t offset, void* buffer, size_t count, const char* prefix = "");
// Exactly count bytes (at most ARCHIVE_WINDOW_SIZE) at offset read into
// the window's buffer, which then holds just them: for data that are read
// once, in pieces, without a buffer of their own. As archive_view.
const uint8_t* archive_read_piece(Archive* a, uint64_t offset, size_t count);
