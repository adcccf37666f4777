#include "platform/cp437.h"

#include <cstdlib>

namespace {

// Glyphs of the bytes 0x00 to 0x1F.
constexpr uint16_t LOW_GLYPHS[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};

// Glyphs of the bytes 0x80 to 0xFF.
constexpr uint16_t HIGH_GLYPHS[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// ASCII stand-ins for the bytes 0x00 to 0x1F, one character each.
constexpr char LOW_ASCII[] = " *******#o#*****><|!PS-|^v><L-^v";

// ASCII stand-ins for the bytes 0x80 to 0xFF, sixteen to a line.
constexpr char HIGH_ASCII[] =
    "CueaaaaceeeiiiAA"   // 0x80
    "EaAooouuyOUcLYPf"   // 0x90
    "aiounNao?--//!<>"   // 0xA0
    ".:#|++++++|+++++"   // 0xB0: shades, then single and double lines
    "++++-++++++++=++"   // 0xC0
    "+++++++++++#####"   // 0xD0: the last five are blocks
    "aBGpSsutFTOd8fen"   // 0xE0
    "=+><||/~o..vn2# ";  // 0xF0

static_assert(sizeof(LOW_ASCII) - 1 == 32, "one stand-in for each low byte");
static_assert(sizeof(HIGH_ASCII) - 1 == 128, "one stand-in for each high byte");

void append_utf8(uint32_t code_point, std::string* out) {
  if (code_point < 0x80) {
    out->push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace

uint32_t cp437_code_point(uint8_t b) {
  if (b < 0x20) return LOW_GLYPHS[b];
  if (b == 0x7F) return 0x2302;
  if (b >= 0x80) return HIGH_GLYPHS[b - 0x80];
  return b;
}

char cp437_ascii(uint8_t b) {
  if (b < 0x20) return LOW_ASCII[b];
  if (b == 0x7F) return '^';
  if (b >= 0x80) return HIGH_ASCII[b - 0x80];
  return static_cast<char>(b);
}

void cp437_translate(const char* text, int length, bool utf8, std::string* out) {
  for (int i = 0; i < length; i++) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    if (utf8) {
      append_utf8(cp437_code_point(b), out);
    } else {
      out->push_back(cp437_ascii(b));
    }
  }
}

// The locale's character set, from the name the C library would take it
// from: the first of LC_ALL, LC_CTYPE and LANG that is set. The stub is
// linked statically and may run beside any C library's locale files, so it
// loads none: the name alone decides ("C.UTF-8", "en_GB.utf8").
bool locale_is_utf8() {
  const char* name = nullptr;
  const char* variables[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  for (const char* variable : variables) {
    name = std::getenv(variable);
    if (name != nullptr && name[0] != '\0') break;
  }
  if (name == nullptr) return false;
  std::string lower;
  for (const char* p = name; *p != '\0'; p++)
    lower.push_back(static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p + 32 : *p));
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

namespace {

// The continuation bytes of a UTF-8 sequence: 10xxxxxx.
bool continues(const unsigned char* p, size_t count) {
  for (size_t i = 1; i <= count; i++)
    if ((p[i] & 0xC0) != 0x80) return false;
  return true;
}

// Shown as nothing, or turning the text around them: a name on a terminal
// is never allowed to move what stands beside it.
bool hides_or_turns(uint32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

}  // namespace

size_t utf8_shown_character(const char* text, uint32_t* code_point) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  size_t length = 0;
  uint32_t c = 0, least = 0;
  if (p[0] >= 0x20 && p[0] < 0x7F) {
    *code_point = p[0];
    return 1;
  }
  if (p[0] >= 0xC2 && p[0] <= 0xDF) {
    length = 2, c = p[0] & 0x1F, least = 0x80;
  } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
    length = 3, c = p[0] & 0x0F, least = 0x800;
  } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
    length = 4, c = p[0] & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  // A NUL ends the text, and is no continuation byte: never read past it.
  if (!continues(p, length - 1)) return 0;
  for (size_t i = 1; i < length; i++) c = (c << 6) | (p[i] & 0x3F);
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  if (c < 0xA0 || hides_or_turns(c)) return 0;
  *code_point = c;
  return length;
}

int cp437_byte_of(uint32_t code_point) {
  if (code_point >= 0x20 && code_point < 0x7F) return static_cast<int>(code_point);
  for (int b = 0x80; b <= 0xFF; b++)
    if (HIGH_GLYPHS[b - 0x80] == code_point) return b;
  for (int b = 1; b < 0x20; b++)
    if (LOW_GLYPHS[b] == code_point) return b;
  if (code_point == 0x2302) return 0x7F;
  return -1;
}

std::string cp437_from_utf8(const char* text) {
  std::string out;
  for (const char* p = text; *p;) {
    uint32_t c;
    size_t n = utf8_shown_character(p, &c);
    if (n < 2) {
      // A byte that is no character of more than one byte is shown by its
      // own glyph, as it always was.
      out.push_back(*p++);
      continue;
    }
    int b = cp437_byte_of(c);
    out.push_back(b >= 0 ? static_cast<char>(b) : '?');
    p += n;
  }
  return out;
}
