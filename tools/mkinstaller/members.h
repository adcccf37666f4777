// The members a build writes: the plan made from the manifest before a
// byte is written, and a member's source open while it is written, with
// the messages about sources that every part of the build gives.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "archive/big.h"
#include "tools/mkinstaller/manifest.h"

// The offsets the format holds in 32 bits: the trailer's (the image's
// length), a copy marker's and a stream group's. The installer itself may
// grow beyond: a member behind 4 GiB is never copied and never begins a
// stream (a frame of its own instead), and a member's size field is 32-bit.
constexpr uint64_t FILE_LENGTH_MAX = UINT32_MAX;

// A member's source file, as the build found it before writing anything.
struct Source {
  std::string path;  // relative to the manifest's directory already
  uint64_t size;
  time_t mtime;
  // Carried in parts of this size (archive/big.h): stored, never
  // compressed and never a copy or copied; 0 for a member in one record.
  uint32_t part_size = 0;
};

// What the manifest asks for, and its sources as the build found them.
struct BuildPlan {
  const char* manifest;  // its path, as messages name it
  std::vector<ManifestLine> entries;
  std::vector<Source> sources;  // one for each entry; used for REC_FILE only
  uint64_t length = 0;          // of the whole file with every member stored
  // A member longer than this travels in parts of this size: a REC_FILE's
  // size, or MKINSTALLER_PART_SIZE (build.cc).
  uint32_t part_size = BIG_PART_SIZE;
};

// A member's source, open for reading; messages name its manifest line.
struct Member {
  const char* manifest;
  const ManifestLine* entry;
  const Source* source;
  int in = -1;
};

// Opens m's source: 0, or the exit status once reported.
int open_member(Member* m);
void close_member(Member* m);

// 0 while the source has the length it had when the build began and reads
// no more than that; else it changed under the build, or its size says
// less than it holds (a file of the proc file system): the exit status
// once reported.
int check_unchanged(const Member* m);
int source_changed(const Member* m);
// After a read of the source failed (errno kept, 0 when it ended first):
// the exit status once reported.
int read_failed(const Member* m);
