// How much memory the running process may still take: what the system has
// available and the limits set on the process and on its control group.
#pragma once

#include <cstddef>
#include <cstdint>

// The least of the figures found, and which one it is, in words that name
// the limit as an administrator sets it ("MemAvailable of /proc/meminfo",
// "RLIMIT_AS", "memory.max of cgroup /build").
struct MemoryRoom {
  uint64_t bytes;
  char limit[160];
};

// Takes the least of: the system's available memory (MemAvailable of
// /proc/meminfo); what the soft RLIMIT_AS and RLIMIT_DATA leave beside the
// process's address space and data as they are now; and, for the control
// group of the process and each one above it, what memory.max (cgroup v2)
// or memory.limit_in_bytes (v1) leaves beside the group's usage. 0, or -1
// when none of them can be had (no /proc, as in an empty root, and no
// limits set).
int memory_available(MemoryRoom* room);

// The value of the line "NAME: N kB" of text (/proc/meminfo, or a
// process's status), in bytes; false when text holds no such line.
bool meminfo_value(const char* text, const char* name, uint64_t* bytes);
