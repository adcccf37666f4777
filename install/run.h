// The installation run: its entry, its options and its exit statuses.
#pragma once

// Returns the process's exit status:
constexpr int EXIT_DONE = 0;         // every record carried out
constexpr int EXIT_INCOMPLETE = 1;   // some items failed, or another run holds the
                                     // directory, or it cannot be written; the
                                     // installer is kept
constexpr int EXIT_DAMAGED = 2;      // refused before anything was done (also: a
                                     // word on the command line it does not know)
constexpr int EXIT_NO_MEMORY = 3;     // memory ran out: stopped where it was, as an
                                     // interrupt stops it; the installer is kept
constexpr int EXIT_NO_INSTALLER = 255;  // the installer cannot open its own file
// After an interrupt: 128 + the signal's number.

// What the command line asked of the run.
struct RunOptions {
  bool keep = false;    // --keep: the installer file stays at the end
  bool noexec = false;  // --noexec: no command is run; each is named afterwards
  bool quiet = false;   // --quiet: no screen and no progress lines
  // --trust-signer: a package of another signer than the one pinned in the
  // directory is accepted, and the pin moves to it (install/pin.h).
  bool trust_signer = false;
};

// The whole job, in the current directory (--target has been changed to).
// self is the full path of the running installer file.
int run_installation_with(const char* self, const RunOptions* options);
// The same with no option given: argv[0] is the installer file's path; no
// other argument is read.
int run_installation(int argc, char** argv);
