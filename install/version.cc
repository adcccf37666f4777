#include "install/version.h"

#include <cstddef>
#include <cstring>

namespace {

// A part of a version: its characters from p, length n.
struct Part {
  const char* p;
  size_t n;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The rank of the character at i of a run of non-digits: "~" before
// everything, then the end of the part (or a digit, which ends the run),
// then letters, then the rest by their codes.
int rank(Part s, size_t i) {
  if (i >= s.n || is_digit(s.p[i])) return 0;
  unsigned char c = (unsigned char)s.p[i];
  if (c == '~') return -1;
  if (is_letter((char)c)) return c;
  return c + 256;
}

// A run of digits from *i, as a number: its leading zeros skipped, a
// longer run is the larger number, and runs of one length compare as text.
// *i moves past the run.
int compare_number(Part a, size_t* i, Part b, size_t* j) {
  while (*i < a.n && a.p[*i] == '0') ++*i;
  while (*j < b.n && b.p[*j] == '0') ++*j;
  size_t a_start = *i, b_start = *j;
  while (*i < a.n && is_digit(a.p[*i])) ++*i;
  while (*j < b.n && is_digit(b.p[*j])) ++*j;
  size_t length = *i - a_start;
  if (length != *j - b_start) return length < *j - b_start ? -1 : 1;
  int c = memcmp(a.p + a_start, b.p + b_start, length);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// One part (the upstream version, or the revision) against another.
int compare_part(Part a, Part b) {
  size_t i = 0, j = 0;
  while (i < a.n || j < b.n) {
    // Non-digits until both stand at a digit or at the end.
    while ((i < a.n && !is_digit(a.p[i])) || (j < b.n && !is_digit(b.p[j]))) {
      int x = rank(a, i), y = rank(b, j);
      if (x != y) return x < y ? -1 : 1;
      // Equal ranks here are two characters of the same kind, neither an
      // end: both move on.
      i++;
      j++;
    }
    if (int c = compare_number(a, &i, b, &j)) return c;
  }
  return 0;
}

// A version cut into its epoch ("0" where it has none, or where what
// stands before the first ":" is no number), upstream part and revision
// (after the last "-"; none without one).
void split(const std::string& version, Part* epoch, Part* upstream, Part* revision) {
  const char* p = version.c_str();
  size_t n = version.size();
  *epoch = Part{"0", 1};
  size_t colon = version.find(':');
  if (colon != std::string::npos && colon > 0) {
    bool number = true;
    for (size_t k = 0; k < colon; k++) number = number && is_digit(p[k]);
    if (number) {
      *epoch = Part{p, colon};
      p += colon + 1;
      n -= colon + 1;
    }
  }
  size_t dash = n;
  for (size_t k = 0; k < n; k++)
    if (p[k] == '-') dash = k;
  *upstream = Part{p, dash};
  *revision = dash < n ? Part{p + dash + 1, n - dash - 1} : Part{p, 0};
}

}  // namespace

int version_compare(const std::string& a, const std::string& b) {
  Part a_epoch, a_upstream, a_revision, b_epoch, b_upstream, b_revision;
  split(a, &a_epoch, &a_upstream, &a_revision);
  split(b, &b_epoch, &b_upstream, &b_revision);
  size_t i = 0, j = 0;
  if (int c = compare_number(a_epoch, &i, b_epoch, &j)) return c;
  if (int c = compare_part(a_upstream, b_upstream)) return c;
  return compare_part(a_revision, b_revision);
}
