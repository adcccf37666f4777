#include "tools/mkinstaller/dates.h"

#include <cstdio>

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

void utc_time(int64_t seconds, LocalTime* t) {
  int64_t days = seconds / 86400, rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    days--;
  }
  t->hour = (int)(rest / 3600);
  t->minute = (int)(rest / 60 % 60);
  t->second = (int)(rest % 60);
  // Days since 1970-01-01 to a civil date, counting in 400-year eras of
  // 146097 days that begin on 1 March, so the leap day ends each year.
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t day_of_era = days - era * 146097;
  int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  int64_t month_from_march = (5 * day_of_year + 2) / 153;
  t->day = (int)(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  t->month = (int)(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  t->year = (int)(year_of_era + era * 400 + (t->month <= 2 ? 1 : 0));
}

std::string format_time(const LocalTime* t) {
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t->year, t->month, t->day, t->hour,
           t->minute, t->second);
  return text;
}
