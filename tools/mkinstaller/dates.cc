/*
 * Reads fixed-width dates and digit-only seconds into numbers and writes a date back as text;
 * lengths and separators are checked before the digits are read by column.
 */
#include "tools/mkinstaller/dates.h"

#include <cstdio>

// The caller makes sure that at + count lies within s. *value is set only when every character is
// a digit: "35" gives 3, then 3 * 10 + 5.
static bool digits(const std::string& s, size_t at, size_t count, int* value) {
  int v = 0;
  for (size_t i = at; i < at + count; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *value = v;
  return true;
}

bool parse_date_time(const std::string& date, const std::string& time, LocalTime* t) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
  if (time.size() != 8 || time[2] != ':' || time[5] != ':') return false;
  // The first bad field ends the chain, so after false *t may hold the fields before it.
  return digits(date, 0, 4, &t->year) && digits(date, 5, 2, &t->month) &&
         digits(date, 8, 2, &t->day) && digits(time, 0, 2, &t->hour) &&
         digits(time, 3, 2, &t->minute) && digits(time, 6, 2, &t->second);
}

bool parse_epoch(const char* text, int64_t* seconds) {
  if (!*text) return false;
  int64_t v = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    // Far beyond any date a header can hold; the bound only keeps the
    // arithmetic from overflowing.
    if (v > INT64_MAX / 100) return false;
    v = v * 10 + (*p - '0');
  }
  *seconds = v;
  return true;
}

std::string format_time(const LocalTime* t) {
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t->year, t->month, t->day, t->hour,
           t->minute, t->second);
  return text;
}
