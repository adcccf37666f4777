// What a terminal must show after the steps of tests/screen_demo.h: the
// same steps run on the in-memory screen, whose layout the screen's own
// tests check cell by cell. For the tests that run screen_demo_driver in
// tmux.
#pragma once

#include <string>
#include <vector>

struct Expected {
  std::vector<std::string> rows;  // in the terminal's character set, trailing blanks trimmed
  int cursor_x;
  int cursor_y;
  bool cursor_visible;
};

// The 80x25 in-memory screen after steps; utf8 picks the character set
// its rows are shown in. The terminal backend is selected again after.
Expected expected_after(const std::vector<std::string>& steps, bool utf8, bool stdout_is_console);

// The rows, each followed by a line end.
std::string joined(const std::vector<std::string>& rows);
