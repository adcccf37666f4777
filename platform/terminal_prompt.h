// Asking the user something on the terminal of standard input: a key at a
// time (a pager's) or a line (an answer).
#pragma once

#include <cstddef>
#include <string>

// Whether standard input is a terminal.
bool input_is_terminal();
// The first of standard output and standard error that is a terminal, or
// -1 when neither is.
int terminal_output();
// The size of the terminal at fd; 24 rows of 80 columns when it does not
// say.
void terminal_size(int fd, int* rows, int* columns);
// One key from standard input, with echo and line editing off while it
// waits and put back before it returns. The byte, or -1: errno EINTR when
// an interrupt noted by interrupts_install (platform/process.h) came, 0
// when the input ended.
int terminal_read_key();
// One line from standard input in the terminal's own mode, its line end
// left out. 0; or -1 as terminal_read_key's.
int terminal_read_line(std::string* line);
