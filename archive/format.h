// The package archive appended to the installer's executable image.
//
// File layout, with L the length of the whole file and A the length of the
// executable image:
//   0 .. A-1      the executable image
//   A .. L-5      the records, back to back
//   L-4 .. L-1    the trailer: unsigned 32-bit offset of the first record (A)
// A record is a 26-byte header, followed for REC_FILE only by `size` bytes
// of member data. All numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file.h"

// Record kinds. Any other value is a record with no action and no data.
constexpr uint16_t REC_DIR = 2;
constexpr uint16_t REC_KEEP_ON = 4;
constexpr uint16_t REC_KEEP_OFF = 5;
constexpr uint16_t REC_DELETE = 6;
constexpr uint16_t REC_FILE = 7;
constexpr uint16_t REC_EXEC = 8;
constexpr uint16_t REC_STAMP = 9;
// The digest of everything in front of it, last before the trailer
// (archive/digest.h). Far from the small numbers above, which further
// kinds will take next; its bytes read "XD" in a dump.
constexpr uint16_t REC_DIGEST = 0x4458;
// Marks the REC_FILE record right after it as one zstd frame and holds
// the member's unpacked length (archive/unpack.h). Far from the small
// numbers too, and not next to the digest's; its bytes read "ZS".
constexpr uint16_t REC_ZSTD = 0x535A;
// Marks the REC_FILE record right after it, which holds no data, as a copy
// of an earlier member and holds that member's offset (archive/same.h).
// Its bytes read "SM".
constexpr uint16_t REC_SAME = 0x4D53;
// Marks the member record right after it (behind a REC_ZSTD of its own,
// when the dictionary is compressed) as the zstd dictionary that the
// compressed members behind it are unpacked with (archive/unpack.h). At
// most one a file; its bytes read "ZD".
constexpr uint16_t REC_ZDICT = 0x445A;
// Marks the REC_EXEC record right after it as a command that must succeed:
// a non-zero exit or a signal is a failure of the run. Zeros after its
// kind; a reader that does not know it runs the command as a plain one.
// Its bytes read "CK".
constexpr uint16_t REC_CHECKED = 0x4B43;
// Removes the directory its name gives (a path, as REC_DELETE's) with
// everything in it, never following a link. A reader that does not know it
// passes it over. Its bytes read "DT".
constexpr uint16_t REC_DELTREE = 0x5444;
// One piece of a long text: a name, a path or a command longer than the
// field of the record it belongs to (archive/long.h). A run of pieces
// stands in front of the record, ahead of its other markers; the record
// itself holds a plain alias. Its bytes read "LN".
constexpr uint16_t REC_LONG = 0x4E4C;
// One of the product's own texts, shown on the screen in place of the
// described system's (archive/identity.h). Its bytes read "WD".
constexpr uint16_t REC_WORD = 0x4457;
// One piece of the package's default installation directory, a run of
// them right behind the product's texts (archive/target.h). A reader that
// does not know it passes each piece over. Its bytes read "TG".
constexpr uint16_t REC_TARGET = 0x4754;
// A block of five carries the signer's key and the signature over every
// byte in front of it, last before the digest (archive/signature.h). Its
// bytes read "SG".
constexpr uint16_t REC_SIGNATURE = 0x4753;
// A block of five right in front of the signature block carries an
// earlier signer's key and its signature over the new signer's key. Its
// bytes read "EN".
constexpr uint16_t REC_ENDORSEMENT = 0x4E45;
// One piece of a requirement command: a command the installer runs before
// the first change, whose failure stops the run with nothing changed
// (archive/requirement.h). Pieces stand at the front of the archive, after
// the product's texts; a reader that does not know the kind passes over
// them. Its bytes read "RQ".
constexpr uint16_t REC_REQUIRE = 0x5152;
// One piece of the package's licence, which the user accepts before the
// installer changes anything (archive/license.h). One run of them at the
// front, behind the requirements; a reader that does not know the kind
// passes over them. Its bytes read "LC".
constexpr uint16_t REC_LICENSE = 0x434C;
// The permission bits and the exact last-write time (seconds and
// nanoseconds, UTC) of the directory, member or stamp entry behind it
// (archive/meta.h). It stands first in front of that entry, ahead of its
// long text and its other markers; a reader that does not know it installs
// the entry with the default mode and the packed date. Its bytes read "MT".
constexpr uint16_t REC_META = 0x544D;
// A symbolic link: a run of pieces carrying its name in the target
// directory and its target (archive/links.h). A reader that does not know
// it leaves the link out. Its bytes read "LK".
constexpr uint16_t REC_LINK = 0x4B4C;
// Marks the member behind it as a name of a file that has another name in
// the package: the first one (offset 0), or a further one, which names the
// first one's marker (archive/links.h). A reader that does not know it
// installs the member as a file of its own. Its bytes read "HL".
constexpr uint16_t REC_HARDLINK = 0x4C48;
// One of the words that ask for an installation that knows itself: the
// installation record and what it serves (archive/identity.h). It stands
// among the product's words; a reader that does not know it installs the
// package as one without it. Its bytes read "RW".
constexpr uint16_t REC_RECORD_WORD = 0x5752;
// The words of an uninstall (the uninstaller's name, its commands, and
// the word of an uninstaller's own package), laid out as the record's
// words (archive/identity.h), in a kind of their own: a reader that knows
// the record word alone refuses any other word of REC_RECORD_WORD as
// damage, and passes over a kind it does not know. They stand last at the
// front, behind the rollback's words: such a reader takes an unknown
// record among the words for the end of the front, and would refuse a
// default target behind it. Its bytes read "UW".
constexpr uint16_t REC_UNINSTALL_WORD = 0x5755;
// One of the words that ask an update of such a package to go back when
// it fails, or to keep its backup (archive/rollback_words.h). It stands
// at the front, behind the licence; a reader that does not know it passes
// it over. Its bytes read "WB".
constexpr uint16_t REC_ROLLBACK_WORD = 0x4257;
// One piece of a command run when an update goes back, laid out as a
// requirement's piece, behind the rollback words. Its bytes read "RC".
constexpr uint16_t REC_ROLLBACK_COMMAND = 0x4352;

