// The installation run: its entry and its exit statuses.
#pragma once

// The whole job. argv[0] is the full path of the running installer file;
// no other argument is read. Returns the process's exit status:
constexpr int EXIT_DONE = 0;         // every record carried out
constexpr int EXIT_INCOMPLETE = 1;   // some items failed, or another run holds the
                                     // directory; the installer is kept
constexpr int EXIT_DAMAGED = 2;      // refused before anything was done
constexpr int EXIT_NO_INSTALLER = 255;  // the installer cannot open its own file
// After an interrupt: 128 + the signal's number. With trust_signer, a
// package of another signer than the one pinned in the directory is
// accepted (install/pin.h).
int run_installation(int argc, char** argv, bool trust_signer = false);
