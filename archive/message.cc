#include "archive/message.h"

#include <cstdio>
#include <string>

#include "archive/format.h"

void report_fault_v(const char* program, const char* format, va_list args) {
  // Whatever went to standard output comes first, as it was printed first.
  fflush(stdout);
  // Formatted whole, however long: a line cut at a fixed length would lose
  // its end, which says what went wrong.
  va_list again;
  va_copy(again, args);
  char small[1024];
  int length = vsnprintf(small, sizeof small, format, args);
  std::string line = length < 0 ? std::string() : std::string(small);
  if (length >= (int)sizeof small) {
    line.assign((size_t)length + 1, '\0');
    vsnprintf(line.data(), line.size(), format, again);
    line.resize((size_t)length);
  }
  va_end(again);
  fprintf(stderr, "%s: %s\n", program, printable_name(line.c_str()).c_str());
}

std::string shortened_in_middle(const std::string& text, size_t max) {
  if (text.size() <= max || max < 8) return text;
  size_t keep = (max - 3) / 2;
  size_t head = keep, tail = text.size() - keep;
  // Never inside a character of several bytes (UTF-8 continuation bytes).
  while (head > 0 && ((unsigned char)text[head] & 0xC0) == 0x80) head--;
  while (tail < text.size() && ((unsigned char)text[tail] & 0xC0) == 0x80) tail++;
  return text.substr(0, head) + "..." + text.substr(tail);
}

void report_fault(const char* program, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_fault_v(program, format, args);
  va_end(args);
}
