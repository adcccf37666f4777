// Host paths as text: "/" between components. Nothing here looks at the
// disk, so the same answers serve the installer, the packer and the walks
// beneath the installation directory, and each can be tested alone.
#pragma once

#include <string>
#include <vector>

// The path's components in order, with empty ones ("A//B", a leading or a
// trailing "/") and "." left out; ".." is kept for the caller to judge.
std::vector<std::string> path_components(const std::string& path);

// name in the directory dir: name alone where dir is "" or "." (the current
// directory), "/" and name where dir is the root, else dir, "/" and name.
std::string path_joined(const std::string& dir, const std::string& name);

// The directory part of a path: what comes before its last "/", "." for a
// bare name (and "" for a name directly under the root).
std::string directory_of(const std::string& path);

// The last component of a path: what comes after its last "/", the whole
// path where it has none. A pointer into path's own text, valid while path
// lives unchanged, so that a caller can keep the name beside its path.
const char* base_of(const std::string& path);

// name in the directory that holds path: name alone when path has no
// directory part.
std::string path_beside(const std::string& path, const std::string& name);
