// The installation run: its entry and its options; it returns one of the
// exit statuses of install/status.h.
#pragma once

#include "install/status.h"

// What the command line asked of the run.
struct RunOptions {
  bool keep = false;    // --keep: the installer file stays at the end
  bool noexec = false;  // --noexec: no command is run; each is named afterwards
  bool quiet = false;   // --quiet: no screen and no progress lines
  // --trust-signer: a package of another signer than the one pinned in the
  // directory is accepted, and the pin moves to it (install/pin.h).
  bool trust_signer = false;
  // --allow-downgrade: a package older than the version recorded beside
  // the pin is installed all the same, and its version recorded.
  bool allow_downgrade = false;
};

// The whole job, in the current directory (--target has been changed to).
// self is the full path of the running installer file; options null is
// no option given. The process's exit status.
int run_installation(const char* self, const RunOptions* options);
