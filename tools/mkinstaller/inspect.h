// The packer's list and verify commands: the installer file's records one
// a line, and the check that the installer makes before it installs
// anything (archive/inspect.h, which the installer shares).
#pragma once

#include "archive/inspect.h"

// Each returns the exit status; a damaged file is reported on standard
// error with the offset of its first fault.
int list_installer(const char* path);
int verify_installer(const char* path);
