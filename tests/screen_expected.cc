/*
 * Replays the steps on a MemoryScreen and reads back its rows and cursor as an Expected. The video
 * backend is shared state, so calls must not overlap.
 */
#include "tests/screen_expected.h"

#include "platform/cp437.h"
#include "platform/video_memory.h"
#include "screen/screen.h"
#include "tests/screen_demo.h"
#include "tests/tmux.h"

Expected expected_after(const std::vector<std::string>& steps, bool utf8, bool stdout_is_console) {
  MemoryScreen m;
  memory_screen_init(&m, 80, 25);
  m.stdout_is_console = stdout_is_console;
  // The memory backend has to be selected before init_console() and the steps, which then act on
  // m.
  video_use_memory(&m);
  init_console();
  for (const std::string& step : steps) run_demo_step(step, "", false);
  // m is local, so the backend is switched away before it goes out of scope.
  video_use_terminal();
  Expected expected;
  for (int r = 0; r < 25; r++) {
    std::string row = memory_screen_row(&m, r);
    std::string translated;
    cp437_translate(row.data(), static_cast<int>(row.size()), utf8, &translated);
    expected.rows.push_back(right_trimmed(translated));
  }
  expected.cursor_x = m.cursor_column;
  expected.cursor_y = m.cursor_row;
  expected.cursor_visible = m.cursor_attr != -1;
  return expected;
}

std::string joined(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows) text += row + "\n";
  return text;
}
