/*
 * Turns the text of a manifest directive from UTF-8 into code page 437 and holds it to its room on
 * the screen. word_of gives the number that parse_word takes; parse_word decodes one code point at
 * a time, looks up its byte and records the result in the caller's Words. check_words reads that
 * same Words, so it belongs after the lines have been parsed: texts that fit singly can still be
 * too long together.
 */
#include "tools/mkinstaller/words.h"

#include <cstdio>
#include <map>

#include "platform/cp437.h"

namespace {

// The byte of code page 437 that shows code point c, for the bytes a text
// may hold: the printable ones, no control byte.
bool cp437_byte(uint32_t c, char* out) {
  // Built once, on the first call, by inverting the byte-to-code-point table. A code point below
  // 0x20, such as a tab, finds no entry and is refused.
  static const std::map<uint32_t, uint8_t> bytes = [] {
    std::map<uint32_t, uint8_t> m;
    for (int b = 0x20; b <= 0xFF; b++)
      if (b != 0x7F) m[cp437_code_point((uint8_t)b)] = (uint8_t)b;
    m.erase(0xA0);  // the no-break space, which shows as a blank
    return m;
  }();
  auto found = bytes.find(c);
  if (found == bytes.end()) return false;
  *out = (char)found->second;
  return true;
}

// The next code point of UTF-8 text at *i, or -1 when the bytes there are
// no UTF-8.
long next_code_point(const std::string& text, size_t* i) {
  unsigned char b = (unsigned char)text[*i];
  int more = b < 0x80             ? 0
             : (b & 0xE0) == 0xC0 ? 1
             : (b & 0xF0) == 0xE0 ? 2
             : (b & 0xF8) == 0xF0 ? 3
                                  : -1;
  if (more < 0) return -1;
  long c = more == 0 ? b : more == 1 ? (b & 0x1F) : more == 2 ? (b & 0x0F) : (b & 0x07);
  // Tested before the loop reads on, so a sequence cut off by the end of the text is refused; *i
  // moves only on success.
  if (more > 0 && *i + more >= text.size()) return -1;
  for (int k = 1; k <= more; k++) {
    unsigned char n = (unsigned char)text[*i + k];
    if ((n & 0xC0) != 0x80) return -1;
    c = (c << 6) | (n & 0x3F);
  }
  // The shortest form only, and no surrogate or value beyond U+10FFFF.
  static const long LEAST[] = {0, 0x80, 0x800, 0x10000};
  // C3 A9 gives (3 << 6) | 0x29 = 0xE9 and passes; C0 80 gives 0, below the 0x80 that two bytes
  // must reach, and fails.
  if (c < LEAST[more] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return -1;
  *i += more + 1;
  return c;
}

size_t room_of(uint8_t word) {
  if (word == WORD_NOTICE) return NOTICE_ROOM;
  if (word == WORD_START) return START_ROOM;
  return TITLE_ROOM;
}

}  // namespace

uint8_t word_of(const std::string& directive) {
  for (uint8_t w = WORD_PRODUCT; w <= WORD_COUNT; w++)
    if (directive == word_name(w)) return w;
  return 0;
}

bool parse_word(uint8_t word, const std::string& utf8, Words& words, int line, std::string* text,
                std::string* reason) {
  const char* name = word_name(word);
  if (utf8.empty()) {
    *reason = std::string("expected \"") + name + " TEXT\"";
    return false;
  }
  if (words.given[word]) {
    *reason = std::string("a second ") + name + " line; the first is on line " +
              std::to_string(words.line[word]);
    return false;
  }
  text->clear();
  for (size_t i = 0; i < utf8.size();) {
    long c = next_code_point(utf8, &i);
    char byte;
    if (c < 0) {
      *reason = std::string(name) + " text is not UTF-8";
      return false;
    }
    if (!cp437_byte((uint32_t)c, &byte)) {
      char code[24];
      snprintf(code, sizeof code, "U+%04lX", c);
      *reason = std::string(name) + " text holds " + code +
                ", a character that code page 437 cannot show";
      return false;
    }
    *text += byte;
  }
  // Counted after conversion, one byte for each character shown: an e acute takes two bytes in
  // UTF-8 but one here.
  if (text->size() > room_of(word)) {
    *reason = std::string(name) + " text has " + std::to_string(text->size()) +
              " characters; at most " + std::to_string(room_of(word)) + " fit";
    return false;
  }
  // Set only once every check has passed, so a refused line leaves words as it was, though *text
  // may hold a part.
  words.given[word] = true;
  words.text[word] = *text;
  words.line[word] = line;
  return true;
}

bool check_words(const Words& words, int* line, std::string* reason) {
  Identity identity{};
  // The words may stand in any order, so the highest line number among those given is the one
  // blamed.
  int last = 0;
  for (uint8_t w = WORD_PRODUCT; w <= WORD_TAGLINE; w++) {
    identity.given[w] = words.given[w];
    identity.text[w] = words.text[w];
    if (words.given[w] && words.line[w] > last) last = words.line[w];
  }
  std::string title = identity_title(&identity);
  if (title.size() <= TITLE_ROOM) return true;
  *line = last;
  *reason = "product, version and tagline make a first row of " + std::to_string(title.size()) +
            " characters (\"NAME vVERSION - TAGLINE\"); at most " + std::to_string(TITLE_ROOM) +
            " fit";
  return false;
}
