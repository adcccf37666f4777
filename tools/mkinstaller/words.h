// The manifest's words for the product's own texts: product, version,
// tagline, notice and start. Each is given at most once, in UTF-8, and
// kept in code page 437, the character set of the screen; each must fit
// the place the screen gives it.
#pragma once

#include <cstdint>
#include <string>

#include "archive/identity.h"

// Where the texts stand on the screen, and so how long they may be.
constexpr size_t TITLE_ROOM = 70;   // row 1 behind its ten blanks
constexpr size_t NOTICE_ROOM = 72;  // row 2 behind its eight blanks
// "Installation complete. Type " (28), the command, " <-' to start." (14):
// 79 columns, so that the message never reaches the last one.
constexpr size_t START_ROOM = 37;

struct Words {
  bool given[WORD_COUNT + 1] = {};
  std::string text[WORD_COUNT + 1];  // code page 437
  int line[WORD_COUNT + 1] = {};
};

// The word a directive names, or 0.
uint8_t word_of(const std::string& directive);
// One word's line: its text in code page 437 into *text and words. False,
// with *reason, for a text that is empty, given twice, holds a character
// code page 437 cannot show, or does not fit.
bool parse_word(uint8_t word, const std::string& utf8, Words& words, int line, std::string* text,
                std::string* reason);
// The texts together: row 1 must fit. False, with the line of the last of
// them and *reason, when it does not.
bool check_words(const Words& words, int* line, std::string* reason);
