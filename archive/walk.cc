/*
 * Tracks the target directory and the keep section while a walker steps through an archive, and
 * derives from them where each entry lands. Entries must be passed to walk_enter in archive order,
 * because a directory record or keep marker changes the answers for those behind it. Paths are put
 * together with the archive's backslashes and converted by host_path as the last step. The
 * executable and date checks use no position at all.
 */
#include "archive/walk.h"

#include <cstring>

#include "archive/format.h"
#include "archive/paths.h"
#include "platform/file.h"

// Links are passed over too. Keep markers are not in the list, which is what lets REC_KEEP_OFF be
// carried out and close a section.
bool walk_passes_over(const WalkPosition* w, uint16_t kind) {
  return w->updating && !w->replacing &&
         (kind == REC_DIR || kind == REC_FILE || kind == REC_STAMP || kind == REC_LINK);
}

bool walk_enter(WalkPosition* w, uint16_t kind, const char* name) {
  if (walk_passes_over(w, kind)) return false;
  if (kind == REC_KEEP_ON) w->replacing = false;
  if (kind == REC_KEEP_OFF) w->replacing = true;
  if (kind == REC_DIR) {
    // "" before the "\" of a member path would make it absolute.
    w->target = name[0] ? name : ".";
    w->target_set = true;
  }
  return true;
}

// The path in the archive's form; the target directory is joined in only
// where it says more than the installation directory, when tidy.
static std::string archive_form(const WalkPosition* w, uint16_t kind, const char* name, bool tidy) {
  if (kind == REC_DIR) return name[0] ? name : ".";
  if (kind == REC_DELETE || kind == REC_DELTREE) return name;
  if (!w->target_set) return name;
  // With target "." and name "M.DAT" the plain join gives ".\M.DAT", the tidy one "M.DAT".
  return tidy ? archive_joined(w->target, name) : w->target + "\\" + name;
}

std::string walk_path(const WalkPosition* w, uint16_t kind, const char* name) {
  return host_path(archive_form(w, kind, name, false));
}

std::string walk_listed_path(const WalkPosition* w, uint16_t kind, const char* name) {
  return host_path(archive_form(w, kind, name, true));
}

bool looks_executable(const uint8_t* data, size_t count) {
  // The count is tested first so that a short buffer is not read past its end. The literal is
  // split because "E" is a hex digit and would otherwise be absorbed into the \x7f escape.
  return (count >= 4 && memcmp(data,
                               "\x7f"
                               "ELF",
                               4) == 0) ||
         (count >= 2 && data[0] == '#' && data[1] == '!');
}

bool packed_date_seconds(uint16_t date, uint16_t time, time_t* seconds) {
  LocalTime t;
  unpack_stamp(date, time, &t);
  return stamp_valid(&t) && local_time_to_seconds(&t, seconds) == 0;
}
