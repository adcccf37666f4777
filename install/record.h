// The installation record: what a package that asks for it (the manifest
// word record) installed, kept as a text file in the installation
// directory (RECORD_NAME, archive/paths.h), so that the next run of the
// same package, an update, --status and an uninstall know what is there.
//
// The file, one line each, fields apart by one space:
//   installer-record 1
//   product NAME           the package's product word (escaped; empty: -)
//   version VERSION        the same for its version
//   package HEX            XXH3-128 of the package (its digest record's value)
//   signer KEYID           the key id of its signer, or -
//   installed SECONDS      when the run ended, seconds since the epoch (UTC)
//   state complete         or incomplete: a run with failures wrote it
//   KIND SECTION MODE SIZE DIGEST TARGET PATH    one line per installed path
// KIND is d (a directory), f (a file), s (a stamp's file, whose contents
// are the user's), l (a symbolic link); SECTION p (program) or k (keep);
// MODE the permission bits in octal; SIZE in bytes; DIGEST XXH3-128 of the
// contents as installed, or - where it is not known (a keep-section file
// the run found there and left) and for a link; TARGET a link's target,
// or -; PATH relative to the installation directory, "/" between
// components. A link's line has MODE 0777 (a link on Linux has none of
// its own) and SIZE its target's length; a further name of a file (a hard
// link) has the line of the file's first name under its own PATH.
// Every text field is escaped: a byte below 0x21 or above 0x7e, and "\",
// is written \xHH, so that any name round-trips and no field holds a blank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/digest.h"

constexpr int RECORDED_DIR = 'd';
constexpr int RECORDED_FILE = 'f';
constexpr int RECORDED_STAMP = 's';
constexpr int RECORDED_LINK = 'l';

struct RecordedPath {
  int kind;
  bool keep;  // installed from a keep section
  unsigned mode;
  uint64_t size;
  bool digested;  // digest holds the contents' digest
  uint8_t digest[DIGEST_SIZE];
  std::string target;  // RECORDED_LINK
  std::string path;
};

struct InstallRecord {
  std::string product, version;
  std::string package;  // lower-case hexadecimal
  std::string signer;   // a key id, or empty for an unsigned package
  long long installed = 0;
  bool complete = false;
  std::vector<RecordedPath> paths;
};

std::string record_escape(const std::string& text);
// False when text holds a "\" that begins no \xHH.
bool record_unescape(const std::string& text, std::string* out);
// A line's fields apart at each blank (the record's, and the backup
// journal's, which is laid out the same way).
std::vector<std::string> record_fields(const std::string& line);

std::string record_text(const InstallRecord* r);
// False when text is no record of this format: a damaged record.
bool record_parse(const std::string& text, InstallRecord* r);

// The whole of the open file, of at most most bytes (EFBIG beyond):
// the record's and the backup journal's reader. 0, or -1 with errno.
int record_read_whole(int handle, long long most, std::string* text);
// The directory holding a recorded path (relative to base, "/" between
// components), opened beneath base and never through a link, and the
// path's last name in *name: -1 where it cannot be had.
int recorded_parent(int base, const std::string& path, std::string* name);

// The record in the directory dir (a handle): 0 read, 1 there is none,
// -1 one that cannot be read or is damaged (errno, or EINVAL).
int record_read(int dir, InstallRecord* r);
// The record written to a temporary beside its name in dir, synced, and
// renamed over the old one, then the directory synced: after a power
// loss the old record or the new one stands, never a mix. tag tells the
// temporary apart (the process number). 0, or an errno.
int record_write(int dir, const InstallRecord* r, const std::string& tag);
// The two halves of record_write, for a writer that has the temporary
// synced by other means: the temporary made and written with text, its
// handle open (*handle), nothing synced; then, its data on the disk, the
// rename over the old record and the sync of dir. 0, or an errno (the
// temporary removed then).
int record_write_temporary(int dir, const std::string& text, const std::string& tag, int* handle);
int record_put_in_place(int dir, const std::string& tag);
// The temporary of record_write_temporary removed, unused.
void record_drop_temporary(int dir, const std::string& tag);

// How a recorded path stands on disk against its line.
constexpr unsigned DRIFT_MISSING = 1;
constexpr unsigned DRIFT_KIND = 2;
constexpr unsigned DRIFT_CONTENTS = 4;
constexpr unsigned DRIFT_MODE = 8;
constexpr unsigned DRIFT_LINK = 16;
// The drift bits of p, looked at beneath the directory base (a handle),
// never through a link; 0 where it is as recorded.
unsigned recorded_drift(int base, const RecordedPath* p);
// "contents, mode" and the like: what the bits name.
std::string drift_words(unsigned drift);

// The recorded path removed beneath the directory base (a handle): the
// file or link itself, or an empty directory, never through a link. 0, or
// -1 with errno.
int record_remove(int base, const RecordedPath* p);

// The digest of the open file's contents, read through views of it.
// 0, or -1 with errno.
int file_digest(int handle, uint64_t length, uint8_t* digest);
