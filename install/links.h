// Symbolic links and hard links the package makes.
#pragma once

#include "archive/entry.h"
#include "install/state.h"

// A REC_LINK entry: the link made at its name in the target directory. In
// replace mode it takes the place of a file or link of that name (by a
// rename, so the name never stands empty); in a keep section whatever
// stands there stays. The link is never followed, and no later record is
// carried out through it where it leads out of the directory.
void make_link(Run* run, const Entry* e);
// A member behind a hard-link marker, in replace mode: a first name is
// written and remembered; a further name becomes a hard link of its first
// name once that is in place, or, where none can be made, a copy, with a
// notice that says why. Keep sections write every name as a file.
void install_hard_linked(Run* run, const Entry* e);
