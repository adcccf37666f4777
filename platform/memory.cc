#include "platform/memory.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "platform/hook_points.h"

bool meminfo_value(const char* text, const char* name, uint64_t* bytes) {
  const size_t length = strlen(name);
  for (const char* line = text; *line;) {
    if (strncmp(line, name, length) == 0 && line[length] == ':') {
      char* end;
      unsigned long long kib = strtoull(line + length + 1, &end, 10);
      if (end == line + length + 1) return false;
      *bytes = (uint64_t)kib * 1024;
      return true;
    }
    const char* next = strchr(line, '\n');
    if (!next) break;
    line = next + 1;
  }
  return false;
}

// The first bytes of a small file of the kernel's, ended by a NUL; false
// when it cannot be read.
static bool read_small_file(const std::string& path, char* text, size_t size) {
  int handle = file_open_read(path.c_str());
  if (handle < 0) return false;
  long long n = file_read(handle, text, size - 1);
  file_close(handle);
  if (n <= 0) return false;
  text[n] = '\0';
  return true;
}

// A limit at or above this is no limit: cgroup v1 writes "no limit" as the
// largest multiple of the page size below 2^63.
constexpr uint64_t NO_LIMIT = (uint64_t)1 << 62;

// The figure offered, when it is less than the room found so far.
static void offer(MemoryRoom* room, bool* known, uint64_t bytes, const std::string& limit) {
  if (!*known || bytes < room->bytes) {
    room->bytes = bytes;
    snprintf(room->limit, sizeof room->limit, "%s", limit.c_str());
  }
  *known = true;
}

static void offer_meminfo(MemoryRoom* room, bool* known) {
  char text[8192];
  uint64_t bytes;
  if (read_small_file("/proc/meminfo", text, sizeof text) &&
      meminfo_value(text, "MemAvailable", &bytes))
    offer(room, known, bytes, "MemAvailable of /proc/meminfo");
}

// A soft limit of the process less what it holds of it already (the field
// of /proc/self/status; nothing where that cannot be read).
static void offer_rlimit(MemoryRoom* room, bool* known, int resource, const char* name,
                         const char* field) {
  struct rlimit limit;
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  char text[8192];
  uint64_t used = 0;
  if (read_small_file("/proc/self/status", text, sizeof text)) meminfo_value(text, field, &used);
  uint64_t cap = limit.rlim_cur;
  offer(room, known, cap > used ? cap - used : 0, name);
}

// A number alone in a file of the control group's; false for "max", which
// is no limit, and for anything that cannot be read.
static bool cgroup_number(const std::string& path, uint64_t* value) {
  char text[64];
  if (!read_small_file(path, text, sizeof text)) return false;
  char* end;
  unsigned long long n = strtoull(text, &end, 10);
  if (end == text) return false;
  *value = n;
  return true;
}

// The group at path under the hierarchy mounted at root and every group
// above it: a limit set on any of them bounds the process.
static void offer_cgroups(MemoryRoom* room, bool* known, const std::string& root, std::string path,
                          const char* max_file, const char* usage_file) {
  for (;;) {
    uint64_t max, usage = 0;
    std::string dir = root + (path == "/" ? "" : path);
    if (cgroup_number(dir + "/" + max_file, &max) && max < NO_LIMIT) {
      cgroup_number(dir + "/" + usage_file, &usage);
      offer(room, known, max > usage ? max - usage : 0,
            std::string(max_file) + " of cgroup " + path);
    }
    if (path == "/" || path.empty()) return;
    size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

// The process's groups from /proc/self/cgroup: the unified one ("0::PATH")
// and, on a system that still mounts cgroup v1, the memory controller's
// ("N:memory:PATH").
static void offer_cgroup_limits(MemoryRoom* room, bool* known) {
  char text[4096];
  if (!read_small_file("/proc/self/cgroup", text, sizeof text)) return;
  char* rest = nullptr;
  for (char* line = strtok_r(text, "\n", &rest); line; line = strtok_r(nullptr, "\n", &rest)) {
    if (strncmp(line, "0::", 3) == 0)
      offer_cgroups(room, known, "/sys/fs/cgroup", line + 3, "memory.max", "memory.current");
    const char* v1 = strstr(line, ":memory:");
    if (v1)
      offer_cgroups(room, known, "/sys/fs/cgroup/memory", v1 + strlen(":memory:"),
                    "memory.limit_in_bytes", "memory.usage_in_bytes");
  }
}

int memory_available(MemoryRoom* room) {
  if (MemorySource source = memory_source_hook()) return source(room);
  bool known = false;
  offer_meminfo(room, &known);
  offer_rlimit(room, &known, RLIMIT_AS, "RLIMIT_AS", "VmSize");
  offer_rlimit(room, &known, RLIMIT_DATA, "RLIMIT_DATA", "VmData");
  offer_cgroup_limits(room, &known);
  return known ? 0 : -1;
}
