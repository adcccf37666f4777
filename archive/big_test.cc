// Members in parts in strict mode: each way the name, a marker, a part or
// the delete behind them can be damaged or misplaced, refused at the
// offset of the record that breaks the rule (or of the entry it leaves
// without its parts).
#include <string>

#include <gtest/gtest.h>

#include "archive/big.h"
#include "archive/long.h"
#include "archive/meta.h"
#include "archive/validate.h"
#include "platform/file.h"
#include "tests/support.h"

namespace {

uint64_t image_length() { return read_file(stub_path()).size(); }

// What may be wrong with a member of 10 bytes in parts of 4, written
// behind "dir .": its name "data.bin" (one piece, at 26), part 0's marker
// at 52 and record at 78, part 1's marker at 108, part 2's at 164, the
// delete at 218.
struct Damage {
  uint64_t length = 10;
  uint32_t part_size = 4;
  std::string name = "data.bin";
  int skip_part = -1;       // a part left out
  int wrong_length = -1;    // a marker holding another length
  int marker_byte = -1;     // a byte of part 1's marker set to 1
  uint32_t short_part = 0;  // part 1's record holds this much less
  const char* part_name = BIG_SCRATCH_NAME;
  const char* deleted = BIG_SCRATCH_NAME;
  uint16_t delete_kind = REC_DELETE;
};

void put_parts(Records* r, const Damage& d) {
  for (size_t i = 0; i < long_piece_count(d.name.size()); i++) {
    RecordHeader h;
    long_piece_encode(&h, d.name, i);
    put_u16(h.bytes + KIND_OFFSET, REC_BIG_NAME);
    put_header(r, h);
  }
  const uint64_t parts = big_part_count(d.length, d.part_size);
  for (uint64_t part = 0; part < parts; part++) {
    if ((int)part == d.skip_part) continue;
    RecordHeader h;
    BigPart p = {(int)part == d.wrong_length ? d.length + 1 : d.length, d.part_size,
                 (uint32_t)part};
    big_marker_encode(&h, &p);
    if (part == 1 && d.marker_byte >= 0) h.bytes[d.marker_byte] = 1;
    put_header(r, h);
    uint32_t size = big_part_length(d.length, d.part_size, part) - (part == 1 ? d.short_part : 0);
    put(r, REC_FILE, d.part_name, 0, 0x21, std::string(size, 'x'));
  }
  put(r, d.delete_kind, d.deleted);
}

// The 32-bit field at offset of part 0's marker (at 52 behind "dir .")
// set to value.
void patch_first_marker(Records* r, size_t offset, uint32_t value) {
  put_u32((uint8_t*)&r->bytes[52 + offset], value);
}

struct Case {
  const char* what;
  void (*build)(Records*);
  const char* fault;  // "" where the package is well formed
  uint64_t offset;    // from the first record
};

// A member that travels in one record, for a copy to name.
void put_plain(Records* r) { put(r, REC_FILE, "PLAIN", 0, 0x21, "plain data"); }

const Case CASES[] = {
    {"whole", [](Records* r) { put_parts(r, {}); }, "", 0},
    {"behind a metadata marker, with a long name",
     [](Records* r) {
       RecordHeader h;
       FileMeta m = {META_MODE, 0600, 0, 0};
       meta_marker_encode(&h, &m);
       put_header(r, h);
       Damage d;
       d.name = "a-name-longer-than-one-piece-of-text.bin";
       put_parts(r, d);
     },
     "", 0},
    // The parts, one after the other.
    {"a part left out",
     [](Records* r) {
       Damage d;
       d.skip_part = 1;
       put_parts(r, d);
     },
     "large member: its parts do not go on from one to the next", 108},
    {"a marker with another length",
     [](Records* r) {
       Damage d;
       d.wrong_length = 2;
       put_parts(r, d);
     },
     "large member: its parts do not go on from one to the next", 164},
    {"a part one byte short",
     [](Records* r) {
       Damage d;
       d.short_part = 1;
       put_parts(r, d);
     },
     "large-member marker not followed by its part's member record", 108},
    {"a part under another name",
     [](Records* r) {
       Damage d;
       d.part_name = "DATA.BIN";
       put_parts(r, d);
     },
     "large-member marker not followed by its part's member record", 52},
    // The marker's own fields.
    {"a reserved byte set",
     [](Records* r) {
       Damage d;
       d.marker_byte = RESERVED_OFFSET;
       put_parts(r, d);
     },
     "large-member marker: reserved field is not zero", 108},
    {"the empty name's byte set",
     [](Records* r) {
       Damage d;
       d.marker_byte = BIG_EMPTY_NAME_OFFSET;
       put_parts(r, d);
     },
     "large-member marker: reserved field is not zero", 108},
    {"padding set",
     [](Records* r) {
       Damage d;
       d.marker_byte = RECORD_HEADER_SIZE - 1;
       put_parts(r, d);
     },
     "large-member marker: the bytes after its fields are not zero", 108},
    {"more parts than a marker numbers",
     [](Records* r) {
       put_parts(r, {});
       patch_first_marker(r, BIG_LENGTH_OFFSET, 0);
       r->bytes[52 + BIG_LENGTH_OFFSET + 4] = 2;  // 2^33 bytes
       patch_first_marker(r, BIG_PART_SIZE_OFFSET, 1);
     },
     "large-member marker: more parts than a marker can number", 52},
    {"a part size of 0",
     [](Records* r) { put_parts(r, {}), patch_first_marker(r, BIG_PART_SIZE_OFFSET, 0); },
     "large-member marker: a length or part size of 0", 52},
    {"a length of 0",
     [](Records* r) { put_parts(r, {}), patch_first_marker(r, BIG_LENGTH_OFFSET, 0); },
     "large-member marker: a length or part size of 0", 52},
    {"a part beyond the length",
     [](Records* r) { put_parts(r, {}), patch_first_marker(r, BIG_PART_OFFSET, 3); },
     "large-member marker: a part beyond the member's length", 52},
    // The name in front and the delete behind.
    {"a name with a path in it",
     [](Records* r) {
       Damage d;
       d.name = "..\\evil.bin";
       put_parts(r, d);
     },
     "long member name holds a path separator", 26},
    {"a name with no parts behind it",
     [](Records* r) {
       Records parts;
       put_parts(&parts, {});
       r->bytes += parts.bytes.substr(0, RECORD_HEADER_SIZE);
       put(r, REC_FILE, "X", 0, 0x21, "x");
     },
     "large member's name not followed by its parts", 26},
    {"a marker with no name in front", [](Records* r) { put_parts(r, {}), r->bytes.erase(26, 26); },
     "large-member marker not behind the name of its member", 26},
    {"no delete behind the parts",
     [](Records* r) {
       Damage d;
       d.delete_kind = REC_DIR;
       put_parts(r, d);
     },
     "large member not followed by the delete of its parts", 26},
    {"the delete of another name",
     [](Records* r) {
       Damage d;
       d.deleted = "DATA.BIN";
       put_parts(r, d);
     },
     "large member not followed by the delete of its parts", 26},
    {"a copy of a part",
     [](Records* r) {
       put_parts(r, {});
       put_copy(r, image_length() + 78, "COPY", 0, 0x21);  // part 0's record
     },
     "is not the start of an earlier member", 244},
    {"a copy of a member in front of one in parts",
     [](Records* r) {
       put_plain(r);
       put_parts(r, {});
       put_copy(r, image_length() + 26, "COPY", 0, 0x21);
     },
     "", 0},
};

// The fault strict mode finds in "dir ." and what build puts, or "";
// *offset where it stands, from the first record.
std::string strict_fault(void (*build)(Records*), uint64_t* offset) {
  Records r;
  put(&r, REC_DIR, ".");
  build(&r);
  Scratch s;
  write_installer(s.path("setup"), r);
  int fd = file_open_read(s.path("setup").c_str());
  ArchiveInfo info;
  ArchiveFault fault{};
  int rc = validate_archive(fd, &info, &fault);
  file_close(fd);
  *offset = fault.offset - image_length();
  return rc == ARCHIVE_OK ? "" : fault.text;
}

TEST(BigMarker, StrictModeRefusesEachDamagedOrMisplacedPartAtItsOffset) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.what);
    uint64_t offset = 0;
    std::string fault = strict_fault(c.build, &offset);
    if (!*c.fault) {
      EXPECT_EQ(fault, "");
      continue;
    }
    EXPECT_NE(fault, "");
    EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    EXPECT_EQ(offset, c.offset) << fault;
  }
}

}  // namespace
