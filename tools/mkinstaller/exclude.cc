#include "tools/mkinstaller/exclude.h"

#include <cstring>

namespace {

// Where the set that begins at p (just behind its "[") ends: its "]", or
// null when it has none. A "]" right at the start, or behind the "!" or
// "^" that negates the set, is a member of the set.
const char* set_end(const char* p) {
  if (*p == '!' || *p == '^') p++;
  if (*p == ']') p++;
  while (*p && *p != ']') p++;
  return *p ? p : nullptr;
}

// Whether c is in the set between begin (behind its "[") and end (its "]").
bool in_set(const char* begin, const char* end, unsigned char c) {
  bool negated = *begin == '!' || *begin == '^';
  if (negated) begin++;
  bool found = false;
  for (const char* p = begin; p < end; p++) {
    unsigned char low = (unsigned char)*p, high = low;
    if (p + 2 < end && p[1] == '-') {
      high = (unsigned char)p[2];
      p += 2;
    }
    if (c >= low && c <= high) found = true;
  }
  return found != negated;
}

}  // namespace

const char* exclude_pattern_fault(const std::string& pattern) {
  if (pattern.empty()) return "is empty";
  if (pattern.front() == '/' || pattern.back() == '/' || pattern.find("//") != std::string::npos)
    return "has an empty component: a pattern is a path relative to the tree, without a \"/\" "
           "at its start or end";
  for (const char* p = pattern.c_str(); *p; p++) {
    if (*p != '[') continue;
    const char* end = set_end(p + 1);
    if (!end) return "has a \"[\" without its \"]\"";
    p = end;
  }
  return nullptr;
}

// The usual backtracking match: a "*" keeps the place where it stood, and
// a mismatch later lets it take one more character, never a "/".
bool glob_matches(const char* pattern, const char* text) {
  const char* star = nullptr;
  const char* star_text = nullptr;
  const char* p = pattern;
  const char* t = text;
  while (*t) {
    if (*p == '*') {
      star = ++p;
      star_text = t;
      continue;
    }
    const char* next = p + 1;
    bool one = false;
    if (*p == '[') {
      const char* end = set_end(p + 1);
      if (end) {
        one = *t != '/' && in_set(p + 1, end, (unsigned char)*t);
        next = end + 1;
      } else {
        one = *t == '[';
      }
    } else if (*p == '?') {
      one = *t != '/';
    } else {
      one = *p && *p == *t;
    }
    if (one) {
      p = next;
      t++;
    } else if (star && *star_text != '/') {
      p = star;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (*p == '*') p++;
  return *p == 0;
}

bool exclude_matches(const std::string& pattern, const std::string& path) {
  if (pattern.find('/') != std::string::npos) return glob_matches(pattern.c_str(), path.c_str());
  size_t slash = path.rfind('/');
  const char* last = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  return glob_matches(pattern.c_str(), last);
}
