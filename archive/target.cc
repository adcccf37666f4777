/*
 * Writes a package's default target as a run of pieces, and checks and reads it back. A TargetWalk
 * starts in TARGET_FRONT and takes the records in file order through target_walk_record, then
 * target_walk_end; the gathered path goes to target_path_fault once its last piece is in. Reading
 * checks nothing again: it only joins the pieces of an archive that was validated.
 */
#include "archive/target.h"

#include <cstring>

#include "archive/entry.h"
#include "archive/front.h"
#include "archive/long.h"
#include "archive/validate.h"

size_t target_piece_count(size_t length) { return long_piece_count(length); }

void target_piece_encode(RecordHeader* h, const std::string& path, size_t piece) {
  long_piece_encode(h, path, piece);
  // Set after long_piece_encode, so that REC_TARGET stands whatever kind that call wrote.
  put_u16(h->bytes + KIND_OFFSET, REC_TARGET);
}

const char* target_path_fault(const char* path) {
  if (path[0] != '/') return "default target is not an absolute path";
  if (strlen(path) > LONG_TEXT_MAX) return "default target of over 1024 bytes";
  for (const char* c = path; *c; c++) {
    // Without the cast, bytes from 0x80 up (UTF-8) would be negative where char is signed, and
    // count as control characters.
    if ((unsigned char)*c < 0x20 || *c == 0x7f) return "default target holds a control character";
    if (*c == '\\') return "default target holds \"\\\"";
  }
  int components = 0;
  // "/opt/x" gives "opt" and "x", two components. In "/opt/x/" p ends on the NUL, so n is 0; "/"
  // alone fails the same way and never reaches the count below.
  for (const char* p = path + 1;;) {
    components++;
    const char* end = strchr(p, '/');
    size_t n = end ? (size_t)(end - p) : strlen(p);
    if (n == 0) return "default target has an empty component (\"//\", or a \"/\" at its end)";
    if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
      return "default target has a \".\" or \"..\" component";
    if (n > LONG_COMPONENT_MAX) return "default target has a component of over 255 bytes";
    if (!end) break;
    p = end + 1;
  }
  if (components < 2)
    return "default target is the root or a directory at its top; a package names a directory "
           "of its own below one";
  return nullptr;
}

const char* target_walk_record(TargetWalk* t, uint64_t pos, const RecordHeader* h, uint64_t* at) {
  uint16_t kind = record_kind(h);
  *at = pos;
  if (kind != REC_TARGET) {
    *at = t->at;
    if (t->state == TARGET_READING) return "default target cut off by another record";
    // The words' long texts stand in front of them, among the words, and the
    // record's words stand behind the product's.
    if (!stands_in_front_of(kind, FRONT_TARGET)) t->state = TARGET_PAST;
    return nullptr;
  }
  if (t->state == TARGET_PAST)
    return "default target behind the package's first records, or a second one";
  if (t->state == TARGET_FRONT) *t = TargetWalk{TARGET_READING, pos, 0, ""};
  if (const char* reason = long_piece_fault(h, t->expected)) return reason;
  size_t remaining = long_piece_remaining(h);
  size_t n = remaining < LONG_PIECE_LENGTH ? remaining : LONG_PIECE_LENGTH;
  t->path.append((const char*)h->bytes + NAME_OFFSET, n);
  // A path of 26 bytes: the first piece has remaining 26, gives 21 and leaves 5 expected; the
  // second gives 5 and leaves 0, which ends the run.
  t->expected = remaining - n;
  if (t->expected != 0) return nullptr;
  t->state = TARGET_PAST;
  *at = t->at;
  return target_path_fault(t->path.c_str());
}

const char* target_walk_end(const TargetWalk* t, uint64_t* at) {
  *at = t->at;
  return t->state == TARGET_READING ? "default target cut off by the archive trailer" : nullptr;
}

// Validation found the run whole and in front: its pieces in order.
static bool take_target_piece(const Entry* e, void* out) {
  static_cast<std::string*>(out)->append(e->name);
  return true;
}

int read_target(Archive* a, std::string* path) {
  path->clear();
  return read_front(a, FRONT_TARGET, take_target_piece, path);
}

int target_of_file(const char* path, std::string* target) {
  auto read = [](Archive* a, void* out) { return read_target(a, static_cast<std::string*>(out)); };
  if (read_validated_file(path, read, target) == 0) return 0;
  // A read that failed midway may have left some pieces here.
  target->clear();
  return -1;
}
