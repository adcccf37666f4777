// Drives the screen operations on the real terminal, for the tmux tests:
//   screen_demo_driver DIR STEP...
// with the steps of tests/screen_demo.h.
#include <cstdio>
#include <string>

#include "screen/screen.h"
#include "tests/screen_demo.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: screen_demo_driver DIR STEP...\n");
    return 2;
  }
  init_console();
  for (int i = 2; i < argc; i++) {
    if (!run_demo_step(argv[i], argv[1], true)) {
      leave_screen();
      std::fprintf(stderr, "screen_demo_driver: unknown step %s\n", argv[i]);
      return 2;
    }
  }
  return 0;
}
