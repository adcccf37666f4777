// Laying an installer's directories and members out under a directory, as
// a new installation would, without deleting or running anything: a way to
// see what an installer holds before it is run.
#pragma once

// Returns the exit status: 0; 1 when some directory or member could not be
// laid out (each one reported on standard error); 2 when the file is no
// installer or a damaged one, refused before anything is created; 128 + N
// after signal N.
int extract_installer(const char* installer, const char* dir);
