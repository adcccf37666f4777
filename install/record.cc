/*
 * Turns an installation record into text and back, moves it to and from the disk, and compares or
 * removes the paths it names. record_text and record_parse are the two directions of one line
 * format, so a field changed in one has to change in the other. A write goes through a temporary
 * whose name depends on the tag alone, which lets separate calls make it, rename it or drop it.
 * Drift checks and removal both reach a path through recorded_parent, which hands back a directory
 * handle the caller must close.
 */
#include "install/record.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/paths.h"
#include "archive/signature.h"
#include "platform/file.h"

// record_parse compares the whole line, so a record with another number here is refused as
// damaged.
constexpr char RECORD_FIRST_LINE[] = "installer-record 1";
// A record longer than this is no record this installer wrote: each line
// is at most a few thousand bytes, and a package holds far fewer paths.
constexpr long long RECORD_LENGTH_MAX = 1ll << 30;

// Takes an unsigned char so that bytes from 0x80 up compare as large values and get escaped, where
// a signed char would be negative. The backslash is excluded because it begins an escape itself.
static bool plain_byte(unsigned char c) { return c > 0x20 && c < 0x7f && c != '\\'; }

std::string record_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (plain_byte(c)) {
      out += (char)c;
      continue;
    }
    // Four characters of an escape such as \x20, and the terminating null.
    char hex[5];
    snprintf(hex, sizeof hex, "\\x%02x", c);
    out += hex;
  }
  return out;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes outside an escape are taken as they are, even ones record_escape would have escaped. On
// false, out holds what was decoded before the bad escape.
bool record_unescape(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\\') {
      *out += text[i];
      continue;
    }
    // An escape needs three more characters after the backslash: in "\x41" i is 0 and 3 is below
    // the size 4, while "\x4" has size 3 and is refused.
    if (i + 3 >= text.size()) return false;
    if (text[i + 1] != 'x') return false;
    int high = hex_value(text[i + 2]), low = hex_value(text[i + 3]);
    if (high < 0 || low < 0) return false;
    *out += (char)(high * 16 + low);
    // Skips the x and both digits; the loop's own step then passes the last of the four
    // characters.
    i += 3;
  }
  return true;
}

// An empty text stands as "-", which no escaped text is alone: a text
// that is "-" itself has it escaped.
static std::string field(const std::string& text) {
  if (text == "-") return "\\x2d";
  return text.empty() ? "-" : record_escape(text);
}

static std::string digest_hex(const RecordedPath* p) {
  return p->digested ? hex_text(p->digest, DIGEST_SIZE) : "-";
}

// The mask keeps the mode to four octal digits, and the longest size has 20 digits, so the head
// fits its buffer with room to spare. A 7-byte program file gives "f p 0644 7 DIGEST - NAME".
static std::string path_line(const RecordedPath* p) {
  char head[64];
  snprintf(head, sizeof head, "%c %c %04o %llu ", p->kind, p->keep ? 'k' : 'p', p->mode & 07777,
           (unsigned long long)p->size);
  return head + digest_hex(p) + " " + field(p->target) + " " + field(p->path) + "\n";
}

// The head's words and their order are those parse_head expects; the path lines follow in the
// order of r->paths.
std::string record_text(const InstallRecord* r) {
  std::string text = std::string(RECORD_FIRST_LINE) + "\n";
  text += "product " + field(r->product) + "\n";
  text += "version " + field(r->version) + "\n";
  text += "package " + field(r->package) + "\n";
  text += "signer " + field(r->signer) + "\n";
  text += "installed " + std::to_string(r->installed) + "\n";
  text += std::string("state ") + (r->complete ? "complete" : "incomplete") + "\n";
  for (const RecordedPath& p : r->paths) text += path_line(&p);
  return text;
}

std::vector<std::string> record_fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t blank = line.find(' ', start);
    // At the last field blank is npos, and the count npos - start takes the rest of the line. Two
    // blanks in a row give an empty field, so a stray blank changes the field count, which the
    // parsers check.
    fields.push_back(line.substr(start, blank - start));
    if (blank == std::string::npos) return fields;
    start = blank + 1;
  }
}

// The test for "-" comes before unescaping, so the "\x2d" that field writes for a real "-" comes
// back as that text and not as an empty one.
static bool unfield(const std::string& text, std::string* out) {
  if (text == "-") {
    out->clear();
    return true;
  }
  return record_unescape(text, out);
}

// Twenty characters hold the largest 64-bit value in decimal; a larger one of that length is
// caught by errno. Signs are refused because strtoull takes "-1" and wraps it to a huge value.
static bool parse_number(const std::string& text, int base, unsigned long long* value) {
  if (text.empty() || text.size() > 20) return false;
  char* end;
  errno = 0;
  *value = strtoull(text.c_str(), &end, base);
  return errno == 0 && *end == 0 && text[0] != '-' && text[0] != '+';
}

