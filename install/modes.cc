#include "install/modes.h"

#include "platform/file.h"

constexpr unsigned OWNER_WRITE = 0200;
constexpr unsigned EXECUTE_BITS = 0111;
constexpr unsigned SET_ID_BITS = 06000;

unsigned replacement_mode(unsigned old_mode, bool looks_executable, unsigned umask) {
  unsigned mode = (old_mode & 07777 & ~SET_ID_BITS) | OWNER_WRITE;
  if (looks_executable && (old_mode & EXECUTE_BITS) == 0) mode |= EXECUTE_BITS & ~umask;
  return mode;
}

void set_replacement_mode(int handle, const PathStat* old, bool looks_executable) {
  if (!old) {
    if (looks_executable) file_set_mode(handle, 0777 & ~process_umask());
    return;
  }
  // The owner first: a change of owner clears the set-ID bits, and the
  // mode set afterwards is the whole of it.
  if (process_is_root()) file_set_owner(handle, old->owner, old->group);
  file_set_mode(handle, replacement_mode(old->mode, looks_executable, process_umask()));
}
