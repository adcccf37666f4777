/*
 * Opens, stops and reads through an Archive. Each read asks archive_stopped first, so once
 * archive_stop has recorded a grade no read reaches the file, and the fault in the handle is again
 * the one that stopped it.
 */
#include "archive/archive.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"

int archive_open(Archive* a, int handle) {
  memset(a, 0, sizeof *a);
  a->handle = handle;
  uint8_t* buffer = static_cast<uint8_t*>(malloc(ARCHIVE_WINDOW_SIZE));
  read_ahead_begin(&a->window, handle, buffer, buffer ? ARCHIVE_WINDOW_SIZE : 0);
  if (buffer) return ARCHIVE_OK;
  archive_read_fault(&a->fault, 0, ENOMEM);
  return archive_stop(a, ARCHIVE_UNREADABLE);
}

void archive_set_file(Archive* a, int handle) {
  a->handle = handle;
  a->window.handle = handle;
  // Bytes buffered from the former handle must not be served for the new one.
  a->window.length = 0;
}

void archive_close(Archive* a) {
  free(a->window.bytes);
  a->window.bytes = nullptr;
  a->window.capacity = 0;
  a->window.length = 0;
}

int archive_stop(Archive* a, int grade) {
  // The first stop wins: a later one changes neither the grade nor the recorded fault.
  if (a->stopped) return a->stopped;
  a->stopped = grade;
  a->stopped_by = a->fault;
  return grade;
}

int archive_stopped(Archive* a) {
  if (a->stopped) a->fault = a->stopped_by;
  return a->stopped;
}

const uint8_t* archive_view(Archive* a, uint64_t offset, size_t count) {
  if (archive_stopped(a)) return nullptr;
  return read_ahead(&a->window, offset, count, &a->fault);
}

int archive_read(Archive* a, uint64_t offset, void* buffer, size_t count, const char* prefix) {
  if (archive_stopped(a)) return a->stopped;
  return archive_read_at(a->handle, offset, buffer, count, &a->fault, prefix);
}

const uint8_t* archive_read_piece(Archive* a, uint64_t offset, size_t count) {
  if (archive_stopped(a)) return nullptr;
  ReadAhead* w = &a->window;
  w->start = offset;
  // Emptied before the read overwrites the buffer, so a failed read leaves no range that claims
  // half-replaced bytes.
  w->length = 0;
  if (archive_read_at(a->handle, offset, w->bytes, count, &a->fault) != ARCHIVE_OK) return nullptr;
  w->length = count;
  return w->bytes;
}
