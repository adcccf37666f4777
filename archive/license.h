// The package's licence: a text the user must accept before the installer
// changes anything.
//
// The text travels as one run of REC_LICENSE pieces (name layout, no data)
// at the front of the archive, behind the product's words, the default
// target (archive/target.h) and the requirements (archive/requirement.h),
// in front of every record that acts:
//   0   2   kind   REC_LICENSE
//   2   2   after  how many pieces of the run follow this one
//   4  22   piece  21 bytes of the text (the last piece: 1 to 21), then
//                  NUL; zeros after it
// A long text counts the bytes that remain in a 16-bit field, which holds
// no more than 64 KiB; a licence may run to LICENSE_TEXT_MAX, so its
// pieces count the pieces instead. Every piece ends its field with a NUL,
// as every record's name does: a reader that does not know the kind walks
// past the pieces as records without data and installs the package as it
// always did.
//
// The text is UTF-8 without NUL and without a control character other than
// the line feed and the tab: the packer refuses any other, and validation
// finds a package that holds one damaged, so the text can go to a terminal
// as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/archive.h"
#include "archive/format.h"

// The longest licence, in bytes.
constexpr size_t LICENSE_TEXT_MAX = 256 * 1024;

size_t license_piece_count(size_t length);
void license_piece_encode(RecordHeader* h, const std::string& text, size_t piece);
// Why text cannot be a package's licence, or null (the rules above). With
// at, the offset of the byte at fault.
const char* license_text_fault(const std::string& text, size_t* at = nullptr);

// The state of the walk over the licence's pieces in strict mode.
struct LicenseWalk {
  bool past_front;   // a record that acts has been read
  bool read;         // a whole run has been read
  bool open;         // inside the run
  size_t after;      // the pieces the run still holds
  size_t length;     // the text's bytes so far
  unsigned pending;  // UTF-8 continuation bytes still owed
  uint8_t lead;      // the first byte of the character they continue
  uint64_t at;       // the run's first piece
};
// One record seen: the fault, or null (*at then says where it stands).
const char* license_walk_record(LicenseWalk* w, uint64_t pos, const RecordHeader* h, uint64_t* at);
// At the trailer: the fault of a run left open, or null.
const char* license_walk_end(const LicenseWalk* w);

// The licence of an archive that validation accepted: "" when the package
// has none. ARCHIVE_OK, or the fault of a read.
int read_license(Archive* a, std::string* text);
