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
