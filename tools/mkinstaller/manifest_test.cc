// The packer's pieces in-process: reading a manifest, the dates, and the
// line that `list` prints for a record.
#include "tools/mkinstaller/manifest.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "archive/format.h"
#include "archive/identity.h"
#include "tools/mkinstaller/dates.h"
#include "tools/mkinstaller/inspect.h"

namespace {

// A test helper that returns a value can't use the ASSERT macros of GoogleTest, which need a void
// function. So a manifest that fails to parse is reported here with its line and reason, and the
// entries come back as they are; callers must check the size with ASSERT_EQ before they index.
std::vector<ManifestLine> parse_ok(const std::string& text) {
  std::vector<ManifestLine> entries;
  ManifestError error{};
  EXPECT_TRUE(parse_manifest(text, &entries, &error)) << error.line << ": " << error.reason;
  return entries;
}

TEST(Manifest, ReadsEveryDirectiveWithItsLineAndTheArchiveForm) {
  // Comments, blank lines, blanks and tabs around and between words, and a
  // DOS line end: none of them reach the records.
  std::vector<ManifestLine> e = parse_ok(
      "# a package\n"
      "\n"
      "  keep\t\n"
      "dir DATA\r\n"
      "\tfile   data/config.dat   CONFIG.DAT\n"
      "dir DATA/SUB\n"
      "endkeep\n"
      "dir .\n"
      "file bin/prog.exe\n"
      "stamp STAMP.TXT\n"
      "stamp OLD.TXT 1994-01-27 02:35:01\n"
      "   # an indented comment\n"
      "delete OLD/GONE.EXE\n"
      "exec   a  b # c\t \n"
      "dir DATA");  // no line end on the last line
  // The line is part of what is compared, since later messages about a record name it. The source
  // stays empty for records other than REC_FILE.
  struct Expected {
    uint16_t kind;
    int line;
    const char* name;
    const char* source;
  };
  const Expected expected[] = {
      {REC_KEEP_ON, 3, "", ""},
      {REC_DIR, 4, "DATA", ""},
      {REC_FILE, 5, "CONFIG.DAT", "data/config.dat"},
      {REC_DIR, 6, "DATA\\SUB", ""},
      {REC_KEEP_OFF, 7, "", ""},
      {REC_DIR, 8, ".", ""},
      {REC_FILE, 9, "prog.exe", "bin/prog.exe"},
      {REC_STAMP, 10, "STAMP.TXT", ""},
      {REC_STAMP, 11, "OLD.TXT", ""},
      {REC_DELETE, 13, "OLD\\GONE.EXE", ""},
      {REC_EXEC, 14, "a  b # c", ""},
      {REC_DIR, 15, "DATA", ""},
  };
  // The index is used on both lists below, so a different count has to end the test here.
  ASSERT_EQ(e.size(), std::size(expected));
  for (size_t i = 0; i < e.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(e[i].kind, expected[i].kind);
    EXPECT_EQ(e[i].line, expected[i].line);
    EXPECT_EQ(e[i].name, expected[i].name);
    EXPECT_EQ(e[i].source, expected[i].source);
  }
  // Both stamps are REC_STAMP; the flag alone tells one that takes its date from the build from
  // one that the manifest dates.
  EXPECT_FALSE(e[7].dated);
  ASSERT_TRUE(e[8].dated);
  // Packed as written, the odd second rounded down.
  EXPECT_EQ(e[8].date, 0x1C3B);
  // The time 02:35:01 packs as 2 << 11 | 35 << 5 | 0 = 0x1460, the seconds counted in twos. The
  // date above is 14 years after 1980: 14 << 9 | 1 << 5 | 27 = 0x1C3B.
  EXPECT_EQ(e[8].time, 0x1460);
}

// A package that would install nothing is surely a slip: the fault names
// the last line read.
TEST(Manifest, AManifestWithNoRecordIsRefused) {
  for (const char* text : {"", "# nothing\n\n   \n"}) {
    std::vector<ManifestLine> entries;
    ManifestError error{};
    EXPECT_FALSE(parse_manifest(text, &entries, &error));
    EXPECT_EQ(error.line, *text ? 3 : 1);
    EXPECT_NE(error.reason.find("nothing to install"), std::string::npos) << error.reason;
  }
}

TEST(Manifest, AKeepSectionMayRunToTheEnd) {
  // x.dat does not exist and need not: parsing opens no source of a file line.
  std::vector<ManifestLine> e = parse_ok("dir .\nkeep\ndir DATA\nfile x.dat\n");
  // The four records are those of the four lines; the end of the text adds no REC_KEEP_OFF for the
  // open section.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[1].kind, REC_KEEP_ON);
}

// The first and the last case are the ends of what a packed date can hold: seven bits of years
// from 1980 reach 2107, and seconds in steps of two end at 58. The two between them try the leap
// rule for centuries: 2000 has a 29 February, 2100 has none.
TEST(Dates, EpochSecondsBecomeTheUtcCalendarAcrossThePackedRange) {
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {315532800, "1980-01-01 00:00:00"},  {759638100, "1994-01-27 02:35:00"},
      {951868798, "2000-02-29 23:59:58"},  {4107542400, "2100-03-01 00:00:00"},  // no 29 February
      {4354819198, "2107-12-31 23:59:58"},
  };
  for (const Case& c : cases) {
    LocalTime t;
    ASSERT_EQ(seconds_to_utc_time((time_t)c.seconds, &t), 0);
    EXPECT_EQ(format_time(&t), c.text) << c.seconds;
  }
}

