// How the packer tells the user what went wrong: one line on standard
// error, and the exit status.
#pragma once

constexpr int EXIT_SYSTEM_ERROR = 1;  // a file could not be opened, read, written or renamed
constexpr int EXIT_BAD_INPUT = 2;     // usage, manifest, sources, stub, or a damaged installer
constexpr int EXIT_NO_MEMORY = 3;     // memory ran out; nothing was written
// An interrupted build ends with 128 + the signal's number.

// "mkinstaller: " and the formatted text, as one line on standard error,
// control characters escaped (report_fault in archive/message.h).
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for a fault found on one line of a manifest:
// "mkinstaller: MANIFEST:LINE: " and the text.
void manifest_report(const char* manifest, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