static bool parse_digest(const std::string& text, RecordedPath* p) {
  p->digested = text != "-";
  if (!p->digested) return true;
  return hex_bytes(text, p->digest, DIGEST_SIZE);
}

static bool parse_path_line(const std::vector<std::string>& f, RecordedPath* p) {
  if (f.size() != 7 || f[0].size() != 1 || f[1].size() != 1) return false;
  p->kind = f[0][0];
  if (p->kind != RECORDED_DIR && p->kind != RECORDED_FILE && p->kind != RECORDED_STAMP &&
      p->kind != RECORDED_LINK)
    return false;
  if (f[1][0] != 'k' && f[1][0] != 'p') return false;
  p->keep = f[1][0] == 'k';
  unsigned long long mode, size;
  // Base 8 stops strtoull at the first digit above 7, so "0844" leaves text behind and fails.
  if (!parse_number(f[2], 8, &mode) || mode > 07777 || !parse_number(f[3], 10, &size)) return false;
  p->mode = (unsigned)mode;
  p->size = size;
  return parse_digest(f[4], p) && unfield(f[5], &p->target) && unfield(f[6], &p->path) &&
         !p->path.empty();
}

// The head's lines in their order, each "WORD VALUE".
static bool parse_head(const std::vector<std::string>& lines, InstallRecord* r) {
  static const char* const WORDS[] = {"product", "version",   "package",
                                      "signer",  "installed", "state"};
  std::string* texts[] = {&r->product, &r->version, &r->package, &r->signer};
  // Seven lines are the format line and the six head lines, so lines[i + 1] below stays in range.
  if (lines.size() < 7 || lines[0] != RECORD_FIRST_LINE) return false;
  // The index ties WORDS to texts: 0 to 3 are text fields, 4 is the time and 5 the state.
  for (size_t i = 0; i < 6; i++) {
    std::vector<std::string> f = record_fields(lines[i + 1]);
    if (f.size() != 2 || f[0] != WORDS[i]) return false;
    if (i < 4 && !unfield(f[1], texts[i])) return false;
    unsigned long long seconds;
    if (i == 4 && !parse_number(f[1], 10, &seconds)) return false;
    if (i == 4) r->installed = (long long)seconds;
    if (i == 5 && f[1] != "complete" && f[1] != "incomplete") return false;
    if (i == 5) r->complete = f[1] == "complete";
  }
  return true;
}

// On false, r may hold the fields and paths parsed before the fault, so a caller must go by the
// result.
bool record_parse(const std::string& text, InstallRecord* r) {
  *r = InstallRecord{};
  // The last newline shows that the final line is whole, and it guarantees that the find below
  // succeeds for every line.
  if (text.empty() || text.back() != '\n') return false;
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (!parse_head(lines, r)) return false;
  for (size_t i = 7; i < lines.size(); i++) {
    RecordedPath p{};
    if (!parse_path_line(record_fields(lines[i]), &p)) return false;
    r->paths.push_back(p);
  }
  return true;
}

int record_read_whole(int handle, long long most, std::string* text) {
  long long length = file_length(handle);
  if (length < 0) return -1;
  if (length > most) {
    errno = EFBIG;
    return -1;
  }
  text->resize((size_t)length);
  size_t done = 0;
  while (done < text->size()) {
    long long n = file_read(handle, text->data() + done, text->size() - done);
    if (n < 0) return -1;
    // The file ended before the length measured above; the text is then cut to what was read, and
    // that is no error here.
    if (n == 0) break;
    done += (size_t)n;
  }
  text->resize(done);
  return 0;
}

// For "a/b/c" this opens "a/b" and gives the name "c"; for "c" it opens "." beneath base.
int recorded_parent(int base, const std::string& path, std::string* name) {
  const size_t slash = path.rfind('/');
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string reason;
  return open_dir_beneath(base, slash == std::string::npos ? "." : path.substr(0, slash), &reason);
}

int record_read(int dir, InstallRecord* r) {
  *r = InstallRecord{};
  int handle = file_open_read_at(dir, RECORD_NAME, NOFOLLOW);
  if (handle < 0) return errno == ENOENT ? 1 : -1;
  std::string text;
  int rc = record_read_whole(handle, RECORD_LENGTH_MAX, &text);
  // Kept because closing the handle may change errno.
  int error = errno;
  file_close(handle);
  if (rc != 0) {
    errno = error;
    return -1;
  }
  if (record_parse(text, r)) return 0;
  errno = EINVAL;
  return -1;
}

static int write_all(int handle, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    long long n = file_write(handle, text.data() + done, text.size() - done);
    // Callers read 0 as success, so a failure that left errno at 0 becomes EIO.
    if (n < 0) return errno ? errno : EIO;
    done += (size_t)n;
  }
  return 0;
}

static std::string temporary_of(const std::string& tag) {
  return std::string(PARTIAL_FILE_PREFIX) + tag + "-" + RECORD_NAME;
}

