// Package versions compared as Debian's package tools compare them, so
// that a maker who numbers releases as a distribution does gets the order
// they mean: [EPOCH:]UPSTREAM[-REVISION], the epoch a number that
// outranks the rest, the revision after the last "-" compared only where
// the upstream parts are equal. Each part is compared from its start in
// turns of a run of non-digits, character by character (a "~" before
// everything, even the end of the part, then the end, then letters, then
// every other character by its code), and a run of digits as a number.
// So "1.0~rc1" comes before "1.0", "1.0" before "1.0a", "1.0a" before
// "1.0.1", "2.9" before "2.10", and "1:0.1" after "9.9".
#pragma once

#include <string>

// Less than 0, 0 or more than 0 as version a comes before, equals or comes
// after version b. An epoch that is no number is taken as part of the
// upstream version.
int version_compare(const std::string& a, const std::string& b);
