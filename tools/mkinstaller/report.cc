/*
 * Both functions end in report_fault_v under the name mkinstaller; a manifest fault is first
 * formatted into 1024 bytes, so a longer text is cut.
 */
#include "tools/mkinstaller/report.h"

#include <cstdarg>
#include <cstdio>

#include "archive/message.h"

void report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_fault_v("mkinstaller", format, args);
  va_end(args);
}

void manifest_report(const char* manifest, int line, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  report("%s:%d: %s", manifest, line, text);
}
