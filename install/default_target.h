// The package's own installation directory (the manifest's target line,
// archive/target.h), which the run makes and enters when no --target is
// given.
//
// The path comes from the package, and a run of the superuser must not be
// led by another user into a directory of that user's choosing: a link
// planted where the directory is to be made, or a directory that others
// may change. Along the path every symbolic link must be owned by the
// running user or root (path_links_trusted), and the part of the path
// that exists must be owned by one of them with every directory above it
// and changed by nobody else (path_check_trusted). --target, the user's
// own word for the directory, is not held to this.
#pragma once

// Before anything is made (made false: the deepest part of target that
// exists is looked at) and once the directory is made and entered (made
// true). 0, or EXIT_INCOMPLETE with the refusal reported.
int check_package_target(const char* target, bool made, const char* self);
