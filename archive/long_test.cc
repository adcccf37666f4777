// Long texts in front of the records they name: read into the entry,
// and every way a package could misuse them refused as damage.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/entry.h"
#include "archive/identity.h"
#include "archive/long.h"
#include "archive/validate.h"
#include "platform/file.h"
#include "tests/support.h"

namespace {

// The entries of an installer file, or the fault that stops the walk.
struct Walk {
  // The result of validation. Unless it is ARCHIVE_OK, names and kinds stay empty and fault says
  // why.
  int rc;
  ArchiveFault fault;
  std::vector<std::string> names;
  std::vector<uint16_t> kinds;
};

// Validates the file first and reads its entries only when that succeeds, so a damaged package
// gives a fault and no names.
Walk walk_entries(const std::string& path) {
  Walk w{};
  int fd = file_open_read(path.c_str());
  ArchiveInfo info;
  w.rc = validate_archive(fd, &info, &w.fault);
  if (w.rc == ARCHIVE_OK) {
    Archive a;
    archive_open(&a, fd);
    a.file_length = info.file_length;
    EntryReader reader;
    // The archive stands behind the stub, so reading starts at the offset that validation found.
    entry_reader_begin(&reader, &a, info.archive_offset);
    Entry e;
    // Any result but ARCHIVE_OK ends the loop, the end of the archive and a failure alike. A walk
    // that stops early shows up as names missing from the list the test compares.
    while (entry_read(&reader, &e) == ARCHIVE_OK) {
      w.names.push_back(e.name);
      w.kinds.push_back(e.kind);
    }
    archive_close(&a);
  }
  file_close(fd);
  return w;
}

// All three are longer than the 21 bytes a field can hold: 38 bytes in two pieces, 35 in two, and
// 55 in three of 21, 21 and 13.
const std::string LONG_DIR = "usr\\share\\doc\\a-pager-with-a-long-name";
const std::string LONG_MEMBER = "README.Debian.with-more-than-twelve";
const std::string LONG_COMMAND = "chmod 600 usr/share/doc/a-pager-with-a-long-name/README";

// Puts a long text in front of each kind that may take one and reads the names back. Where there
// is a long text the entry's name must be that text, not the alias in the record's own field.
TEST(LongNames, EveryKindReadsItsLongTextAndItsAliasStaysInTheField) {
  Records r;
  put_long(&r, "the product name, longer than a field");
  RecordHeader word;
  // The record's own text is empty, so the product name can come from nowhere but the long text.
  word_record_encode(&word, WORD_PRODUCT, "");
  put_header(&r, word);
  // Has no long text and must keep the name in its field, which shows that the text before it went
  // to one record and no further.
  put(&r, REC_DIR, "usr");
  put_long(&r, LONG_DIR);
  put(&r, REC_DIR, "LON~1234");
  put_long(&r, LONG_MEMBER);
  put(&r, REC_FILE, "REA~0001.DEB", PACKED_TIME, PACKED_DATE, "notes\n");
  put_long(&r, LONG_MEMBER + ".stamped");
  put(&r, REC_STAMP, "REA~0002.STA", PACKED_TIME, PACKED_DATE);
  put_long(&r, LONG_DIR + "\\obsolete-file-name");
  put(&r, REC_DELETE, "LON~1234\\OBS~0003");
  put_long(&r, LONG_DIR + "\\old-cache");
  put(&r, REC_DELTREE, "OLD~0004");
  put_long(&r, LONG_COMMAND);
  // Another marker may stand between a long text and its record. It makes no entry of its own, so
  // the list below has just the command here.
  put(&r, REC_CHECKED);
  put(&r, REC_EXEC, "exit 0");
  // Exactly one piece, and exactly two full ones.
  put_long(&r, std::string(21, 'x') + ".txt");
  put(&r, REC_FILE, "X~0005.TXT", PACKED_TIME, PACKED_DATE, "");
  // The text ends exactly at the edge of a piece: remaining is 42, then 21, and no empty third
  // piece follows.
  put_long(&r, std::string(42, 'y'));
  put(&r, REC_FILE, "Y~0006", PACKED_TIME, PACKED_DATE, "");
  Scratch s;
  write_installer(s.path("setup"), r);
  Walk w = walk_entries(s.path("setup"));
  // Stops the test here on a fault, since the names would then be empty and comparing them would
  // tell nothing more.
  ASSERT_EQ(w.rc, ARCHIVE_OK) << w.fault.text;
  std::vector<std::string> expected = {"the product name, longer than a field",
                                       "usr",
                                       LONG_DIR,
                                       LONG_MEMBER,
                                       LONG_MEMBER + ".stamped",
                                       LONG_DIR + "\\obsolete-file-name",
                                       LONG_DIR + "\\old-cache",
                                       LONG_COMMAND,
                                       std::string(21, 'x') + ".txt",
                                       std::string(42, 'y')};
  EXPECT_EQ(w.names, expected);
}

// A piece with its remaining count set to n, and its text cut to what
// that count asks for.
RecordHeader piece(size_t remaining, const std::string& text) {
  // The encoder writes a correct first piece, and the count is then overwritten. With 21 letters
  // and a count of 30, the piece reads as the start of a text that still has 9 bytes to come.
  RecordHeader h;
  long_piece_encode(&h, text, 0);
  put_u16(h.bytes + LONG_REMAINING_OFFSET, (uint16_t)remaining);
  return h;
}

// One damaged package and a part of the message it must give. Unlike the cases for links, these do
// not check where the fault stands.
struct Misuse {
  const char* what;
  void (*write)(Records* r);
  const char* fault;
};

const Misuse misuses[] = {
    {"a long text last, before the trailer", [](Records* r) { put_long(r, LONG_DIR); },
     "long text not followed by the record it names"},
    {"a long text in front of a keep marker",
     [](Records* r) {
       put_long(r, LONG_DIR);
       put(r, REC_KEEP_ON);
     },
     "in front of a record that holds no name"},
    {"a long text in front of the dictionary marker",
     [](Records* r) {
       put_long(r, LONG_MEMBER);
       put(r, REC_ZDICT);
     },
     "in front of a record that holds no name"},
    {"a long text cut off by a record",
     [](Records* r) {
       // The count of 30 leaves 9 bytes due, but a directory follows instead of the next piece.
       put_header(r, piece(30, "abcdefghijklmnopqrstu"));
       put(r, REC_DIR, "A");
     },
     "long text cut off by a record"},
    {"two long texts in front of one record",
     [](Records* r) {
       // The first run is complete, 21 bytes and then 17, so the next piece starts a second text
       // while the first still waits for its record.
       put_long(r, LONG_DIR);
       put_long(r, LONG_DIR);
       put(r, REC_DIR, "A");
     },
     "a second one in front of one record"},
    {"a piece that holds a NUL",
     [](Records* r) {
       RecordHeader h = piece(25, "abcdefghijklmnopqrstu");
       // The bytes before the NUL number 5 where the count of 25 asks for a full piece of 21.
       h.bytes[NAME_OFFSET + 5] = 0;
       put_header(r, h);
     },
     "holds a NUL"},
    {"a piece of length 0", [](Records* r) { put_header(r, piece(0, "")); },
     "its length is 0 or over 1024"},
    {"a piece of length 1025",
     [](Records* r) { put_header(r, piece(1025, "abcdefghijklmnopqrstu")); },
     "its length is 0 or over 1024"},
    {"a piece that goes on from nowhere",
     [](Records* r) {
       // After 21 of 30 bytes the next piece must say 9, and this one says 5.
       put_header(r, piece(30, "abcdefghijklmnopqrstu"));
       put_header(r, piece(5, "abcde"));
     },
     "does not go on where the one before it ends"},
    // Escapes through long paths and names.
    {"an absolute long path",
     [](Records* r) {
       put_long(r, "\\etc\\a-directory-with-a-long-name");
       put(r, REC_DIR, "A");
     },
     "leaves the installation directory"},
    {"a long path with ..",
     [](Records* r) {
       // One ".." would lead back to the installation directory, and the second leads above it.
       put_long(r, "a-directory-with-a-long-name\\..\\..\\x");
       put(r, REC_DELETE, "A");
     },
     "leaves the installation directory"},
    {"a long deltree with ..",
     [](Records* r) {
       // The same escape written with "/", which counts as a separator in a path just as the
       // backslash does.
       put_long(r, "a/../../a-directory-with-a-long-name");
       put(r, REC_DELTREE, "A");
     },
     "leaves the installation directory"},
    {"a long path with an empty component",
     [](Records* r) {
       // The path holds two backslashes in a row, with a component of no bytes between them.
       put_long(r, "a-directory-with-a-long-name\\\\x");
       put(r, REC_DIR, "A");
     },
     "an empty component"},
    {"a long member name with a backslash",
     [](Records* r) {
       // The directory gives the member below a place, which leaves the member's name as the one
       // thing wrong.
       put(r, REC_DIR, ".");
       put_long(r, "a-member\\with-a-separator");
       put(r, REC_FILE, "A", 0, 0, "x");
     },
     "holds a path separator"},
    {"a long member name ..",
     [](Records* r) {
       put(r, REC_DIR, ".");
       put_long(r, std::string(".."));
       put(r, REC_FILE, "A", 0, 0, "x");
     },
     "is \".\" or \"..\""},
    {"a long member name of 256 bytes",
     [](Records* r) {
       put(r, REC_DIR, ".");
       put_long(r, std::string(256, 'm'));
       put(r, REC_FILE, "A", 0, 0, "x");
     },
     "over 255 bytes"},
    {"a long path with a component of 256 bytes",
     [](Records* r) {
       // The whole path has 258 bytes, far below the limit of 1024, so it is the limit on one
       // component that refuses it.
       put_long(r, "a\\" + std::string(256, 'd'));
       put(r, REC_DIR, "A");
     },
     "over 255 bytes"},
    // The installer's own files, which only a long text is long enough to
    // name, at every kind that names a path.
    {"a long member name that is the pinned signer",
     [](Records* r) {
       // Here and below, the names are proper paths that stay inside the directory. They are
       // refused because name_kept_by_installer knows them.
       put(r, REC_DIR, ".");
       put_long(r, ".installer-pinned-signer");
       put(r, REC_FILE, "A", 0, 0, "x");
     },
     "long path names a file the installer keeps for itself"},
    {"a long stamp name that is the marker, in capitals",
     [](Records* r) {
       // The comparison takes no notice of case, so capitals do not get a name past it.
       put(r, REC_DIR, ".");
       put_long(r, ".INSTALLER-INCOMPLETE-RUN");
       put(r, REC_STAMP, "A");
     },
     "long path names a file the installer keeps for itself"},
    {"a long directory below the pin's name",
     [](Records* r) {
       // A path that goes through such a name is refused too, not just one that ends in it.
       put_long(r, ".installer-pinned-signer\\sub");
       put(r, REC_DIR, "A");
     },
     "long path names a file the installer keeps for itself"},
    {"a long delete of the pin",
     [](Records* r) {
       put_long(r, ".installer-pinned-signer");
       put(r, REC_DELETE, "A");
     },
     "long path names a file the installer keeps for itself"},
    {"a long deltree of a temporary",
     [](Records* r) {
       // The name is found below a subdirectory as well, and with more text behind its fixed
       // beginning.
       put_long(r, "SUB\\.installer-partial-file-12-A.DAT");
       put(r, REC_DELTREE, "A");
     },
     "long path names a file the installer keeps for itself"},
};

// Checks each misuse with the validator alone, then runs a real installer on one of them to see
// that a refusal leaves the target directory as it was.
TEST(LongNames, MisusedLongTextsAreADamagedPackage) {
  Scratch s;
  for (const Misuse& m : misuses) {
    SCOPED_TRACE(m.what);
    Records r;
    m.write(&r);
    write_installer(s.path("bad"), r);
    Walk w = walk_entries(s.path("bad"));
    EXPECT_EQ(w.rc, ARCHIVE_DAMAGED);
    EXPECT_NE(std::string(w.fault.text).find(m.fault), std::string::npos) << w.fault.text;
  }
  // The installer refuses such a package whole: exit 2, nothing done.
  Records r;
  // This record is well formed and stands first. An installer that acted on records before
  // checking the whole package would create SAFE, and the last check would see it.
  put(&r, REC_DIR, "SAFE");
  put_long(&r, "a-directory-with-a-long-name\\..\\..\\outside");
  put(&r, REC_DIR, "A");
  write_installer(s.path("setup"), r);
  Scratch dir;
  RunResult run = install_bytes(dir, read_file(s.path("setup")));
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("leaves the installation directory"), std::string::npos) << run.err;
  // The installer file itself is all the directory may hold: neither SAFE nor A was made.
  EXPECT_EQ(names_in(dir.dir), (std::set<std::string>{"setup"}));
}

}  // namespace
