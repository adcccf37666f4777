// Dates for the packer: the form a manifest writes them in, the value of
// SOURCE_DATE_EPOCH, and the packed last-write stamp of a header.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/file.h"

// "YYYY-MM-DD" and "HH:MM:SS", digits exactly so wide. False when the words
// are not in that form; the fields are not checked against the calendar.
bool parse_date_time(const std::string& date, const std::string& time, LocalTime* t);

// The value of SOURCE_DATE_EPOCH: decimal digits only, seconds since
// 1970-01-01 00:00:00 UTC. False for anything else or a value too large.
bool parse_epoch(const char* text, int64_t* seconds);

// "YYYY-MM-DD HH:MM:SS".
std::string format_time(const LocalTime* t);

// The fields as a time in UTC: seconds since 1970-01-01 00:00:00 UTC.
int64_t utc_seconds(const LocalTime* t);
// The packed date and time for seconds, in local time of this host (utc:
// in UTC), held to the packed range 1980-01-01 00:00:00 to 2107-12-31
// 23:59:58: under metadata an older installer takes the nearest date it
// can hold. False when the system cannot express the time at all.
bool held_packed_date(int64_t seconds, bool utc, uint16_t* date, uint16_t* time);
// What a refusal of a date outside the packed range adds.
extern const char METADATA_HINT[];
