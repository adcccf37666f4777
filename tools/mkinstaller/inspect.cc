#include "tools/mkinstaller/inspect.h"

#include "tools/mkinstaller/report.h"

static int exit_status(int inspected) {
  if (inspected == INSPECT_CANNOT_OPEN) return EXIT_SYSTEM_ERROR;
  if (inspected == INSPECT_DAMAGED) return EXIT_BAD_INPUT;
  return 0;
}

int list_installer(const char* path) { return exit_status(inspect_list(path, "mkinstaller")); }

int verify_installer(const char* path) { return exit_status(inspect_verify(path, "mkinstaller")); }
