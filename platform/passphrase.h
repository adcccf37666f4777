// Asking the user for a secret on the terminal.
#pragma once

#include <string>

// Writes prompt to the controlling terminal and reads one line from it with
// echo off, the line end left out. The terminal's modes are put back
// before it returns, whatever happened. 0; or -1 with errno: ENXIO (or
// what the open of /dev/tty said) when there is no terminal, EINTR when an
// interrupt noted by interrupts_install (platform/process.h) came while it
// waited, 0 when the terminal ended before a line end.
int terminal_read_secret(const char* prompt, std::string* secret);