// One part of a member of 4 GiB or more, the REC_FILE record right behind
// it, named with a scratch name (archive/big.h): the whole length, the
// part size and the part's number. Its bytes read "BG".
constexpr uint16_t REC_BIG = 0x4742;
// One piece of the real name of a member carried in parts, laid out as a
// REC_LONG piece, in front of the first part's marker. Its bytes read "BN".
constexpr uint16_t REC_BIG_NAME = 0x4E42;

constexpr size_t TRAILER_SIZE = 4;

// Header fields: offsets and widths. Offsets 0-3 are common to every kind;
// from 4 on a header has the name layout or (REC_FILE, REC_STAMP) the
// member layout. `size` stands at 22, not on a multiple of four.
constexpr size_t RECORD_HEADER_SIZE = 26;
constexpr size_t KIND_OFFSET = 0;
constexpr size_t RESERVED_OFFSET = 2;
constexpr size_t NAME_OFFSET = 4;
constexpr size_t NAME_FIELD_SIZE = 22;         // name layout
constexpr size_t MEMBER_NAME_FIELD_SIZE = 13;  // member layout
constexpr size_t RESERVED2_OFFSET = 17;
constexpr size_t TIME_OFFSET = 18;
constexpr size_t DATE_OFFSET = 20;
constexpr size_t SIZE_OFFSET = 22;
static_assert(NAME_OFFSET + NAME_FIELD_SIZE == RECORD_HEADER_SIZE);
static_assert(NAME_OFFSET + MEMBER_NAME_FIELD_SIZE == RESERVED2_OFFSET);
static_assert(SIZE_OFFSET + 4 == RECORD_HEADER_SIZE);

// Longest names, without their NUL.
constexpr size_t NAME_MAX_LENGTH = NAME_FIELD_SIZE - 1;                // 21
constexpr size_t MEMBER_NAME_MAX_LENGTH = MEMBER_NAME_FIELD_SIZE - 1;  // 12
constexpr size_t DIR_NAME_MAX_LENGTH = 15;
// Big enough for any name with its NUL.
constexpr size_t NAME_BUFFER_SIZE = NAME_FIELD_SIZE + 1;

// The header exactly as it stands in the file. Fields are decoded from
// these bytes, never by laying a structure over them.
struct RecordHeader {
  uint8_t bytes[RECORD_HEADER_SIZE];
};
static_assert(sizeof(RecordHeader) == RECORD_HEADER_SIZE);

uint16_t get_u16(const uint8_t* p);
uint32_t get_u32(const uint8_t* p);
void put_u16(uint8_t* p, uint16_t v);
void put_u32(uint8_t* p, uint32_t v);

uint16_t record_kind(const RecordHeader* h);
uint16_t record_time(const RecordHeader* h);
uint16_t record_date(const RecordHeader* h);
uint32_t record_size(const RecordHeader* h);
bool kind_has_member_layout(uint16_t kind);
size_t kind_name_field_size(uint16_t kind);
// The name up to its first NUL, never past its field; out must hold
// NAME_BUFFER_SIZE bytes. False when the field holds no NUL (out then has
// the whole field, terminated).
bool record_name(const RecordHeader* h, char* out);

// Builds a header: name is cut to its field; everything after its NUL is 0.
void record_encode(RecordHeader* h, uint16_t kind, const char* name, uint16_t time = 0,
                   uint16_t date = 0, uint32_t size = 0);

// Where the record whose header stands at offset ends, and the next one
// begins: behind the header and, for REC_FILE, its member data.
uint64_t record_end(uint64_t offset, const RecordHeader* h);

// A name as it may be printed on a terminal: every control byte and every
// byte from 0x7f on is shown as "\x" and two hex digits ("\x1b"), so a
// name never moves the cursor, retitles or clears the user's terminal.
// With utf8, every character that UTF-8 gives and a terminal shows as one
// (utf8_shown_character in platform/cp437.h) stands as it is, and only the
// other bytes are escaped.
std::string printable_name(const char* name, bool utf8 = false);
// printable_name for the user's terminal: UTF-8 names as UTF-8 where the
// locale is UTF-8.
std::string shown_name(const char* name);

// True for the kinds whose name is a path, which must stay inside the
// installation directory (name_leaves_directory in archive/paths.h).
bool kind_names_path(uint16_t kind);

// Packed date and time of a last-write stamp (the FAT directory encoding):
//   time: bits 0-4 seconds / 2, 5-10 minutes, 11-15 hours
//   date: bits 0-4 day, 5-8 month, 9-15 years since 1980
void unpack_stamp(uint16_t date, uint16_t time, LocalTime* s);
// False when the fields are no real date and time.
bool stamp_valid(const LocalTime* s);
// False when the year is outside 1980-2107; seconds are rounded down to even.
bool pack_stamp(const LocalTime* s, uint16_t* date, uint16_t* time);
