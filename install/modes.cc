#include "install/modes.h"

#include <cerrno>

#include "archive/meta.h"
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

constexpr unsigned PERMISSION_BITS = 0777;

unsigned package_mode(unsigned mode, bool root, unsigned umask, bool owned_by_other) {
  if (!root) mode &= PERMISSION_BITS & ~umask;
  if (owned_by_other) mode &= PERMISSION_BITS;
  return mode;
}

// The first errno kept: a call's result on top of those before it.
static void keep_first_error(int rc, int* error) {
  if (rc != 0 && *error == 0) *error = errno ? errno : EIO;
}

int set_package_meta(int handle, const FileMeta* meta, const PathStat* old) {
  int error = 0;
  if (meta->given & META_MODE) {
    bool root = process_is_root();
    // The owner first, as for a mode taken from the old file: a change of
    // owner clears the set-ID bits.
    if (root && old) keep_first_error(file_set_owner(handle, old->owner, old->group), &error);
    PathStat now;
    bool other = file_stat(handle, &now) != 0 || now.owner != process_user();
    keep_first_error(file_set_mode(handle, package_mode(meta->mode, root, process_umask(), other)),
                     &error);
  }
  if (meta->given & META_DATE)
    keep_first_error(file_set_mtime(handle, (time_t)meta->seconds, meta->nanoseconds), &error);
  return error;
}