// The refused texts are mostly ones that the C library's number parsers would take whole or in
// part, such as " 5", "+5" or the 1 of "1e9". The last one is a number, but far above what int64_t
// holds.
TEST(Dates, EpochIsDecimalDigitsOnly) {
  struct Case {
    const char* text;
    bool ok;
    int64_t seconds;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"759638100", true, 759638100},
      {"007", true, 7},
      {"", false, 0},
      {"-1", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"1e9", false, 0},
      {"0x10", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No accepted text gives -1, so a parser that returns true without storing a value is caught.
    int64_t seconds = -1;
    EXPECT_EQ(parse_epoch(c.text, &seconds), c.ok);
    // What a refused text leaves in seconds is not laid down here.
    if (c.ok) {
      EXPECT_EQ(seconds, c.seconds);
    }
  }
}

TEST(Dates, DateAndTimeWordsHaveOneForm) {
  LocalTime t;
  // The odd second 59 survives parsing; it is packing a date that rounds it down.
  ASSERT_TRUE(parse_date_time("2107-12-31", "23:59:59", &t));
  EXPECT_EQ(format_time(&t), "2107-12-31 23:59:59");
  // Except for "19940127" with "023500", each pair has one word in the right form, so the fault of
  // the other must be enough to refuse it: a missing zero, a wrong separator, a letter for a
  // digit, a field too few or a digit too many.
  const char* const bad[][2] = {
      {"1994-1-27", "02:35:00"},  {"1994-01-27", "2:35:00"},   {"1994/01/27", "02:35:00"},
      {"1994-01-27", "02-35-00"}, {"1994-01-2x", "02:35:00"},  {"19940127", "023500"},
      {"1994-01-27", "02:35"},    {"1994-01-27", "02:35:000"},
  };
  for (const auto& b : bad) EXPECT_FALSE(parse_date_time(b[0], b[1], &t)) << b[0] << " " << b[1];
}

TEST(List, OneLineForEachKindOfRecord) {
  struct Case {
    uint16_t kind;
    const char* name;
    uint16_t date, time;
    uint32_t size;
    const char* line;
  };
  // The columns are fixed, so a kind without a size or date leaves blanks and the name stays in
  // its place. The invalid date prints the date field, then the time field, in hexadecimal, padded
  // to the 19 characters of a real date. Kinds without a name of their own print as decimal
  // numbers; 0x0102 gives 258, which shows that both bytes of the field are read.
  const Case cases[] = {
      {REC_KEEP_ON, "", 0, 0, 0, "     33295  keep"},
      {REC_DIR, "DATA\\SUB", 0, 0, 0,
       "     33295  dir                                       DATA\\SUB"},
      {REC_FILE, "CONFIG.DAT", 0x1C3B, 0x1460, 8192,
       "     33295  file           8192  1994-01-27 02:35:00  CONFIG.DAT"},
      {REC_FILE, "EMPTY", 0x1C3B, 0x1460, 0,
       "     33295  file              0  1994-01-27 02:35:00  EMPTY"},
      {REC_STAMP, "STAMP.TXT", 0x1C3B, 0x1460, 77,
       "     33295  stamp                1994-01-27 02:35:00  STAMP.TXT"},
      // Fields that hold no date are shown as they stand.
      {REC_FILE, "BAD.DAT", 0x0000, 0xFFFF, 1,
       "     33295  file              1  invalid 0000 ffff    BAD.DAT"},
      {REC_EXEC, "echo  hi", 0, 0, 0,
       "     33295  exec                                      echo  hi"},
      {12, "", 0, 0, 0, "     33295  kind 12"},
      {0x0102, "X", 0, 0, 0, "     33295  kind 258                                   X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RecordHeader h;
    // record_encode takes the time before the date, the other way round from the fields of Case.
    record_encode(&h, c.kind, c.name, c.time, c.date, c.size);
    EXPECT_EQ(record_line(33295, &h), c.line);
  }
}

}  // namespace

