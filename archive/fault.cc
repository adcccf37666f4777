/*
 * Turns failures into one filled ArchiveFault and a grade, so a caller can return the call's
 * result directly. The read faults all end in archive_fault, which formats the text.
 */
#include "archive/fault.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/file.h"

int archive_fault(ArchiveFault* f, int grade, uint64_t offset, const char* format, ...) {
  f->offset = offset;
  f->error = 0;
  va_list args;
  va_start(args, format);
  vsnprintf(f->text, sizeof f->text, format, args);
  va_end(args);
  return grade;
}

int archive_read_fault_as(ArchiveFault* f, uint64_t offset, int error, const char* prefix) {
  archive_fault(f, ARCHIVE_UNREADABLE, offset, "%s%s", prefix,
                error ? strerror(error) : "file shorter than expected");
  // Set after archive_fault, which clears error to 0.
  f->error = error;
  return ARCHIVE_UNREADABLE;
}

int archive_read_fault(ArchiveFault* f, uint64_t offset, int error) {
  return archive_read_fault_as(f, offset, error, "");
}

int archive_fault_within(ArchiveFault* f, int grade, const char* prefix) {
  // Built in a separate buffer because f->text is also an input; text too long for it is cut at
  // the end.
  char text[sizeof f->text];
  snprintf(text, sizeof text, "%s%s", prefix, f->text);
  memcpy(f->text, text, sizeof text);
  return grade;
}

int archive_read_at(int handle, uint64_t offset, void* buffer, size_t count, ArchiveFault* f,
                    const char* prefix) {
  long long n = file_read_at(handle, buffer, count, offset);
  if (n >= 0 && (size_t)n == count) return ARCHIVE_OK;
  // A short read gives error 0, hence "file shorter than expected"; only a negative result takes
  // errno.
  return archive_read_fault_as(f, offset, n < 0 ? errno : 0, prefix);
}
