#include "tools/mkinstaller/inspect.h"

#include "tools/mkinstaller/report.h"

namespace {

constexpr char PROGRAM[] = "mkinstaller";

int exit_status(int inspected) {
  if (inspected == INSPECT_CANNOT_OPEN) return EXIT_SYSTEM_ERROR;
  if (inspected == INSPECT_DAMAGED) return EXIT_BAD_INPUT;
  return 0;
}

}  // namespace

int open_installer(const char* path, ArchiveInfo* info, RecordVisitor visit, int* handle) {
  return exit_status(inspect_open(path, PROGRAM, info, visit, nullptr, handle));
}

int check_whole_installer(const char* path, int handle, ArchiveInfo* info) {
  return exit_status(inspect_whole(path, PROGRAM, handle, info));
}

int list_installer(const char* path) { return exit_status(inspect_list(path, PROGRAM)); }

int verify_installer(const char* path) { return exit_status(inspect_verify(path, PROGRAM)); }
