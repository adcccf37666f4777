// Code page 437, the character set of everything the installer shows, and
// its translation for terminals that speak something else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The Unicode code point of the glyph that code page 437 shows for byte b.
// Every byte has a glyph, the control bytes 0x01 to 0x1F and 0x7F included
// (a TAB shows as a circle, not as a jump to the next tab stop); 0x00 shows
// as a blank.
uint32_t cp437_code_point(uint8_t b);

// A printable ASCII character (0x20 to 0x7E) that stands in for byte b on a
// terminal that cannot show the glyph: '-' and '|' for lines, '+' for
// corners and crossings, '#' for solid blocks, the bare letter for an
// accented one. The light shades stay apart from the solid block so that a
// progress bar can still be told from its track.
char cp437_ascii(uint8_t b);

// Appends the translation of length bytes of text to out: UTF-8 when utf8
// is true, the ASCII stand-ins otherwise. Either way the result holds no
// control character, so no byte of a text can start an escape sequence.
void cp437_translate(const char* text, int length, bool utf8, std::string* out);

// Whether the locale's character set is UTF-8, by its name alone: the
// first of LC_ALL, LC_CTYPE and LANG that is set.
bool locale_is_utf8();

// The character that text begins with, when it is UTF-8 that a terminal
// shows as a character: the shortest form of a code point up to U+10FFFF
// that is no surrogate, no control (U+0080 to U+009F) and none of the
// marks that turn or hide the text around them (the direction marks and
// embeddings, the zero-width ones, the line and paragraph separators).
// Its length in bytes (1 to 4) and its code point; 0 for anything else,
// an ASCII control byte included.
size_t utf8_shown_character(const char* text, uint32_t* code_point);

// The byte whose glyph code page 437 shows for code_point (0x20 to 0xFF, or
// a control byte's glyph), or -1 when it has none.
int cp437_byte_of(uint32_t code_point);

// text as the screen shows it where the locale is UTF-8: every character
// of more than one byte that UTF-8 gives, as the code page 437 byte that
// shows it, or "?" where the code page has none (one column, as on a
// terminal); every other byte as it is, shown by its glyph as always (a
// TAB as a circle). Where the locale is something else the screen shows
// the bytes themselves, as it always did.
std::string cp437_from_utf8(const char* text);
