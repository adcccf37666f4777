#include "tools/mkinstaller/report.h"

#include <cstdarg>
#include <cstdio>

#include "archive/paths.h"

void report(const char* format, ...) {
  // Whatever went to standard output comes first, as it was printed first.
  fflush(stdout);
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // Names in the line come from manifests, packages and directories: no
  // control character of theirs reaches the terminal.
  fprintf(stderr, "mkinstaller: %s\n", printable_name(line).c_str());
}

void report_line(const char* manifest, int line, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  report("%s:%d: %s", manifest, line, text);
}
