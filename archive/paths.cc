/*
 * Judges and converts path texts, and opens directories and temporary files through the platform
 * layer. The tests on names share one walk: path_component_end finds where a component stops, the
 * caller looks at it and steps over the separator, so nothing is copied. The parent and base
 * helpers cut at "\" alone, so a host path has to go through archive_path first.
 */
#include "archive/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file.h"

static bool is_separator(char c) { return c == '\\' || c == '/'; }

const char* path_component_end(const char* p) {
  while (*p && !is_separator(*p)) p++;
  return p;
}

bool name_leaves_directory(const char* name) {
  return strchr(name, ':') != nullptr || path_leaves_directory(name);
}

bool path_leaves_directory(const char* name) {
  if (is_separator(name[0])) return true;
  const char* p = name;
  while (*p) {
    const char* end = path_component_end(p);
    // Only a component of exactly two dots counts: "A\..\B" gives true, "..." and "..A" do not.
    if (end - p == 2 && p[0] == '.' && p[1] == '.') return true;
    p = *end ? end + 1 : end;
  }
  return false;
}

bool name_is_base_directory(const char* name) {
  for (const char* p = name;;) {
    const char* end = path_component_end(p);
    // An empty text and ".\." both come to true; "D\.." comes to false, as ".." is not resolved
    // here.
    if (!(end == p || (end - p == 1 && p[0] == '.'))) return false;
    if (!*end) return true;
    p = end + 1;
  }
}

// True when the count bytes at p are word, upper or lower case alike.
static bool same_letters(const char* p, size_t count, const char* word) {
  // Only the letters at p are lowered below, so word must be in lower case already.
  if (strlen(word) != count) return false;
  for (size_t i = 0; i < count; i++) {
    char a = p[i], b = word[i];
    if (a >= 'A' && a <= 'Z') a = (char)(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool name_kept_by_installer(const char* name) {
  const char* p = name;
  while (*p) {
    const char* end = path_component_end(p);
    size_t length = (size_t)(end - p);
    size_t prefix = sizeof PARTIAL_FILE_PREFIX - 1;
    // The backup name is matched as a prefix, so BACKUP_EARLIER_NAME is caught too. Both prefix
    // tests look at length first, which keeps the comparison inside the component.
    if (same_letters(p, length, INCOMPLETE_MARKER_NAME) ||
        same_letters(p, length, LOCK_FILE_NAME) || same_letters(p, length, PINNED_SIGNER_NAME) ||
        same_letters(p, length, PINNED_VERSION_NAME) || same_letters(p, length, RECORD_NAME) ||
        (length >= sizeof BACKUP_PLACE_NAME - 1 &&
         same_letters(p, sizeof BACKUP_PLACE_NAME - 1, BACKUP_PLACE_NAME)) ||
        (length >= prefix && same_letters(p, prefix, PARTIAL_FILE_PREFIX)))
      return true;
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

std::string archive_parent(const std::string& path) {
  size_t last = path.rfind('\\');
  // "A\B\C" gives "A\B"; "\A" gives an empty text, not ".".
  return last == std::string::npos ? "." : path.substr(0, last);
}

std::string archive_base(const std::string& path) {
  size_t last = path.rfind('\\');
  return last == std::string::npos ? path : path.substr(last + 1);
}

std::string archive_joined(const std::string& dir, const std::string& name) {
  return dir == "." ? name : dir + "\\" + name;
}

int open_dir_beneath(int base, const std::string& dir, std::string* reason) {
  reason->clear();
  PathLeave leave;
  int handle = dir_open_beneath(base, dir.c_str(), &leave);
  // Only EXDEV with a link named gets a reason; after any other failure reason stays empty and the
  // caller has errno to go by.
  if (handle >= 0 || errno != EXDEV || leave.link.empty()) return handle;
  if (leave.made_here)
    *reason = "the link " + leave.link +
              " that the package made leads out of the directory; not followed";
  else if (leave.directory.empty())
    *reason = "the link " + leave.link +
              " leads out of the directory and is owned by another user; not followed";
  else
    *reason = "the link " + leave.link + " leads out of the directory through " + leave.directory +
              ", a directory owned by another user; not followed";
  return -1;
}

int create_temporary(int dir, const char* name, unsigned mode) {
  int handle = file_create_new_at(dir, name, mode);
  if (handle < 0 && errno == EEXIST) {
    // The result needs no check: if the name is still taken, the second creation fails and its
    // errno reaches the caller.
    path_delete_at(dir, name);
    handle = file_create_new_at(dir, name, mode);
  }
  return handle;
}
