/*
 * Cuts and joins paths purely at their slashes, with no state between calls, so ".." and symbolic
 * links stay unresolved.
 */
#include "platform/path_text.h"

std::vector<std::string> path_components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // start may equal size() after a trailing "/", where the empty rest is skipped: for "A/" it goes
  // 0, 2, 3.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start && path.compare(start, end - start, ".") != 0)
      parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string path_joined(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  return dir == "/" ? dir + name : dir + "/" + name;
}

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

const char* base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

std::string path_beside(const std::string& path, const std::string& name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return name;
  // The slash is kept, so "/A" gives "/" and name; directory_of's "" put through path_joined would
  // give name alone.
  return path.substr(0, slash + 1) + name;
}
