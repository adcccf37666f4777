// One error convention for the archive layer.
//
// Each operation that can fail returns a grade and, where it fails, fills
// one ArchiveFault: where in the file, the system's errno when the file
// could not be read, and the reason in words. Callers tell the grades
// apart by value; they never look at errno afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int ARCHIVE_OK = 0;
constexpr int ARCHIVE_END = 1;  // an entry reader: the records are read to the trailer
// The bytes break the format, or a member's data do not unpack: the
// package is damaged.
constexpr int ARCHIVE_DAMAGED = -1;
// The file could not be read (fault.error says why; 0 when it ended before
// the bytes asked for), or memory is short (ENOMEM).
constexpr int ARCHIVE_UNREADABLE = -2;
// An entry reader: the entry is whole, but the data it is installed from
// cannot be read. That entry fails; the walk goes on behind it.
constexpr int ARCHIVE_ENTRY_FAILED = -3;

struct ArchiveFault {
  uint64_t offset;  // the byte of the file the fault was found at
  int error;        // errno of a failed read or allocation; 0 for a fault in the bytes
  char text[160];   // the reason, e.g. "copy marker: reserved field is not zero"
};

// Fills f and returns grade.
int archive_fault(ArchiveFault* f, int grade, uint64_t offset, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// A read at offset that failed with error (0: the file ended first), or
// an allocation (ENOMEM): "file shorter than expected" or strerror(error).
// ARCHIVE_UNREADABLE.
int archive_read_fault(ArchiveFault* f, uint64_t offset, int error);
// The same with the reason behind a prefix ("cannot read: ...").
int archive_read_fault_as(ArchiveFault* f, uint64_t offset, int error, const char* prefix);
// A fault found inside a part of the file that is reported as a whole:
// the text put behind prefix, the grade and the error kept.
int archive_fault_within(ArchiveFault* f, int grade, const char* prefix);
// All of count bytes at offset into buffer, the handle's position
// untouched. ARCHIVE_OK, or archive_read_fault_as with prefix.
int archive_read_at(int handle, uint64_t offset, void* buffer, size_t count, ArchiveFault* f,
                    const char* prefix = "");
