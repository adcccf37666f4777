/*
 * Builds small installers in scratch files and checks what reading and validating them reports:
 * records, names, sizes, and the text and offset of faults. Most archive tests fill a Records
 * list, hand it to write_installer and pass the path to validate_path, which leaves its findings
 * in the shared variable fault, so they must be checked before the next call. Expected offsets are
 * counted from the stub's length, because the first record stands directly behind the stub. The
 * other tests call the header, path, temporary-file and packed-date functions directly.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/elf.h"
#include "archive/format.h"
#include "archive/paths.h"
#include "archive/reader.h"
#include "archive/signature.h"
#include "archive/validate.h"
#include "platform/file.h"
#include "tests/support.h"

namespace {

struct Walked {
  uint64_t offset;
  uint16_t kind;
  std::string name;
  uint32_t size;
};

void collect(void* context, uint64_t offset, const RecordHeader* h) {
  // The name is decoded into a local buffer and copied into the string, so an entry stays usable
  // after the callback has returned.
  char name[NAME_BUFFER_SIZE];
  record_name(h, name);
  // The size counts as a member's length for REC_FILE alone; for other kinds 0 is stored.
  static_cast<std::vector<Walked>*>(context)->push_back(
      {offset, record_kind(h), name, record_kind(h) == REC_FILE ? record_size(h) : 0});
}

// The fault of the last validate_path.
ArchiveFault fault;

// Opens, validates and closes path, and returns the grade. With walked given, collect appends an
// entry for each record that validation reports; without it no callback is passed. The handle is
// freshly opened and so stands at 0, which is why a moved position shows afterwards.
int validate_path(const std::string& path, ArchiveInfo* info,
                  std::vector<Walked>* walked = nullptr) {
  int fd = file_open_read(path.c_str());
  EXPECT_GE(fd, 0);
  int rc = validate_archive(fd, info, &fault, walked ? collect : nullptr, walked);
  EXPECT_EQ(file_position(fd), 0) << "validation does not move the position";
  file_close(fd);
  return rc;
}

// Also the offset of the first record in an installer made by write_installer, which is why the
// tests add record offsets to it.
uint64_t stub_length() { return read_file(stub_path()).size(); }

TEST(RecordHeader, FieldsDecodeLittleEndianAtTheirOffsets) {
  RecordHeader h;
  // The bytes of the time, the date and the size differ from one another, so a swapped byte order
  // or a shifted field cannot pass unnoticed.
  record_encode(&h, REC_FILE, "CONFIG.DAT", 0x1460, 0x1C3B, 0x01020304);
  const uint8_t* b = h.bytes;
  EXPECT_EQ(b[0], 7);
  EXPECT_EQ(b[1], 0);
  // The string is built up to the first NUL, so this also checks that one follows the name.
  EXPECT_EQ(std::string((const char*)b + 4), "CONFIG.DAT");
  EXPECT_EQ(b[17], 0);     // reserved2
  EXPECT_EQ(b[18], 0x60);  // time, low byte first
  EXPECT_EQ(b[19], 0x14);
  EXPECT_EQ(b[20], 0x3B);  // date
  EXPECT_EQ(b[22], 0x04);  // size at 22, not on a multiple of four
  EXPECT_EQ(b[25], 0x01);
  EXPECT_EQ(record_size(&h), 0x01020304u);
  EXPECT_EQ(record_time(&h), 0x1460);
  EXPECT_EQ(record_date(&h), 0x1C3B);
}

TEST(RecordHeader, NameStopsAtFirstNulAndNeverLeavesItsField) {
  RecordHeader h;
  record_encode(&h, REC_FILE, "ABCDEFGH.TXT");  // 12 characters: NUL at offset 16
  // The member name field covers offsets 4 to 16, so 12 characters leave exactly its last byte for
  // the NUL.
  EXPECT_EQ(h.bytes[16], 0);
  // Leftovers of a longer earlier name after the NUL do not count.
  memcpy(h.bytes + 4, "A.B\0LEFTOVER", 12);
  char name[NAME_BUFFER_SIZE];
  EXPECT_TRUE(record_name(&h, name));
  EXPECT_STREQ(name, "A.B");
  // No NUL in the 13-byte member field: the next fields are not taken in.
  memset(h.bytes + 4, 'X', 13);
  // Offset 17 is the first byte behind the field. A reader that ran on would return a 14th
  // character, the Y.
  h.bytes[17] = 'Y';
  // The false result reports the missing NUL, yet name still holds the 13 characters of the field,
  // terminated.
  EXPECT_FALSE(record_name(&h, name));
  EXPECT_EQ(std::string(name), std::string(13, 'X'));
  // The name layout has 22 bytes.
  record_encode(&h, REC_EXEC, "0123456789ABCDEFGHIJK");
  // The kind decides the field's width: 21 characters and a NUL fill the 22 bytes here, while a
  // REC_FILE name ends after 13 bytes.
  EXPECT_TRUE(record_name(&h, name));
  EXPECT_EQ(strlen(name), 21u);
}

TEST(Archive, RoundTripThroughWriterReaderAndValidation) {
  Scratch s;
  Records r;
  put(&r, REC_KEEP_ON);
  put(&r, REC_DIR, "DATA");
  // An empty member is a header with no data behind it. It still counts as a member, though it
  // adds nothing to member_bytes.
  put(&r, REC_FILE, "EMPTY.DAT", 0x1460, 0x1C3B, "");
  put(&r, REC_FILE, "CONFIG.DAT", 0x1460, 0x1C3B, pattern(8192));
  put(&r, REC_KEEP_OFF);
  put(&r, REC_DIR, ".");
  put(&r, REC_STAMP, "STAMP.TXT", 1, 2);
  put(&r, REC_DELETE, "OLD\\GONE.EXE");
  put(&r, REC_EXEC, "echo hello");
  RecordHeader odd;
  record_encode(&odd, 0x0102, "");
  put_u16(odd.bytes + RESERVED_OFFSET, 0xBEEF);  // a non-zero reserved field changes nothing
  put_header(&r, odd);
  std::string file = s.path("setup");
  write_installer(file, r);

  ArchiveInfo info;
  std::vector<Walked> walked;
  ASSERT_EQ(validate_path(file, &info, &walked), 0) << fault.text;
  // Ten headers were put in, the odd one included: a record of a kind such as 0x0102 is walked and
  // counted like the others.
  EXPECT_EQ(info.records, 10u);
  EXPECT_EQ(info.members, 2u);
  EXPECT_EQ(info.member_bytes, 8192u);
  EXPECT_EQ(info.archive_offset, stub_length());
  // The 4 bytes added are the trailer behind the last record.
  EXPECT_EQ(info.file_length, stub_length() + r.bytes.size() + 4);
  ASSERT_EQ(walked.size(), 10u);
  EXPECT_EQ(walked[3].name, "CONFIG.DAT");
  // The next record follows the member's data without padding: a 26-byte header, then 8192 bytes.
  EXPECT_EQ(walked[4].offset, walked[3].offset + 26 + 8192);
  EXPECT_EQ(walked[7].name, "OLD\\GONE.EXE");
  EXPECT_EQ(walked[9].kind, 0x0102);

  // The reader walks the same chain and ends on the trailer's 4 bytes.
  int fd = file_open_read(file.c_str());
  // Unlike validation, this way of reading works with the file position: locate_archive sets it to
  // the first record, and each later call goes on from where the last one stopped.
  locate_archive(fd);
  EXPECT_EQ((uint64_t)file_position(fd), stub_length());
  RecordHeader h;
  size_t n = 0;
  std::string config;
  while (read_record(fd, &h)) {
    ASSERT_LT(n, walked.size());
    EXPECT_EQ(record_kind(&h), walked[n].kind);
    // After a REC_FILE header the position is at the member's data. They must be read in full or
    // skipped before the next read_record, which would otherwise take data for a header.
    if (record_kind(&h) == REC_FILE && record_size(&h) == 8192) {
      config.resize(8192);
      ASSERT_EQ(file_read(fd, config.data(), 8192), 8192);
    } else if (record_kind(&h) == REC_FILE) {
      skip_member(fd, &h);
    }
    n++;
  }
  EXPECT_EQ(n, walked.size());
  EXPECT_EQ(config, pattern(8192));
  // The read_record that returned false has also consumed the trailer, so the position is the end
  // of the file.
  EXPECT_EQ((uint64_t)file_position(fd), info.file_length);
  file_close(fd);
}

TEST(Archive, NoRecordsIsAValidArchive) {
  Scratch s;
  write_installer(s.path("setup"), Records{});
  ArchiveInfo info;
  ASSERT_EQ(validate_path(s.path("setup"), &info), 0) << fault.text;
  EXPECT_EQ(info.records, 0u);
  // With no records the archive starts at its own trailer, the last 4 bytes.
  EXPECT_EQ(info.archive_offset, info.file_length - 4);
}

TEST(Archive, ExecutableImageLengthIsTheWholeBareStub) {
  int fd = file_open_read(stub_path());
  uint64_t length = 0;
  // The length is worked out from the ELF image itself. It must equal the file's size, because
  // validation compares the trailer with the image's end.
  ASSERT_EQ(elf_image_length(fd, &length), 0);
  EXPECT_EQ(length, stub_length());
  file_close(fd);
}

// Damaged and unsafe files, each made from a good one.
struct Damage {
  // One way to spoil a good installer, with the message and offset expected of it. The offset
  // counts from the end of the spoiled file when negative and from the end of the image when
  // positive; 0 is the start of the file.
  const char* what;
  void (*mangle)(std::string* file, uint64_t image, uint64_t records_at_end);
  const char* fault;  // part of the message
  int64_t offset;     // from the end of the file when negative, -1: trailer
};

// The trailer is the last 4 bytes and holds the offset of the first record, low byte first.
void set_trailer(std::string* f, uint32_t v) { put_u32((uint8_t*)f->data() + f->size() - 4, v); }

// A checked-command marker put in at offset; with a non-zero byte at
// junk_at when that is set.
void insert_checked(std::string* f, uint64_t offset, int junk_at = 0) {
  RecordHeader h;
  record_encode(&h, REC_CHECKED, "");
  // 0 can stand for no junk, since byte 0 belongs to the kind and is never the one to spoil.
  if (junk_at) h.bytes[junk_at] = 1;
  // What follows moves back by 26 bytes. The trailer's value stays right as long as the marker
  // goes in behind the first record's start.
  f->insert(offset, reinterpret_cast<const char*>(h.bytes), RECORD_HEADER_SIZE);
}

// Offsets here follow from the good file: the directory record at image + 0, the member's header
// at + 26, its 11 data bytes at + 52, the command record at + 63 and the trailer at + 89. Changing
// the records of the test below shifts them. For example, a marker put in last starts 30 bytes
// before the end, 26 for itself and 4 for the trailer.
const Damage damages[] = {
    {"trailer beyond the end",
     [](std::string* f, uint64_t, uint64_t) { set_trailer(f, (uint32_t)f->size() + 100); },
     "beyond the end", -4},
    {"trailer in the last 25 bytes",
     [](std::string* f, uint64_t, uint64_t) { set_trailer(f, (uint32_t)f->size() - 20); },
     "executable image ends at", -4},
    {"trailer at 2^31", [](std::string* f, uint64_t, uint64_t) { set_trailer(f, 0x80000000u); },
     "beyond the end", -4},
    {"trailer at 2^32-1", [](std::string* f, uint64_t, uint64_t) { set_trailer(f, 0xFFFFFFFFu); },
     "beyond the end", -4},
    {"trailer into the middle of a record",
     [](std::string* f, uint64_t image, uint64_t) { set_trailer(f, (uint32_t)image + 5); },
     "executable image ends at", -4},
    {"member running past the trailer",
     [](std::string* f, uint64_t image, uint64_t) {
       // Only 37 bytes lie between the member's data and the trailer, 11 of data and the 26 of the
       // command record, so 5000 runs past it. The fault is placed at the member's header, image +
       // 26.
       put_u32((uint8_t*)f->data() + image + 26 + SIZE_OFFSET, 5000);
     },
     "runs past the archive trailer", 26},
    {"member size of 2^31 is a size, not a step back",
     [](std::string* f, uint64_t image, uint64_t) {
       // Read as a signed 32-bit number this would be negative and lead backwards; it has to fail
       // as too large instead.
       put_u32((uint8_t*)f->data() + image + 26 + SIZE_OFFSET, 0x80000000u);
     },
     "runs past the archive trailer", 26},
    {"junk between the last record and the trailer",
     [](std::string* f, uint64_t, uint64_t) { f->insert(f->size() - 4, "JUNKJUNK"); },
     "cut off by the archive trailer", -12},
    {"truncated file", [](std::string* f, uint64_t, uint64_t) { f->resize(f->size() - 30); }, "",
     -4},
    {"name without NUL",
     [](std::string* f, uint64_t image, uint64_t) {
       // The first record is a directory, so the wide name field is filled whole. The fault points
       // at the name, 4 bytes into the record.
       memset(f->data() + image + NAME_OFFSET, 'A', NAME_FIELD_SIZE);
     },
     "not terminated", 4},
    {"member name without NUL",
     [](std::string* f, uint64_t image, uint64_t) {
       // A member has the narrower field, and its record starts at 26, hence 30 for the name.
       memset(f->data() + image + 26 + NAME_OFFSET, 'A', MEMBER_NAME_FIELD_SIZE);
     },
     "not terminated", 30},
    {"bare stub", [](std::string* f, uint64_t image, uint64_t) { f->resize(image); },
     "no archive behind", -4},
    {"checked-command marker in front of a member",
     [](std::string* f, uint64_t image, uint64_t) { insert_checked(f, image + 26); },
     "checked-command marker not followed by a command record", 26},
    {"checked-command marker with bytes after its kind",
     [](std::string* f, uint64_t image, uint64_t) { insert_checked(f, image + 63, 9); },
     "checked-command marker: the bytes after its kind are not zero", 63},
    {"checked-command marker last",
     [](std::string* f, uint64_t, uint64_t) { insert_checked(f, f->size() - 4); },
     "checked-command marker not followed by a command record", -30},
    {"no executable image", [](std::string* f, uint64_t, uint64_t) { (*f)[1] = 'X'; },
     "no executable image", 0},
};

TEST(Archive, DamagedFilesAreRefusedWithTheFirstFaultAndItsOffset) {
  // One record each of a directory, a member with data and a command. The offsets in damages rest
  // on this order and on the 11 bytes of data.
  Records r;
  put(&r, REC_DIR, "D");
  put(&r, REC_FILE, "M.TXT", 0, 0, "member data");
  put(&r, REC_EXEC, "x");
  Scratch s;
  write_installer(s.path("good"), r);
  std::string good = read_file(s.path("good"));
  uint64_t image = stub_length();
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    // Each case spoils a fresh copy, so no damage carries over to the next.
    std::string f = good;
    d.mangle(&f, image, 0);
    write_file(s.path("bad"), f);
    ArchiveInfo info;
    ASSERT_EQ(validate_path(s.path("bad"), &info), -1);
    EXPECT_NE(std::string(fault.text).find(d.fault), std::string::npos) << fault.text;
    // The size is taken after the damage. With 8 bytes of junk put in, -12 is where they begin: 8
    // of junk and 4 of trailer.
    uint64_t expected = d.offset < 0 ? f.size() + d.offset : image + d.offset;
    if (d.offset == 0) expected = 0;
    // Cutting 30 bytes removes the command record and the trailer, so the last bytes of the
    // member's data stand where the trailer is looked for. What they decode to is incidental, so
    // only the refusal is checked.
    if (std::string(d.what) != "truncated file") {
      EXPECT_EQ(fault.offset, expected);
    }
  }
}

TEST(Archive, PathsLeavingTheInstallationDirectoryAreRefused) {
  // Both separators count, as do a leading separator, a colon and a component that is exactly two
  // dots, wherever it stands in the path.
  const char* unsafe[] = {"\\ETC", "/etc", "C:X", "..", "A\\..\\B", "A/../B", "..\\X", "A\\.."};
  // Dots are harmless when they are only part of a longer component, as in A..B, or when there are
  // three of them.
  const char* safe[] = {".", "A\\B", "...", "A..B", "..A", "A.\\.B"};
  const uint16_t kinds[] = {REC_DIR, REC_FILE, REC_STAMP, REC_DELETE, REC_DELTREE};
  Scratch s;
  for (uint16_t kind : kinds) {
    for (const char* name : unsafe) {
      SCOPED_TRACE(std::string(name) + " kind " + std::to_string(kind));
      Records r;
      // A valid record in front puts the tested one at 26, so the expected fault offset also shows
      // that the right record is blamed.
      put(&r, REC_DIR, ".");
      put(&r, kind, name);
      write_installer(s.path("bad"), r);
      ArchiveInfo info;
      EXPECT_EQ(validate_path(s.path("bad"), &info), -1);
      EXPECT_NE(std::string(fault.text).find("leaves the installation directory"),
                std::string::npos);
      EXPECT_EQ(fault.offset, stub_length() + 26 + NAME_OFFSET);
    }
    for (const char* name : safe) {
      if (kind == REC_DELTREE && std::string(name) == ".") continue;  // the directory itself
      SCOPED_TRACE(std::string(name) + " kind " + std::to_string(kind));
      Records r;
      put(&r, REC_DIR, ".");
      put(&r, kind, name);
      write_installer(s.path("ok"), r);
      ArchiveInfo info;
      EXPECT_EQ(validate_path(s.path("ok"), &info), 0) << fault.text;
    }
  }
  // A command text is no path: it goes to the interpreter as it stands.
  Records r;
  // As a path this text would be refused twice over, for its two dots and for its colon.
  put(&r, REC_EXEC, "..\\TOOL /X:Y");
  write_installer(s.path("cmd"), r);
  ArchiveInfo info;
  EXPECT_EQ(validate_path(s.path("cmd"), &info), 0) << fault.text;
}

// A deltree of no directory below the installation directory (an empty
// name once passed the check and failed the run as ": Invalid argument").
TEST(Archive, ADeltreeOfTheInstallationDirectoryItselfIsDamaged) {
  Scratch s;
  // Of these, only the names with an A lead to a directory below; the rest come down to nothing,
  // dots and separators.
  for (const char* name : {"", ".", ".\\.", "\\", ".\\", "A\\.", "./A"}) {
    SCOPED_TRACE(std::string("\"") + name + "\"");
    bool base = std::string(name).find('A') == std::string::npos;
    Records r;
    put(&r, REC_DIR, ".");
    put(&r, REC_DELTREE, name);
    write_installer(s.path("p"), r);
    ArchiveInfo info;
    if (!base) {
      EXPECT_EQ(validate_path(s.path("p"), &info), 0) << fault.text;
      continue;
    }
    EXPECT_EQ(validate_path(s.path("p"), &info), -1);
    // The name of the second record is blamed: 26 bytes for the record before it and 4 to the name
    // field.
    EXPECT_EQ(fault.offset, stub_length() + 26 + NAME_OFFSET);
    if (std::string(name) != "\\") {  // that one leaves it, and says so first
      EXPECT_STREQ(fault.text, "deltree names no directory below the installation directory");
    }
  }
}

// A member of 2 GiB and more is read and skipped as the size it is; the
// file is sparse, so this costs no disk.
TEST(Archive, MembersOfTwoGigabytesAndMoreAreSkippedForward) {
  Scratch s;
  std::string path = s.path("big");
  write_installer(path, Records{});
  uint64_t image = stub_length();
  // 2147483664 bytes, 16 more than 2^31. Taken as a signed 32-bit number it would be negative, and
  // a skip would go backwards.
  const uint32_t size = 0x80000010u;
  RecordHeader h;
  record_encode(&h, REC_FILE, "BIG.DAT", 0, 0, size);
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The header overwrites the trailer of the empty archive, which stood at this offset. A new one
  // is written behind the gap.
  ASSERT_EQ(pwrite(fd, h.bytes, 26, (off_t)image), 26);
  uint64_t trailer_at = image + 26 + size;
  uint8_t trailer[4];
  put_u32(trailer, (uint32_t)image);
  // Writing past the end extends the file; the member's data in between are never written and read
  // as zeros.
  ASSERT_EQ(pwrite(fd, trailer, 4, (off_t)trailer_at), 4);
  close(fd);

  ArchiveInfo info;
  ASSERT_EQ(validate_path(path, &info), 0) << fault.text;
  EXPECT_EQ(info.member_bytes, size);
  fd = file_open_read(path.c_str());
  locate_archive(fd);
  RecordHeader got;
  ASSERT_TRUE(read_record(fd, &got));
  skip_member(fd, &got);
  EXPECT_EQ((uint64_t)file_position(fd), trailer_at);
  // Only the 4 trailer bytes are left, too few for a header, so the walk ends here.
  EXPECT_FALSE(read_record(fd, &got));
  file_close(fd);
}

TEST(Paths, FormsAndTheNameBesideAPath) {
  // Only the separators change between the two forms; the case of the letters is kept.
  EXPECT_EQ(host_path("APP\\DATA\\A.DAT"), "APP/DATA/A.DAT");
  EXPECT_EQ(archive_path("app/data/a.dat"), "app\\data\\a.dat");
  struct Case {
    const char* path;
    const char* beside;
  } cases[] = {
      {"A.DAT", "T"},  // no directory part: the current directory
      {"APP/A.DAT", "APP/T"},
      {"/A.DAT", "/T"},
      {"/srv/x/APP/A.DAT", "/srv/x/APP/T"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_beside(c.path, "T"), c.beside) << c.path;
}

// The names are longer than a record's own field can hold: only a long
// text (archive/long.h) can name them, and validation refuses it then.
TEST(Paths, TheInstallersOwnFilesAreNamedByNoPath) {
  // A name is kept when one of its components matches, in whichever case, with either separator
  // and with or without more behind it. The partial-file name matches as a prefix, so that a
  // number and a file name may follow.
  const char* kept[] = {".installer-pinned-signer",        ".INSTALLER-PINNED-SIGNER",
                        "A\\.installer-incomplete-run",    ".installer-pinned-signer/X",
                        ".installer-partial-file-",        ".installer-partial-file-123-A.DAT",
                        "SUB/.Installer-Partial-File-9-B", "DATA\\.installer-pinned-version",
                        ".Installer-Directory-Lock",       ".Installer-Installation-Record"};
  // Near misses: a character short, a character more, or something in front of the dot. None of
  // them may match, or ordinary files would be refused.
  const char* others[] = {"",
                          ".",
                          ".installer-pinned-signe",
                          ".installer-pinned-signer2",
                          "X.installer-pinned-signer",
                          ".installer-partial-fil",
                          "A\\B\\C.DAT",
                          ".installer-installation-recor"};
  for (const char* name : kept) EXPECT_TRUE(name_kept_by_installer(name)) << name;
  for (const char* name : others) EXPECT_FALSE(name_kept_by_installer(name)) << name;
}

// A signature block: five records of kind, key and signature filled with
// the byte fill.
void put_block(Records* r, uint16_t kind, uint8_t fill) {
  SignatureBlock b;
  // A different fill for each block tells them apart; the bytes are no real key or signature, so
  // these cases concern only the blocks' place and form.
  memset(&b, fill, sizeof b);
  RecordHeader h[BLOCK_RECORDS];
  signature_block_encode(kind, &b, h);
  for (const RecordHeader& one : h) put_header(r, one);
}

TEST(SignatureRecords, BlocksStandWholeAndLastWhereValidationWantsThem) {
  struct Case {
    const char* what;
    std::function<void(Records*)> put;
    const char* fault;  // nullptr: accepted
  };
  // A signature may stand behind an endorsement, but an endorsement needs a signature behind it,
  // and neither a directory record nor another block may follow the signature.
  const Case cases[] = {
      {"an endorsement and a signature",
       [](Records* r) {
         put_block(r, REC_ENDORSEMENT, 1);
         put_block(r, REC_SIGNATURE, 2);
       },
       nullptr},
      {"an endorsement alone", [](Records* r) { put_block(r, REC_ENDORSEMENT, 1); },
       "endorsement block not followed by a signature block"},
      {"a record behind the signature",
       [](Records* r) {
         put_block(r, REC_SIGNATURE, 2);
         put(r, REC_DIR, "D");
       },
       "only the digest record may follow it"},
      {"two signatures",
       [](Records* r) {
         put_block(r, REC_SIGNATURE, 2);
         put_block(r, REC_SIGNATURE, 3);
       },
       "only the digest record may follow it"},
      {"an endorsement behind the signature",
       [](Records* r) {
         put_block(r, REC_SIGNATURE, 2);
         put_block(r, REC_ENDORSEMENT, 1);
       },
       "only the digest record may follow it"},
      {"a signature record's reserved field",
       [](Records* r) {
         SignatureBlock b{};
         RecordHeader h[BLOCK_RECORDS];
         signature_block_encode(REC_SIGNATURE, &b, h);
         // The field is changed after encoding, in the third record of the block, so a check of
         // the first record alone would miss it.
         put_u16(h[2].bytes + RESERVED_OFFSET, 1);
         for (const RecordHeader& one : h) put_header(r, one);
       },
       "signature record: reserved field is not zero"},
  };
  Scratch s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Records r;
    // Puts the blocks one record behind the archive's start, which the offsets below count in.
    put(&r, REC_DIR, ".");
    c.put(&r);
    write_installer(s.path("f"), r);
    ArchiveInfo info;
    int rc = validate_path(s.path("f"), &info);
    if (!c.fault) {
      EXPECT_EQ(rc, 0) << fault.text;
      // These offsets fit the one accepted case, an endorsement and then a signature. Another
      // accepted case with other blocks would need its own expected values.
      EXPECT_EQ(info.endorsement_offset, stub_length() + RECORD_HEADER_SIZE);
      EXPECT_EQ(info.signature_offset, stub_length() + RECORD_HEADER_SIZE + BLOCK_SIZE);
      continue;
    }
    EXPECT_EQ(rc, ARCHIVE_DAMAGED);
    EXPECT_NE(std::string(fault.text).find(c.fault), std::string::npos) << fault.text;
  }
}

TEST(Paths, TemporaryFileTakesThePlaceOfOneLeftBehind) {
  Scratch s;
  std::string t = s.path("out.tmp");
  write_file(t, "left by a killed run");
  // The old text is longer than what is written next, so if the file were merely opened again its
  // tail would show in the comparison below.
  int fd = create_temporary(DIR_HERE, t.c_str(), 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(file_write(fd, "new", 3), 3);
  file_close(fd);
  EXPECT_EQ(read_file(t), "new");
  // A directory at the name is no leftover file: it stays, and nothing is created.
  ASSERT_EQ(mkdir(s.path("dir.tmp").c_str(), 0700), 0);
  EXPECT_LT(create_temporary(DIR_HERE, s.path("dir.tmp").c_str(), 0600), 0);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(exists(s.path("dir.tmp")));
}

TEST(PackedStamp, PacksAndChecksDatesAndTimes) {
  LocalTime t;
  // The date holds the years since 1980 above bit 9, the month in 4 bits and the day in 5: 0x1C3B
  // is 14, 1 and 27. The time holds the hour above bit 11, the minute in 6 bits and half the
  // seconds in 5: 0x1460 is 2, 35 and 0.
  unpack_stamp(0x1C3B, 0x1460, &t);
  EXPECT_EQ(t.year, 1994);
  EXPECT_EQ(t.month, 1);
  EXPECT_EQ(t.day, 27);
  EXPECT_EQ(t.hour, 2);
  EXPECT_EQ(t.minute, 35);
  EXPECT_EQ(t.second, 0);
  uint16_t date, time;
  ASSERT_TRUE(pack_stamp(&t, &date, &time));
  EXPECT_EQ(date, 0x1C3B);
  EXPECT_EQ(time, 0x1460);

  // The years end at 2107 because 7 bits count at most 127 from 1980. The other cases lie just
  // outside a month, a day, an hour or a minute, with 29 February tried in a leap year and in the
  // year after it.
  struct Case {
    LocalTime t;
    bool valid;
  } cases[] = {
      {{1980, 1, 1, 0, 0, 0}, true},       {{2107, 12, 31, 23, 59, 58}, true},
      {{1979, 12, 31, 23, 59, 58}, false}, {{2108, 1, 1, 0, 0, 0}, false},
      {{2000, 2, 29, 0, 0, 0}, true},      {{1900 + 100 + 1, 2, 29, 0, 0, 0}, false},
      {{1994, 13, 1, 0, 0, 0}, false},     {{1994, 4, 31, 0, 0, 0}, false},
      {{1994, 1, 0, 0, 0, 0}, false},      {{1994, 1, 1, 24, 0, 0}, false},
      {{1994, 1, 1, 0, 60, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.t.year) + "-" + std::to_string(c.t.month) + "-" +
                 std::to_string(c.t.day) + " " + std::to_string(c.t.hour) + ":" +
                 std::to_string(c.t.minute));
    EXPECT_EQ(pack_stamp(&c.t, &date, &time), c.valid);
  }
  // Odd seconds are rounded down to the two-second step.
  LocalTime odd = {2001, 2, 3, 4, 5, 7};
  // Seconds are stored halved: 7 becomes 3, which unpacks to 6.
  ASSERT_TRUE(pack_stamp(&odd, &date, &time));
  unpack_stamp(date, time, &t);
  EXPECT_EQ(t.second, 6);
  // Packed values that are no date: month 0, day 0, second 30 (60 s).
  unpack_stamp(0x1C20, 0, &t);  // month 1, day 0
  // unpack_stamp only splits the bits and reports nothing, so the caller has to ask stamp_valid
  // before using the result.
  EXPECT_FALSE(stamp_valid(&t));
  unpack_stamp(0x1C3B, 0x001E, &t);  // 60 seconds
  EXPECT_FALSE(stamp_valid(&t));
}

}  // namespace
