// A fixture for tests on an in-memory 80x25 console (the screen's own tests
// and the installation run's), with ways to look at it in the console's own
// terms, positions counted from 1.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/video_memory.h"
#include "screen/screen.h"

class MemoryConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { memory_screen_init(&m, 80, 25); }
  void TearDown() override { video_use_terminal(); }

  // Selects the screen as the test has set it up and starts the console;
  // the calls of the start-up are not kept.
  void start() {
    video_use_memory(&m);
    init_console();
    m.calls.clear();
  }

  std::string row(int r) const { return memory_screen_row(&m, r - 1); }
  uint8_t attr(int column, int r) const { return memory_screen_attr(&m, r - 1, column - 1); }
  int cursor_column() const { return m.cursor_column + 1; }
  int cursor_row() const { return m.cursor_row + 1; }

  // Puts text straight into the cells, as if it had been there before.
  void poke(int column, int r, const std::string& text) {
    for (size_t i = 0; i < text.size(); i++) {
      m.chars[static_cast<size_t>(r - 1) * 80 + static_cast<size_t>(column - 1) + i] =
          static_cast<uint8_t>(text[i]);
    }
  }

  int count(int kind) const {
    int n = 0;
    for (const MemoryCall& call : m.calls) n += call.kind == kind;
    return n;
  }

  MemoryScreen m;
};

// A row of 80 cells: text from column 1, blanks after it.
inline std::string padded(const std::string& text) {
  std::string row = text;
  row.resize(80, ' ');
  return row;
}
