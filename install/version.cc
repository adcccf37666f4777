#include "install/version.h"

#include <cstddef>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The rank of the character at i of a run of non-digits: "~" before
// everything, then the end of the part (or a digit, which ends the run),
// then letters, then the rest by their codes.
int rank(const std::string& s, size_t i) {
  if (i >= s.size() || is_digit(s[i])) return 0;
  unsigned char c = (unsigned char)s[i];
  if (c == '~') return -1;
  if (is_letter((char)c)) return c;
  return c + 256;
}

// A run of digits from *i, as a number: its leading zeros skipped, a
// longer run is the larger number, and runs of one length compare as text.
// *i moves past the run.
int compare_number(const std::string& a, size_t* i, const std::string& b, size_t* j) {
  while (*i < a.size() && a[*i] == '0') ++*i;
  while (*j < b.size() && b[*j] == '0') ++*j;
  size_t a_start = *i, b_start = *j;
  while (*i < a.size() && is_digit(a[*i])) ++*i;
  while (*j < b.size() && is_digit(b[*j])) ++*j;
  size_t a_length = *i - a_start, b_length = *j - b_start;
  if (a_length != b_length) return a_length < b_length ? -1 : 1;
  int c = a.compare(a_start, a_length, b, b_start, b_length);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// One part (the upstream version, or the revision) against another.
int compare_part(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // Non-digits until both stand at a digit or at the end.
    while ((i < a.size() && !is_digit(a[i])) || (j < b.size() && !is_digit(b[j]))) {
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

struct Parts {
  std::string epoch = "0", upstream, revision;
};

Parts split(const std::string& version) {
  Parts p;
  std::string rest = version;
  size_t colon = rest.find(':');
  if (colon != std::string::npos && colon > 0) {
    bool number = true;
    for (size_t k = 0; k < colon; k++) number = number && is_digit(rest[k]);
    if (number) {
      p.epoch = rest.substr(0, colon);
      rest = rest.substr(colon + 1);
    }
  }
  size_t dash = rest.rfind('-');
  p.upstream = dash == std::string::npos ? rest : rest.substr(0, dash);
  if (dash != std::string::npos) p.revision = rest.substr(dash + 1);
  return p;
}

}  // namespace

int version_compare(const std::string& a, const std::string& b) {
  Parts x = split(a), y = split(b);
  size_t i = 0, j = 0;
  if (int c = compare_number(x.epoch, &i, y.epoch, &j)) return c;
  if (int c = compare_part(x.upstream, y.upstream)) return c;
  return compare_part(x.revision, y.revision);
}
