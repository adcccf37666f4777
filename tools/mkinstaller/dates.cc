/*
 * Converts dates between manifest text, seconds since 1970 and the packed header stamp. Parsing
 * checks only the form and the calendar arithmetic takes fields as given, so a caller that needs a
 * real date must check it separately.
 */
#include "tools/mkinstaller/dates.h"

#include <cstdio>

#include "archive/format.h"

// The caller must have checked that s reaches at + count; *value is set only on success.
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
  // Stops at the first bad field, so on false *t may be partly filled.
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

const char METADATA_HINT[] = "; a \"metadata\" line carries any date";

// Days from 1970-01-01 to the date, in the proleptic Gregorian calendar:
// eras of 400 years, counted from March so that the leap day comes last.
static int64_t days_from_civil(int64_t y, int m, int d) {
  // January and February count as months 10 and 11 of the year before.
  y -= m <= 2;
  // Rounds down for negative years too: -1 falls in era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t year_of_era = y - era * 400;
  // 1 March gives 0, 1 April (153 + 2) / 5 = 31.
  const int64_t day_of_year = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // For 1970-01-01: era 4, day 135080 of it, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + day_of_era - 719468;
}

int64_t utc_seconds(const LocalTime* t) {
  return days_from_civil(t->year, t->month, t->day) * 86400 + t->hour * 3600 + t->minute * 60 +
         t->second;
}

bool held_packed_date(int64_t seconds, bool utc, uint16_t* date, uint16_t* time) {
  LocalTime t;
  int rc =
      utc ? seconds_to_utc_time((time_t)seconds, &t) : seconds_to_local_time((time_t)seconds, &t);
  if (rc < 0) return false;
  // Clamped by year before packing, so a date out of range becomes the nearest end.
  if (t.year < 1980) t = LocalTime{1980, 1, 1, 0, 0, 0};
  if (t.year > 2107) t = LocalTime{2107, 12, 31, 23, 59, 58};
  return pack_stamp(&t, date, time);
}
