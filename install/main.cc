// The installer: run in the directory that is to hold the package, it
// installs the archive appended to its own file and deletes itself.
#include <string>

#include "install/run.h"
#include "platform/process.h"
#include "screen/screen.h"

int main(int argc, char** argv) {
  (void)argc;
  // First of all: a file opened while 0, 1 or 2 is closed would take its
  // place, and the progress lines would be written into it.
  standard_handles_open();
  // The file to read is the running program as the system names it,
  // whatever the user typed to start it.
  std::string self;
  if (own_executable_path(argv[0], &self) == 0) argv[0] = self.data();
  char* args[] = {argv[0], nullptr};
  interrupts_install();
  init_console();
  return run_installation(1, args);
}
