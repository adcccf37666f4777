// The room check: before the first change, whether the file systems the
// package goes to can hold what the run will leave on them.
#pragma once

#include <string>

// Walks the entries of the validated archive as the run will carry them
// out (run->walk.updating as the run found it) and adds up, for each file
// system a member goes to, what it holds at each record, and the most it
// comes to on the way: every member that is written, rounded up to the
// file system's blocks, and one inode for each new file, less the files
// that members replace and deletes and deltrees remove, from where they
// stand on (room a delete gives back is not there for a member in front
// of it); with marker, one more file in the installation directory (the
// marker of a new installation, which stays until the run completes).
// Returns -1 with *refusal naming what is needed and what is free when a
// file system certainly cannot hold that; 0 otherwise, and wherever the
// figures cannot be had.
struct Run;
int check_room(Run* run, bool marker, std::string* refusal);
