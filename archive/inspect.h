// Looking into an installer file: its records one a line, and the check
// that the installer makes before it installs anything. The packer's list
// and verify commands and the installer's own --list and --verify show
// the same.
#pragma once

#include <cstdint>
#include <string>

#include "archive/format.h"
#include "archive/signature.h"
#include "archive/validate.h"

// One line for a record, without its line end:
//   OFFSET  KIND  SIZE  DATE TIME  NAME
// SIZE only for REC_FILE, DATE TIME only for REC_FILE and REC_STAMP, the
// digest in hexadecimal in place of the name for REC_DIGEST; an unknown
// kind is shown as "kind N". Control characters of a name are escaped
// (printable_name in archive/format.h). A compressed-member marker shows
// "unpacked LENGTH" as its name; given the marker in front of it, a
// member's line ends with "  unpacked LENGTH, P%" (its size as a
// percentage of that; no percentage for an empty member).
// A copy marker shows "copy of OFFSET"; given the member it names, the
// copy's line ends with "  copy of PATH at OFFSET, LENGTH bytes". The
// dictionary's member (dictionary: it follows a dictionary marker) ends
// with "  dictionary of LENGTH bytes", its unpacked length. A signature or
// endorsement record shows its payload in hexadecimal; in a listing the
// last record of a block ends with "  signer KEYID" or "  endorsed by
// KEYID".
struct CopiedLine {
  uint64_t offset;  // the first record of the member copied
  std::string name;
  uint64_t length;  // its content, unpacked
};
// With path, a directory's, member's or stamp's line shows the path it
// installs instead of the record's name.
std::string record_line(uint64_t offset, const RecordHeader* header,
                        const RecordHeader* marker = nullptr, const CopiedLine* copied = nullptr,
                        bool dictionary = false, const std::string* path = nullptr);

// What looking into a file came to.
constexpr int INSPECT_OK = 0;
constexpr int INSPECT_CANNOT_OPEN = 1;
constexpr int INSPECT_DAMAGED = 2;    // damaged, or holding no archive at all
constexpr int INSPECT_NO_MEMORY = 3;  // a member could not be unpacked for want of memory

// Each reports what it refuses as one line on standard error that begins
// with "program: " and names path and the reason: a file that cannot be
// opened, one that holds no archive ("not an installer"), or the first
// fault of a damaged one.

// Opens path and validates it as the installer does, visit seeing each
// record with context. INSPECT_OK with the handle *a open on the file;
// otherwise nothing is left open.
int inspect_open(const char* path, const char* program, Archive* a, ArchiveInfo* info,
                 RecordVisitor visit = nullptr, void* context = nullptr);
// The handle of inspect_open closed, and its file.
void inspect_close(Archive* a);
// The digest of a file that inspect_open accepted, when it ends with one,
// its signature, when it has one (the signer into *signer, when given), and
// every compressed member unpacked and checked against its marker's length
// and its checksum.
int inspect_whole(const char* path, const char* program, Archive* a, const ArchiveInfo* info,
                  PackageSigner* signer = nullptr);

// inspect_list prints each record's line on standard output, up to the
// first fault; inspect_verify checks the structure, the digest and the
// compressed members and prints one line that sums the records up (with
// the count of compressed members and the bytes all members unpack to,
// where there are any).
// A signed package's line names its signer's key id (and its endorser's).
int inspect_list(const char* path, const char* program);
int inspect_verify(const char* path, const char* program);
// inspect_verify, the package's signer into *signer.
int inspect_verify_signer(const char* path, const char* program, PackageSigner* signer);
