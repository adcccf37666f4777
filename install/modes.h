// The mode and date of what the run writes.
//
// A member without a metadata marker gets its mode as the first installers
// gave it: a new file 0666 & ~umask, or 0777 & ~umask when its contents
// begin as a program or a script does; a file that replaces one takes what
// the user gave the old one instead. A metadata marker's mode is set as
// tar sets one: exactly by root, with the umask taken away otherwise.
#pragma once

// The permission bits for a file replacing one with old_mode: the old
// bits with the owner's write bit (so a later run can replace it again)
// and without set-user-ID and set-group-ID (the new contents were never
// granted them). An old file that had no execute bit gains the execute
// bits of 0777 & ~umask when the new contents are a program.
unsigned replacement_mode(unsigned old_mode, bool looks_executable, unsigned umask);

// Gives the file open at handle, written to be renamed over a path, the
// replacement mode of old, the regular file found at that path, and, when
// the installer runs as root, its owner and group. With old null (nothing
// stood there, or a symbolic link, which the rename replaces and never
// follows) it gets a new file's mode: a new program's execute bits are
// added to the mode it was created with. Failures leave the new file's
// mode; they are not the member's failures.
struct PathStat;
void set_replacement_mode(int handle, const PathStat* old, bool looks_executable);

// The mode a package gives, as a run sets it: exactly in a root run; in any
// other with the umask taken away and without set-user-ID, set-group-ID
// and sticky. Those three never on what another user owns.
unsigned package_mode(unsigned mode, bool root, unsigned umask, bool owned_by_other);

// Gives the file or directory open at handle the mode and date of meta,
// those it gives. As root, a file that replaces old (a regular file, or
// null) takes old's owner and group first, as without a mode. A change
// refused does not stop the others. 0, or the errno of the first change
// refused: the package asked for it, so the run counts it as a failure of
// the path.
struct FileMeta;
int set_package_meta(int handle, const FileMeta* meta, const PathStat* old);
