// The package's licence (archive/license.h), accepted before the first
// change and before any of the package's commands runs.
#pragma once

#include "install/state.h"

// 0 when the package has no licence, --accept accepted it, or the user
// answered yes on the terminal after it was shown (a screenful at a time
// where the output is a terminal too); else the exit status, with the line
// that says why: nothing has been changed.
int accept_license(Run* run);
