// Names as they are printed: never a byte that a terminal would act on.
#include <string>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "platform/cp437.h"

namespace {

TEST(PrintableName, ControlBytesAndBytesFrom0x7fAreEscaped) {
  struct Case {
    const char* name;
    const char* shown;
  } cases[] = {
      {"CONFIG.DAT", "CONFIG.DAT"},
      {"DATA\\USERS.DAT", "DATA\\USERS.DAT"},
      {" ~", " ~"},
      {"\x1b]2;owned\x07", "\\x1b]2;owned\\x07"},
      {"\x1b[2J", "\\x1b[2J"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"\x80\x9b\xff", "\\x80\\x9b\\xff"},
      {"A\tB\nC\r", "A\\x09B\\x0aC\\x0d"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(printable_name(c.name), c.shown) << c.shown;
}

// Where the locale is UTF-8, a name's characters stand as they are, in the
// listing as UTF-8 and on the screen as the code page 437 bytes that show
// them ("?" for one it has not); in the listing a control byte (C0 or C1),
// a byte of no character, a shortened or overlong form, a surrogate and a
// mark that turns the text are escaped, and on the screen shown by their
// bytes' glyphs, as every control byte there.
TEST(PrintableName, UTF8CharactersStandAsTheyAreWhereTheLocaleIsUTF8) {
  struct Case {
    const char* name;
    const char* listed;  // printable_name(name, true)
    const char* screen;  // cp437_from_utf8(name)
  } cases[] = {
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt", "caf\x82.txt"},
      {"Algorithm::Diff.3pm", "Algorithm::Diff.3pm", "Algorithm::Diff.3pm"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac", "??"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "?"},
      {"\xe2\x94\x80", "\xe2\x94\x80", "\xc4"},  // a box-drawing line
      {"a\x1b[2J", "a\\x1b[2J", "a\x1b[2J"},
      {"\xc2\x9b", "\\xc2\\x9b", "\xc2\x9b"},                            // C1 control U+009B
      {"\xc3", "\\xc3", "\xc3"},                                         // cut short at the end
      {"\xc3(", "\\xc3(", "\xc3("},                                      // not continued
      {"\xc0\xaf", "\\xc0\\xaf", "\xc0\xaf"},                            // overlong "/"
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\xed\xa0\x80"},               // a surrogate
      {"\xe2\x80\xae", "\\xe2\\x80\\xae", "\xe2\x80\xae"},               // right-to-left override
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\xf4\x90\x80\x80"},  // past U+10FFFF
      {"\xe9t\xe9", "\\xe9t\\xe9", "\xe9t\xe9"},                         // Latin-1, not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable_name(c.name));
    EXPECT_EQ(printable_name(c.name, true), c.listed);
    EXPECT_EQ(cp437_from_utf8(c.name), c.screen);
    // Elsewhere every byte from 0x7f on is escaped, as always.
    EXPECT_EQ(printable_name(c.name, false), printable_name(c.name));
  }
}

}  // namespace
