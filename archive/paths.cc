#include "archive/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file.h"

static bool is_separator(char c) { return c == '\\' || c == '/'; }

bool name_leaves_directory(const char* name) {
  if (is_separator(name[0])) return true;
  if (strchr(name, ':')) return true;
  const char* p = name;
  while (*p) {
    const char* end = p;
    while (*end && !is_separator(*end)) end++;
    if (end - p == 2 && p[0] == '.' && p[1] == '.') return true;
    p = *end ? end + 1 : end;
  }
  return false;
}

static std::string with_separator(std::string path, char from, char to) {
  for (char& c : path)
    if (c == from) c = to;
  return path;
}

std::string host_path(const std::string& archive_path) {
  return with_separator(archive_path, '\\', '/');
}

std::string archive_path(const std::string& host_path) {
  return with_separator(host_path, '/', '\\');
}

std::string path_beside(const std::string& path, const std::string& name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return name;
  return path.substr(0, slash + 1) + name;
}

int create_temporary(const char* path, unsigned mode) {
  int handle = file_create_new(path, mode);
  if (handle < 0 && errno == EEXIST) {
    path_delete(path);
    handle = file_create_new(path, mode);
  }
  return handle;
}

// The length of the well-formed UTF-8 sequence of two to four bytes that
// starts at p, or 0.
static size_t utf8_sequence_length(const unsigned char* p) {
  size_t length = 0;
  if (p[0] >= 0xC2 && p[0] <= 0xDF)
    length = 2;
  else if (p[0] >= 0xE0 && p[0] <= 0xEF)
    length = 3;
  else if (p[0] >= 0xF0 && p[0] <= 0xF4)
    length = 4;
  for (size_t i = 1; i < length; i++)
    if ((p[i] & 0xC0) != 0x80) return 0;  // the NUL at the end stops it too
  return length;
}

std::string printable_name(const char* name) {
  std::string shown;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
  while (*p) {
    size_t length = utf8_sequence_length(p);
    bool c1_as_utf8 = length == 2 && p[0] == 0xC2 && p[1] < 0xA0;
    bool control = *p < 0x20 || (*p >= 0x7F && *p < 0xA0);
    if (!c1_as_utf8 && (length || !control)) {
      if (!length) length = 1;
      shown.append(reinterpret_cast<const char*>(p), length);
      p += length;
      continue;
    }
    for (size_t i = 0; i < (c1_as_utf8 ? 2u : 1u); i++, p++) {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02x", *p);
      shown += escaped;
    }
  }
  return shown;
}
