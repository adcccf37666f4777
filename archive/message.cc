#include "archive/message.h"

#include <cstdio>

#include "archive/format.h"

void report_fault_v(const char* program, const char* format, va_list args) {
  // Whatever went to standard output comes first, as it was printed first.
  fflush(stdout);
  char line[1024];
  vsnprintf(line, sizeof line, format, args);
  fprintf(stderr, "%s: %s\n", program, printable_name(line).c_str());
}

void report_fault(const char* program, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_fault_v(program, format, args);
  va_end(args);
}
