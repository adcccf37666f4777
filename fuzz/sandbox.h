// The file system the run target installs into: a root of its own, so that
// a path that leaves the installation directory, even an absolute one,
// lands where the target can see it and the machine is never touched.
//
// Set up as root, the sandbox is a tmpfs in a private mount namespace, and
// the run goes on inside it with that tmpfs as "/" (chroot); whatever the
// run leaves there goes with the process. libFuzzer's artifact directory is
// bound into it at its own path, so that a crash in the middle of a run is
// still written where libFuzzer says.
#pragma once

#include <map>
#include <string>

struct Sandbox {
  std::string root;     // the sandbox's "/", as the process sees it outside
  std::string scratch;  // the installation directory, seen from outside
  std::string inside;   // the same, seen from inside
  bool own_root;        // entering changes the root
  int outer_root;       // handles to come back by
  int outer_cwd;
};

// Files outside the installation directory that a run must leave alone.
constexpr const char* SENTINELS[] = {"ROOT.DAT", "README.DOC", "box/USERS.DAT"};

// Makes the sandbox and points libFuzzer's artifact paths (which it may
// rewrite in argv) at absolute directories that stay reachable from
// inside. Ends the process when it cannot be made safely: as root without
// a root of its own, a run could write anywhere.
void sandbox_create(Sandbox* s, int* argc, char*** argv);
// Into the installation directory, with the sandbox as "/", and back.
void sandbox_enter(const Sandbox* s);
void sandbox_leave(const Sandbox* s);

// What a tree holds, path by path (relative to its top): kind, mode, size,
// last-write time, and a file's bytes or a link's target. Directories on
// another file system (the artifact directory) and the subtree `except`
// are left out.
typedef std::map<std::string, std::string> Tree;
Tree tree_snapshot(const std::string& top, const std::string& except = "");
// "" when equal, else the first path that differs, with both descriptions.
std::string tree_difference(const Tree& before, const Tree& after);
// Removes everything below top; top itself stays.
void tree_empty(const std::string& top);