// Names with blanks: a word that begins with a quote runs to its closing
// quote. Commands and the product's texts keep their quotes, since they
// are taken as written.
TEST(Manifest, QuotedWordsHoldBlanksAndTheirEscapes) {
  struct Case {
    const char* line;
    uint16_t kind;
    const char* name;
    const char* source;
  };
  const Case cases[] = {
      {"file \"with space.txt\"", REC_FILE, "with space.txt", "with space.txt"},
      {"file \"a dir/b c.txt\" \"B C.TXT\"", REC_FILE, "B C.TXT", "a dir/b c.txt"},
      {"file \"say \\\"hi\\\".txt\"", REC_FILE, "say \"hi\".txt", "say \"hi\".txt"},
      // "\\" is one backslash; any other backslash is kept, a separator.
      {"dir \"My Dir\\\\Sub\"", REC_DIR, "My Dir\\Sub", ""},
      {"dir \"My Dir\\Sub\"", REC_DIR, "My Dir\\Sub", ""},
      {"delete \"OLD FILE.TXT\"", REC_DELETE, "OLD FILE.TXT", ""},
      {"stamp \"LAST RUN\" 2026-12-22 12:00:00", REC_STAMP, "LAST RUN", ""},
      // A quote inside a word is an ordinary character, as it always was.
      {"file it\"s", REC_FILE, "it\"s", "it\"s"},
      {"exec echo \"a  b\" 'c\"", REC_EXEC, "echo \"a  b\" 'c\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string text = std::string("dir .\ndir \"My Dir\"\n") + c.line + "\n";
    std::vector<ManifestLine> e = parse_ok(text);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[2].kind, c.kind);
    EXPECT_EQ(e[2].name, c.name);
    EXPECT_EQ(e[2].source, c.source);
  }
}

TEST(Manifest, AQuoteThatIsNotClosedIsAFaultOfItsLine) {
  struct Case {
    const char* line;
    const char* reason;
  };
  // In the second case the backslash escapes the last quote, so the word never closes. The empty
  // word of the fourth is well formed; it fails later, as a source from which no name can be
  // taken.
  const Case cases[] = {
      {"file \"with space.txt", "unterminated quote: \"with space.txt has no closing \""},
      {"file \"a\\\"", "unterminated quote: \"a\\\" has no closing \""},
      {"file \"a\"b",
       "text right after the closing quote of \"a\"; a quoted word ends at its quote"},
      {"file \"\"", "source \"\" ends in no file name; give NAME"},
      {"tree \"src dir", "unterminated quote: \"src dir has no closing \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<ManifestLine> entries;
    ManifestError error{};
    // The comment line in front shows that the fault's line number counts lines that give no
    // record.
    EXPECT_FALSE(parse_manifest(std::string("dir .\n# note\n") + c.line + "\n", &entries, &error));
    EXPECT_EQ(error.line, 3);
    EXPECT_EQ(error.reason, c.reason);
  }
}

// The default target stands behind the product's words, wherever its line
// is, as the host writes it; any form but a plain absolute path below a
// top-level directory is refused on its line.
TEST(Manifest, TheTargetLineNamesOnePlainAbsoluteDirectory) {
  // The product and target lines come last but one in the text and still lead the entries: five
  // lines give word, target, dir, file, exec.
  std::vector<ManifestLine> e =
      parse_ok("dir .\nfile A\ntarget \"/opt/my product\"\nproduct P\nexec x\n");
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].kind, REC_WORD);
  EXPECT_EQ(e[1].kind, REC_TARGET);
  EXPECT_EQ(e[1].name, "/opt/my product");
  // Moving a record to the front does not renumber it: its line stays that of the text, so
  // messages point where the user wrote it.
  EXPECT_EQ(e[1].line, 3);
  EXPECT_EQ(e[2].kind, REC_DIR);

  struct Case {
    const char* lines;
    int line;
    const char* reason;
  };
  const Case cases[] = {
      {"target opt/x", 1, "default target is not an absolute path: \"opt/x\""},
      {"target /usr", 1,
       "default target is the root or a directory at its top; a package names a directory of its "
       "own below one: \"/usr\""},
      {"target /opt/x/../../etc", 1,
       "default target has a \".\" or \"..\" component: "
       "\"/opt/x/../../etc\""},
      {"target", 1, "expected \"target DIR\""},
      {"target /opt/a\n# b\ntarget /opt/b", 3, "a second target line; the first is on line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    std::vector<ManifestLine> entries;
    ManifestError error{};
    // The dir line behind each case makes the rest of the manifest valid, so that only the target
    // line can be at fault.
    EXPECT_FALSE(parse_manifest(std::string(c.lines) + "\ndir .\n", &entries, &error));
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.reason, c.reason);
  }
}