int record_write_temporary(int dir, const std::string& text, const std::string& tag, int* handle) {
  const std::string temporary = temporary_of(tag);
  *handle = create_temporary(dir, temporary.c_str(), 0644);
  if (*handle < 0) return errno;
  int error = write_all(*handle, text);
  if (!error) return 0;
  file_close(*handle);
  *handle = -1;
  path_delete_at(dir, temporary.c_str());
  return error;
}

// A failed rename removes the temporary. When only the directory sync fails, the new record
// already stands under its name, though an errno is returned.
int record_put_in_place(int dir, const std::string& tag) {
  const std::string temporary = temporary_of(tag);
  if (path_rename_at(dir, temporary.c_str(), dir, RECORD_NAME) != 0) {
    int error = errno;
    path_delete_at(dir, temporary.c_str());
    return error;
  }
  return file_sync(dir) == 0 ? 0 : errno;
}

void record_drop_temporary(int dir, const std::string& tag) {
  path_delete_at(dir, temporary_of(tag).c_str());
}

int record_write(int dir, const InstallRecord* r, const std::string& tag) {
  int handle;
  int error = record_write_temporary(dir, record_text(r), tag, &handle);
  if (error) return error;
  // The data must reach the disk before the rename, or a power loss could leave the record's name
  // on an incomplete file. The first error is the one reported, and the handle is closed in either
  // case.
  if (file_sync(handle) != 0) error = errno;
  if (file_close(handle) != 0 && !error) error = errno;
  if (error) {
    path_delete_at(dir, temporary_of(tag).c_str());
    return error;
  }
  return record_put_in_place(dir, tag);
}

int file_digest(int handle, uint64_t length, uint8_t* digest) {
  return digest_range(handle, 0, length, digest) == ARCHIVE_OK ? 0 : -1;
}

// A regular file at its place: its contents and mode against the line.
static unsigned file_drift(int dir, const char* name, const PathStat& now, const RecordedPath* p) {
  unsigned drift = (now.mode & 07777) != p->mode ? DRIFT_MODE : 0;
  if (p->kind == RECORDED_STAMP) return drift;
  // Another length already proves other contents, so the file is not read.
  if (now.length != p->size) return drift | DRIFT_CONTENTS;
  // Without a recorded digest, an equal length is all that can be checked of the contents.
  if (!p->digested) return drift;
  int handle = file_open_read_at(dir, name, NOFOLLOW);
  uint8_t digest[DIGEST_SIZE];
  // A file that cannot be opened or read counts as changed contents, so a failure never passes for
  // a match.
  bool same = handle >= 0 && file_digest(handle, now.length, digest) == 0 &&
              memcmp(digest, p->digest, DIGEST_SIZE) == 0;
  if (handle >= 0) file_close(handle);
  return same ? drift : drift | DRIFT_CONTENTS;
}

// A symbolic link at its place: its target against the line's.
static unsigned link_drift(int dir, const char* name, const RecordedPath* p) {
  std::string target;
  return path_read_link_at(dir, name, &target) == 0 && target == p->target ? 0 : DRIFT_LINK;
}

unsigned recorded_drift(int base, const RecordedPath* p) {
  std::string name;
  int dir = recorded_parent(base, p->path, &name);
  // Any failure to open the parent counts as missing, not only an absent directory.
  if (dir < 0) return DRIFT_MISSING;
  PathStat now;
  unsigned drift = 0;
  if (path_stat_at(dir, name.c_str(), NOFOLLOW, &now) != 0) {
    drift = DRIFT_MISSING;
  } else if (p->kind == RECORDED_DIR) {
    drift = now.kind != STAT_DIR ? DRIFT_KIND : (now.mode & 07777) != p->mode ? DRIFT_MODE : 0;
  } else if (p->kind == RECORDED_LINK) {
    drift = now.kind != STAT_LINK ? DRIFT_KIND : link_drift(dir, name.c_str(), p);
  } else {
    drift = now.kind != STAT_FILE ? DRIFT_KIND : file_drift(dir, name.c_str(), now, p);
  }
  file_close(dir);
  return drift;
}

std::string drift_words(unsigned drift) {
  static const char* const WORDS[] = {"missing", "kind", "contents", "mode", "link"};
  std::string words;
  // Bit n names WORDS[n], so the order follows the DRIFT_ constants: drift 12 is bits 2 and 3 and
  // gives "contents, mode".
  for (unsigned bit = 0; bit < 5; bit++)
    if (drift & (1u << bit)) words += (words.empty() ? "" : ", ") + std::string(WORDS[bit]);
  return words;
}

int record_remove(int base, const RecordedPath* p) {
  std::string name;
  int dir = recorded_parent(base, p->path, &name);
  if (dir < 0) return -1;
  int rc = p->kind == RECORDED_DIR ? dir_remove_at(dir, name.c_str())
                                   : path_delete_at(dir, name.c_str());
  // The caller reads errno after a failure, so it is carried past the close.
  int error = errno;
  file_close(dir);
  errno = error;
  return rc;
}
