// Names as they are printed: never a byte that a terminal would act on.
#include <string>

#include <gtest/gtest.h>

#include "archive/format.h"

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

}  // namespace
