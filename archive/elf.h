// The executable image at the start of an installer file. The archive
// begins right behind it, so its length is where the records must start.
#pragma once

#include <cstdint>

// The length of the ELF file at the start of handle as its own headers
// describe it: the furthest end of its headers, segments and sections.
// Returns 0, or -1 when the file holds no ELF image or a damaged one. The
// handle's position is not moved.
int elf_image_length(int handle, uint64_t* length);
