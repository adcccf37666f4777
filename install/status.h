// The installer's exit statuses: what the run (install/run.h), the pin
// check (install/pin.h) and the entry point return, for the process to
// exit with. A header of its own, below everything in install/, so that
// each part includes only what lies beneath it.
#pragma once

constexpr int EXIT_DONE = 0;            // every record carried out
constexpr int EXIT_INCOMPLETE = 1;      // some items failed, or another run holds the
                                        // directory, or it cannot be written; the
                                        // installer is kept
constexpr int EXIT_DAMAGED = 2;         // refused before anything was done (also: a
                                        // word on the command line it does not know)
constexpr int EXIT_NO_MEMORY = 3;       // memory ran out: stopped where it was, as an
                                        // interrupt stops it; the installer is kept
constexpr int EXIT_NO_INSTALLER = 255;  // the installer cannot open its own file
// After an interrupt: 128 + the signal's number.
