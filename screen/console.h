// The console layer beneath the screen operations: the cursor, text written
// at it with wrap and scroll, clearing, and the cursor's shape, all on top
// of the video services (platform/video.h).
//
// Positions are (column, row), both counted from 1. The console keeps no
// copy of the cursor between operations: write_text reads it when it starts
// and sets it when it ends, so a command's output and the completion
// message continue from the same cursor.
#pragma once

#include <cstdint>

constexpr int CURSOR_HIDDEN = 0;
constexpr int CURSOR_NORMAL = 1;  // an underline in the lowest scan lines of the cell

// The attribute used when the console cannot tell one: light grey on black.
constexpr uint8_t DEFAULT_ATTRIBUTE = 0x07;

// Opens the video services and takes the screen size and the text attribute
// from the console. Called by init_console (screen/screen.h).
void start_console();

// Whether the console could not show a full screen, so that the screen
// operations write plain lines instead.
bool console_line_mode();
// The console's rows as start_console found them.
int console_rows();

// Puts the cursor at (column, row) when that is on the screen; otherwise
// does nothing.
void move_cursor(int column, int row);
// Writes code page 437 text at the cursor. BEL sounds a tone, BS moves one
// column left (not past column 1), LF one row down, CR to column 1; every
// other byte, other control bytes included, goes into the cell at the
// cursor. After the last column the cursor goes to the start of the next
// row, and below the last row the screen scrolls up one row. The cursor is
// left behind the last character written.
void write_text(const char* text);
// Blanks every cell in the text attribute and puts the cursor at (1, 1).
void clear_screen();
// CURSOR_HIDDEN or CURSOR_NORMAL; does not move the cursor.
void set_cursor_shape(int shape);

// Gives the console back in the middle of the run: the cursor shown in its
// normal shape at the start of a blank line below everything shown (the
// screen scrolls up a row when there is no such line).
void leave_console();