TEST(Manifest, TheWordsOfAnUninstallNeedTheRecordAndAPlainName) {
  // The exec-uninstall line stands before the record line it needs and is accepted: the need is
  // judged over the whole manifest, not at the line.
  std::vector<ManifestLine> e = parse_ok(
      "dir .\nexec-uninstall systemctl stop quor.service\nrecord\nproduct P\nuninstaller U\n");
  ASSERT_EQ(e.size(), 5u);
  // The record word among the product's, the words of an uninstall of
  // their own kind behind the rest of the front.
  EXPECT_EQ(e[0].kind, REC_WORD);
  EXPECT_EQ(e[1].kind, REC_RECORD_WORD);
  EXPECT_EQ(e[2].kind, REC_UNINSTALL_WORD);
  EXPECT_EQ(e[2].word, RECORD_WORD_EXEC_UNINSTALL);
  EXPECT_EQ(e[2].name, "systemctl stop quor.service");
  EXPECT_EQ(e[3].kind, REC_UNINSTALL_WORD);
  EXPECT_EQ(e[3].word, RECORD_WORD_UNINSTALLER);
  EXPECT_EQ(e[3].name, "U");
  EXPECT_EQ(e[4].kind, REC_DIR);

  struct Case {
    const char* lines;
    int line;
    const char* reason;
  };
  const Case cases[] = {
      {"dir .\nexec-uninstall x\nuninstaller U", 2,
       "an uninstall removes what the installation record lists: add a record line"},
      {"record\nuninstaller a/b", 2,
       "uninstaller \"a/b\" is not a plain file name for the installation directory"},
      {"record\nuninstaller ..", 2,
       "uninstaller \"..\" is not a plain file name for the installation directory"},
      {"record\nuninstaller C:UNINST", 2,
       "uninstaller \"C:UNINST\" is not a plain file name for the installation directory"},
      {"record\nuninstaller .installer-directory-lock", 2,
       "uninstaller name \".installer-directory-lock\" has 25 characters; at most 21 fit"},
      {"record\nuninstaller A\nuninstaller B", 3, "a second uninstaller line"},
      {"record\nuninstaller", 2, "expected \"uninstaller NAME\""},
      {"record\nexec-uninstall", 2, "expected \"exec-uninstall COMMAND\""},
      {"record\nuninstaller UNINST\ndir .\nfile a UNINST", 2,
       "uninstaller \"UNINST\" is a path the package installs (line 4)"},
      {"record\nuninstaller BIN\ndir BIN", 2,
       "uninstaller \"BIN\" is a path the package installs (line 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    std::vector<ManifestLine> entries;
    ManifestError error{};
    // The file "a" in one case exists nowhere; the collision is found from the names alone.
    EXPECT_FALSE(parse_manifest(std::string(c.lines) + "\ndir .\n", &entries, &error));
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.reason, c.reason);
  }
}
