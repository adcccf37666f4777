// The manifest's exclude patterns: globs that keep files and directories
// of a tree line out of the package.
//
// A pattern is matched against the path of a file or directory relative to
// the tree's SOURCE, with "/" between its components. One without "/" is
// matched against each component on its own, so that ".git" or "*.o"
// excludes every such name at any depth; one with "/" is matched against
// the whole relative path from the tree's top ("doc/internal", "build/*").
// "*" matches any run of characters, "?" any one character, and "[...]"
// one character of a set ("[a-z]", "[!0-9]"); none of them matches "/".
// An excluded directory is left out with everything under it.
#pragma once

#include <string>

// Why pattern cannot be used, or null: it is empty, has an empty component
// (a "/" at its start or end, "//") or a "[" without its "]".
const char* exclude_pattern_fault(const std::string& pattern);
// Whether the whole of text matches the glob pattern; "/" is matched only
// by a "/" of the pattern.
bool glob_matches(const char* pattern, const char* text);
// Whether pattern excludes the file or directory at path, the path
// relative to the tree's SOURCE with "/" between its components.
bool exclude_matches(const std::string& pattern, const std::string& path);
