// The commands' output and the run's log (--log FILE).
//
// On the full screen what a command writes to the terminal is taken in
// through a pipe, shown in the command area and kept, and once the screen
// has given way it is written again below the last screen. In line mode
// it goes through as it always did, straight from the command. The log
// gets every line line mode writes (in every mode), the run's own lines
// on standard error and everything the commands wrote.
#pragma once

#include <cstddef>
#include <string>

#include "platform/process.h"

struct Run;

// The most of the commands' output kept for after the screen; what came
// before the last this many bytes is left out there, and the line in
// front of the rest says how much (the log keeps it all).
constexpr size_t KEPT_OUTPUT_MOST = 1 << 20;

// What the run keeps of the commands' output while the screen is up.
struct KeptOutput {
  std::string bytes;
  unsigned long long dropped = 0;  // bytes left out in front of them
  int handle = 0;                  // where it is written again: 1 or 2, 0 before any
  // For the command that runs: which of its handles (1, 2) the command
  // area shows; the others go through to the installer's own.
  bool shown[3] = {false, false, false};
  int escape = 0;         // within an escape sequence: 1 after ESC, 2 within CSI
  bool after_cr = false;  // the last byte kept was a carriage return
};

// The log opened at path, for appending, and its first lines written:
// the date, the product and the directory. 0, or -1 with errno.
int run_log_open(const char* path, const std::string& product, const std::string& directory);
void run_log_close();
// One line of the run's own ("installer: ..."), as standard error gets it.
void run_log_line(const char* text);

// How a command's output is to be taken for the run as it stands: none
// at all in line mode without a log.
ProgramOutput command_output(Run* run);
// After the screen: what the commands wrote on it, again.
void replay_command_output(Run* run);
