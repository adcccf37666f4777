// Symbolic links and hard-link markers in strict mode: where they may
// stand, and each way their pieces, texts and fields can be damaged,
// refused at the record that breaks the rule (or at the run or marker left
// without what it needs).
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "archive/links.h"
#include "archive/meta.h"
#include "archive/same.h"
#include "archive/unpack.h"
#include "archive/validate.h"
#include "platform/file.h"
#include "tests/support.h"

namespace {

// The length of the stub, which is also the file offset of the archive's first header, "dir .".
// One case uses it as an offset that names a record other than a hard-link marker.
uint64_t image_length() { return read_file(stub_path()).size(); }

// Where the case's records begin: behind "dir .", 26 bytes into the archive.
uint64_t base() { return image_length() + RECORD_HEADER_SIZE; }

// Writes a whole run with correct counts and checks nothing about the text. A case with a bad
// text, such as "/etc/passwd" without a name, therefore passes the check of each piece and fails
// when the whole text is split.
void put_link_text(Records* r, const std::string& text) {
  for (size_t i = 0; i < long_piece_count(text.size()); i++) {
    RecordHeader h;
    link_piece_encode(&h, text, i);
    put_header(r, h);
  }
}

void put_link(Records* r, const std::string& name, const std::string& target) {
  put_link_text(r, link_text(name, target));
}

// One piece as given: its remaining count and the bytes of its field.
void put_link_piece(Records* r, uint16_t remaining, const std::string& field) {
  // Built by hand, because link_piece_encode works out a correct remaining count and could not
  // write a wrong one. The field may hold NULs, since it is copied by its size, but it must fit in
  // the 22 bytes behind NAME_OFFSET.
  RecordHeader h;
  memset(h.bytes, 0, sizeof h.bytes);
  put_u16(h.bytes + KIND_OFFSET, REC_LINK);
  put_u16(h.bytes + LINK_REMAINING_OFFSET, remaining);
  memcpy(h.bytes + NAME_OFFSET, field.data(), field.size());
  put_header(r, h);
}

// A hard-link marker naming first (an offset in the file, 0 for a first
// name), with the byte at junk_at set when that is given.
void put_hard(Records* r, uint64_t first, size_t junk_at = 0) {
  // A junk_at of 0 means no damage, so byte 0 of the header cannot be set this way. The cases set
  // byte 3, in the reserved field, and bytes 8 and 25, the two ends of the padding that
  // hard_marker_fault walks.
  RecordHeader h;
  hard_marker_encode(&h, (uint32_t)first);
  if (junk_at) h.bytes[junk_at] = 1;
  put_header(r, h);
}

// The member has no data, so it takes one header of R bytes. The cases count on that when they
// write offsets as multiples of R.
void put_member(Records* r, const char* name) { put(r, REC_FILE, name); }

// A metadata marker that validation accepts. The cases use it for its place among the other
// records, and its values play no part in the faults they expect.
void put_meta(Records* r) {
  RecordHeader h;
  FileMeta m = {META_DATE, 0, 1234567890, 5};
  meta_marker_encode(&h, &m);
  put_header(r, h);
}

// The first 40 bytes of a link's text: two pieces.
const std::string TWO_PIECES = "lib.so/" + std::string(33, 't');

// One package and the outcome expected of it. The build functions are plain pointers, so the
// lambdas in the table can capture nothing and reach just their argument and what stands at
// namespace scope.
struct Case {
  const char* what;
  void (*build)(Records*);
  // Looked for inside the reported text, so a case may give a part of the message, as "hard-link
  // marker: offset" does.
  const char* fault;  // "" where the package is well formed
  uint64_t at;        // where the fault stands, from base()
};

constexpr uint64_t R = RECORD_HEADER_SIZE;

// Each build adds its records behind "dir .", so the first one it writes stands at base() and has
// at = 0. The longest link has 255 + 1 + 1024 = 1280 bytes and takes 61 pieces: 60 full ones and a
// last one of 20 bytes.
const Case CASES[] = {
    // Well formed.
    {"a link", [](Records* r) { put_link(r, "libfoo.so", "libfoo.so.1"); }, "", 0},
    {"a link of the longest name and target, behind its metadata marker",
     [](Records* r) { put_meta(r), put_link(r, std::string(255, 'n'), std::string(1024, 't')); },
     "", 0},
    {"a first name and further names behind a metadata marker, a long name and a copy",
     [](Records* r) {
       // The first name's marker stands at base() and its member A at base() + R. Both further
       // names below point back to this marker.
       put_hard(r, 0), put_member(r, "A");
       // The order matters: metadata marker, hard-link marker, long-text pieces, then the member.
       // Other cases swap two neighbours of this order and are refused.
       put_meta(r), put_hard(r, base()), put_long(r, "a-further-name-too-long-for-its-field");
       put_member(r, "B~1");
       // The two markers name different records of the same first name: the hard-link marker gives
       // the offset of A's marker, base(), and the copy marker that of A's member record, base() +
       // R.
       put_hard(r, base()), put_copy(r, base() + R, "C", 0, 0);
     },
     "", 0},
    // A link's run of pieces.
    {"a run cut off by a record",
     [](Records* r) { put_link_piece(r, 40, TWO_PIECES.substr(0, 21)), put_member(r, "A"); },
     "link cut off by a record", 0},
    {"a run cut off by a metadata marker",
     [](Records* r) {
       // The second piece is the right continuation, 40 - 21 = 19 bytes, so the record between the
       // two is all that is wrong. The fault stands at the start of the run, not at the record
       // that cuts it off.
       put_link_piece(r, 40, TWO_PIECES.substr(0, 21)), put_meta(r);
       put_link_piece(r, 19, TWO_PIECES.substr(21));
     },
     "link cut off by a record", 0},
    {"a run cut off by the trailer",
     [](Records* r) { put_link_piece(r, 40, TWO_PIECES.substr(0, 21)); },
     "link cut off by the archive trailer", 0},
    {"a piece that does not go on where the one before it ends",
     [](Records* r) {
       // The first piece leaves 40 - 21 = 19 bytes, and the next says 5. The fault stands at that
       // second piece, R, unlike that of a run cut off.
       put_link_piece(r, 40, TWO_PIECES.substr(0, 21)), put_link_piece(r, 5, "ttttt");
     },
     "link: a piece does not go on where the one before it ends", R},
    {"a text of 2 bytes", [](Records* r) { put_link_piece(r, 2, "a/"); },
     "link: its text is shorter than 3 or longer than 1280 bytes", 0},
    {"a text of 1281 bytes", [](Records* r) { put_link_piece(r, 1281, std::string(21, 'a')); },
     "link: its text is shorter than 3 or longer than 1280 bytes", 0},
    {"a piece shorter than its length says", [](Records* r) { put_link_piece(r, 9, "a/b"); },
     "link: a piece holds a NUL, or fewer bytes than its length says", 0},
    {"a byte behind a piece's NUL",
     [](Records* r) { put_link_piece(r, 3, std::string("a/b\0\0x", 6)); },
     "link: the bytes after a piece are not zero", 0},
    // A link's text.
    {"a target of 1025 bytes", [](Records* r) { put_link(r, "n", std::string(1025, 't')); },
     "link: a target of over 1024 bytes", 0},
    {"a name of 256 bytes", [](Records* r) { put_link(r, std::string(256, 'n'), "t"); },
     "link: a name of over 255 bytes", 0},
    {"no name in front of its target", [](Records* r) { put_link_text(r, "/etc/passwd"); },
     "link: no name in front of its target", 0},
    {"an empty target", [](Records* r) { put_link_text(r, "name/"); }, "link: an empty target", 0},
    {"a name with a backslash", [](Records* r) { put_link(r, "sub\\name", "t"); },
     "link: its name holds a path separator", 0},
    {"the name ..", [](Records* r) { put_link(r, "..", "t"); }, "link: its name is \".\" or \"..\"",
     0},
    {"the name of the installer's own file",
     [](Records* r) { put_link(r, ".installer-pinned-signer", "t"); },
     "link: its name is a file the installer keeps for itself", 0},
    {"the metadata marker in front of it is counted in the entry",
     [](Records* r) { put_meta(r), put_link(r, "..", "t"); }, "link: its name is \".\" or \"..\"",
     0},
    // What may not stand in front of a link.
    {"a long text in front of a link",
     [](Records* r) { put_long(r, "a-link-with-a-long-name"), put_link(r, "n", "t"); },
     "long text in front of a record that holds no name", 0},
    {"a hard-link marker in front of a link",
     [](Records* r) { put_hard(r, 0), put_link(r, "n", "t"); },
     "hard-link marker not followed by a member record", 0},
    {"a copy marker in front of a link",
     [](Records* r) {
       RecordHeader h;
       // The copy marker names A's record, which stands at base() and is a proper source. What is
       // refused is the link behind the marker, and the fault stands at the marker, one header
       // after A.
       copy_marker_encode(&h, (uint32_t)base());
       put_member(r, "A"), put_header(r, h), put_link(r, "n", "t");
     },
     "copy marker not followed by a member record", R},
    {"a compressed-member marker in front of a link",
     [](Records* r) {
       RecordHeader h;
       marker_encode(&h, 4);
       put_header(r, h), put_link(r, "n", "t");
     },
     "compressed-member marker not followed by a member record", 0},
    // A hard-link marker's place.
    {"a hard-link marker in front of a directory",
     [](Records* r) { put_hard(r, 0), put(r, REC_DIR, "D"); },
     "hard-link marker not followed by a member record", 0},
    {"a hard-link marker last", [](Records* r) { put_hard(r, 0); },
     "hard-link marker not followed by a member record", 0},
    {"a second hard-link marker in front of one member",
     [](Records* r) { put_hard(r, 0), put_hard(r, 0), put_member(r, "A"); },
     "hard-link marker not followed by a member record", 0},
    {"a hard-link marker in front of the dictionary",
     [](Records* r) { put_hard(r, 0), put(r, REC_ZDICT), put_member(r, "D"); },
     "hard-link marker not followed by a member record", 0},
    {"a metadata marker behind a hard-link marker",
     [](Records* r) { put_hard(r, 0), put_meta(r), put_member(r, "A"); },
     "hard-link marker not followed by a member record", 0},
    {"a hard-link marker behind a long name",
     [](Records* r) {
       // The pieces must come behind the hard-link marker. Here they stand in front of it, and a
       // marker is no record that a long text can name, so the fault is the long text's and stands
       // at its first piece.
       put_long(r, "a-member-with-a-long-name"), put_hard(r, 0), put_member(r, "A~1");
     },
     "long text in front of a record that holds no name", 0},
    // What a further name names.
    {"a further name naming no marker",
     [](Records* r) { put_hard(r, 0), put_member(r, "A"), put_hard(r, image_length()); },
     "hard-link marker: offset", 2 * R},
    {"a further name naming its first name's member record",
     [](Records* r) { put_hard(r, 0), put_member(r, "A"), put_hard(r, base() + R); },
     "is not an earlier first name's marker", 2 * R},
    {"a further name naming another further name",
     [](Records* r) {
       // The headers stand at 0, R, 2R and so on: B's marker at 2R names A's, and C's at 4R names
       // B's. B's marker holds an offset other than 0, so it is no first name's; further names
       // must point straight at the first and cannot form a chain.
       put_hard(r, 0), put_member(r, "A"), put_hard(r, base()), put_member(r, "B");
       put_hard(r, base() + 2 * R), put_member(r, "C");
     },
     "is not an earlier first name's marker", 4 * R},
    {"a further name naming a later first name",
     [](Records* r) {
       // The marker at 0 names the one at 2R, which does belong to a first name but stands later
       // in the file. Offsets may point backwards only.
       put_hard(r, base() + 2 * R), put_member(r, "B"), put_hard(r, 0), put_member(r, "A");
     },
     "is not an earlier first name's marker", 0},
    // A hard-link marker's fields.
    {"a reserved byte set",
     [](Records* r) { put_hard(r, 0, RESERVED_OFFSET + 1), put_member(r, "A"); },
     "hard-link marker: reserved field is not zero", 0},
    {"a padding byte set",
     [](Records* r) { put_hard(r, 0, RECORD_HEADER_SIZE - 1), put_member(r, "A"); },
     "hard-link marker: the bytes after the offset are not zero", 0},
    {"the byte behind the offset set",
     [](Records* r) { put_hard(r, 0, HARD_PADDING_OFFSET), put_member(r, "A"); },
     "hard-link marker: the bytes after the offset are not zero", 0},
};

// Writes each case to the same scratch file and validates it. For a damaged package the result,
// the message and the offset must all agree, so a case refused for another reason, or at another
// record, still fails.
TEST(LinkRecords, StrictModeRefusesEachDamagedOrMisplacedLinkAndMarkerWhereItStands) {
  Scratch s;
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.what);
    Records r;
    // base() counts on this one header in front of the case's records.
    put(&r, REC_DIR, ".");
    c.build(&r);
    write_installer(s.path("setup"), r);
    int fd = file_open_read(s.path("setup").c_str());
    ArchiveInfo info;
    // Zeroed so that the text can be printed even where validation reports no fault.
    ArchiveFault fault{};
    int rc = validate_archive(fd, &info, &fault);
    file_close(fd);
    if (!*c.fault) {
      EXPECT_EQ(rc, ARCHIVE_OK) << fault.text;
      // A well-formed package has no fault text or offset to compare.
      continue;
    }
    EXPECT_EQ(rc, ARCHIVE_DAMAGED);
    EXPECT_NE(std::string(fault.text).find(c.fault), std::string::npos) << fault.text;
    // The reported offset counts from the start of the file, stub included, as base() does.
    EXPECT_EQ(fault.offset, base() + c.at) << fault.text;
  }
}

}  // namespace
