// The code page 437 tables and the in-memory screen's own behaviour.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/cp437.h"
#include "platform/video_memory.h"

namespace {

// Decodes one UTF-8 sequence at text[*i] and moves *i past it; 0 on a
// malformed sequence.
uint32_t decode_utf8(const std::string& text, size_t* i) {
  unsigned char lead = static_cast<unsigned char>(text[*i]);
  int extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : -1;
  if (extra < 0 || *i + static_cast<size_t>(extra) >= text.size()) return 0;
  uint32_t code_point = extra == 0 ? lead : extra == 1 ? lead & 0x1F : lead & 0x0F;
  for (int k = 1; k <= extra; k++) {
    unsigned char next = static_cast<unsigned char>(text[*i + static_cast<size_t>(k)]);
    if ((next & 0xC0) != 0x80) return 0;
    code_point = code_point << 6 | (next & 0x3F);
  }
  *i += static_cast<size_t>(extra) + 1;
  return code_point;
}

TEST(Cp437Test, EveryByteHasItsOwnPrintableGlyph) {
  std::set<uint32_t> seen;
  for (int b = 1; b < 256; b++) {
    uint32_t code_point = cp437_code_point(static_cast<uint8_t>(b));
    EXPECT_FALSE(code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0))
        << "byte " << b << " has a control character";
    EXPECT_TRUE(seen.insert(code_point).second) << "byte " << b << " repeats a glyph";
    if (b >= 0x20 && b < 0x7F) {
      EXPECT_EQ(code_point, static_cast<uint32_t>(b));
    }
  }
  EXPECT_EQ(cp437_code_point(0x00), 0x20u);
}

// Anchors at the start and end of each stretch of the tables, so that a
// glyph left out or put twice shifts one of them.
TEST(Cp437Test, GlyphsOfTheTableEnds) {
  const struct {
    uint8_t byte;
    uint32_t code_point;
  } anchors[] = {
      {0x01, 0x263A}, {0x09, 0x25CB}, {0x1B, 0x2190}, {0x1F, 0x25BC}, {0x7F, 0x2302},
      {0x80, 0x00C7}, {0x9F, 0x0192}, {0xA0, 0x00E1}, {0xB0, 0x2591}, {0xB1, 0x2592},
      {0xB3, 0x2502}, {0xBF, 0x2510}, {0xC0, 0x2514}, {0xC4, 0x2500}, {0xD9, 0x2518},
      {0xDA, 0x250C}, {0xDB, 0x2588}, {0xDF, 0x2580}, {0xE0, 0x03B1}, {0xFE, 0x25A0},
      {0xFF, 0x00A0},
  };
  for (const auto& anchor : anchors) {
    EXPECT_EQ(cp437_code_point(anchor.byte), anchor.code_point) << "byte " << int(anchor.byte);
  }
}

TEST(Cp437Test, TranslationToUtf8DecodesToTheGlyphs) {
  std::string all;
  for (int b = 0; b < 256; b++) all.push_back(static_cast<char>(b));
  std::string utf8;
  cp437_translate(all.data(), static_cast<int>(all.size()), true, &utf8);
  size_t i = 0;
  for (int b = 0; b < 256; b++) {
    ASSERT_LT(i, utf8.size());
    EXPECT_EQ(decode_utf8(utf8, &i), cp437_code_point(static_cast<uint8_t>(b))) << "byte " << b;
  }
  EXPECT_EQ(i, utf8.size());
}

TEST(Cp437Test, AsciiStandInsArePrintableAndKeepTheScreenReadable) {
  for (int b = 0; b < 256; b++) {
    char c = cp437_ascii(static_cast<uint8_t>(b));
    EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << b;
    if (b >= 0x20 && b < 0x7F) {
      EXPECT_EQ(c, static_cast<char>(b));
    }
  }
  EXPECT_EQ(cp437_ascii(0xC4), '-');
  EXPECT_EQ(cp437_ascii(0xB3), '|');
  const uint8_t corners[] = {0xDA, 0xBF, 0xC0, 0xD9, 0xC5};
  for (uint8_t corner : corners) EXPECT_EQ(cp437_ascii(corner), '+');
  EXPECT_EQ(cp437_ascii(0xDB), '#');
  // The progress track must not look like the bar.
  EXPECT_NE(cp437_ascii(0xB1), cp437_ascii(0xDB));
  EXPECT_NE(cp437_ascii(0xB1), ' ');
}

// Standard output on a memory console behaves like a teletype at the
// cursor; elsewhere it is only collected.
TEST(MemoryScreenTest, StandardOutputOnTheConsoleLandsAtTheCursor) {
  MemoryScreen m;
  memory_screen_init(&m, 10, 3);
  m.stdout_is_console = true;
  m.cursor_row = 1;
  m.cursor_column = 7;
  video_use_memory(&m);
  video_write_stdout("abc\tde", 6, true);
  EXPECT_EQ(m.out, "abc\tde\n");
  // The text wraps at the row's end, and the line end below the last row
  // scrolls the screen.
  EXPECT_EQ(memory_screen_row(&m, 0), "       abc");
  EXPECT_EQ(memory_screen_row(&m, 1), "\tde       ");
  EXPECT_EQ(memory_screen_row(&m, 2), "          ");
  EXPECT_EQ(m.cursor_row, 2);
  EXPECT_EQ(m.cursor_column, 0);
  video_use_terminal();
}

TEST(MemoryScreenTest, WritesRunOnOverRowEndsAndStopAtTheScreenEnd) {
  MemoryScreen m;
  memory_screen_init(&m, 4, 2);
  video_use_memory(&m);
  EXPECT_EQ(video_write_chars("abcdefgh", 8, 0, 2, 0x1E), 0);
  EXPECT_EQ(memory_screen_row(&m, 0), "  ab");
  EXPECT_EQ(memory_screen_row(&m, 1), "cdef");
  EXPECT_EQ(memory_screen_attr(&m, 1, 3), 0x1E);
  EXPECT_EQ(video_set_cursor(2, 0), -1);
  EXPECT_EQ(video_write_cells('x', 0x07, 3, 1, 3), 0);
  EXPECT_EQ(memory_screen_row(&m, 1), "cdex");
  video_use_terminal();
}

}  // namespace
