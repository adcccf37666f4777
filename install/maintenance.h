// The records that change an installation without carrying file data.
#pragma once

#include <string>

#include "archive/entry.h"

struct Run;
// A file, a link or an empty directory at the entry's path removed.
void delete_file(Run* run, const Entry* e);
// The directory at the entry's path removed with all it holds.
void delete_tree(Run* run, const Entry* e);
// The environment every command gets, from the run's installation
// directory, mode and the package's words: once these are decided.
struct Identity;
void prepare_commands(Run* run, const Identity* identity);
// The command text run by the command interpreter, with the arguments
// after "--" as its positional parameters: its exit status (128 + signal),
// or -1 with errno when it could not be started (*program then says what
// was to start). Its output goes where command_output (install/output.h)
// says.
int run_command_text(Run* run, char* text, std::string* program);
void run_command(Run* run, const Entry* e);
// The package's requirement commands, each run as a command is, before
// the first change: 0 when each succeeded (or --noexec passed them over,
// each named afterwards), else the exit status with the line that says
// why: nothing has been changed.
int check_requirements(Run* run);
void touch_file(Run* run, const Entry* e);
