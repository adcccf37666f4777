// The installation run: its entry and its options; it returns one of the
// exit statuses of install/status.h.
#pragma once

#include <string>
#include <vector>

#include "install/status.h"

// What the command line asked of the run.
struct RunOptions {
  bool keep = false;     // --keep: the installer file stays at the end
  bool noexec = false;   // --noexec: no command is run; each is named afterwards
  bool quiet = false;    // --quiet: no screen and no progress lines
  bool verbose = false;  // --verbose: line mode names every file too
  // --accept: the package's licence is taken as accepted, without being
  // shown or asked about.
  bool accept = false;
  // --trust-signer: a package of another signer than the one pinned in the
  // directory is accepted, and the pin moves to it (install/pin.h).
  bool trust_signer = false;
  // --allow-downgrade: a package older than the version recorded beside
  // the pin is installed all the same, and its version recorded.
  bool allow_downgrade = false;
  // --rollback-on-failure: an update of a record package that fails, or
  // is interrupted, puts back the version before it (install/backup.h).
  bool rollback_on_failure = false;
  // --keep-previous: the backup of a completed update stays until the
  // next one, for --rollback.
  bool keep_previous = false;
  // --rollback: no installation; the update before is undone.
  bool rollback = false;
  // --uninstall (or a package that only uninstalls): what the installation
  // record lists is removed instead (install/uninstall.h).
  bool uninstall = false;
  // --target DIR: made with its parents and changed to once the package
  // has been found whole, so that a package refused leaves nothing made;
  // null for the current directory.
  const char* target = nullptr;
  // The target is the package's own directory, not the user's --target:
  // it is made and entered only where nobody else could have chosen it
  // (install/default_target.h).
  bool package_target = false;
  // No --target was given: the package's own directory, where it names
  // one and target is null, becomes the target (as package_target), read
  // once the run has found the package whole, so that the package is
  // validated once.
  bool default_target = false;
  // The arguments after "--": every command gets them as its positional
  // parameters ("$1" ...).
  std::vector<std::string> arguments;
};

// The whole job, in the current directory or in options->target. self is
// the full path of the running installer file (absolute when there is a
// target); options null is no option given. The process's exit status.
int run_installation(const char* self, const RunOptions* options);
