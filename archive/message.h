// The one-line messages on standard error of the tools that look into and
// make installer files.
#pragma once

#include <cstdarg>
#include <string>

// "program: " and the formatted text, as one line on standard error, after
// whatever went to standard output so far. Control characters are escaped
// (printable_name in archive/format.h): the text may hold names from a
// package, a manifest or a directory.
void report_fault(const char* program, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void report_fault_v(const char* program, const char* format, va_list args);

// text as it is when it holds at most max bytes; otherwise its beginning,
// "..." and its end, max bytes in all, for a name in a line that must keep
// what follows the name (a failure's reason) in sight.
std::string shortened_in_middle(const std::string& text, size_t max);
