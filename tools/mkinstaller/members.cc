#include "tools/mkinstaller/members.h"

#include <cerrno>
#include <cstring>

#include "platform/file.h"
#include "tools/mkinstaller/report.h"

int open_member(Member* m) {
  m->in = file_open_read(m->source->path.c_str());
  if (m->in < 0) {
    manifest_report(m->manifest, m->entry->line, "%s: %s", m->entry->source.c_str(),
                    strerror(errno));
    return EXIT_BAD_INPUT;
  }
  return 0;
}

void close_member(Member* m) {
  if (m->in >= 0) file_close(m->in);
  m->in = -1;
}

int source_changed(const Member* m) {
  manifest_report(m->manifest, m->entry->line,
                  "%s: changed size while it was copied (%llu bytes when the build began)",
                  m->entry->source.c_str(), (unsigned long long)m->source->size);
  return EXIT_BAD_INPUT;
}

static bool same_length(const Member* m) {
  long long length = file_length(m->in);
  return length >= 0 && (uint64_t)length == m->source->size;
}

// A file whose size says less than it reads (the proc file system's files
// say 0) would be packed cut short without a word. What a read at its size
// gives: 0 at the end, 1 for more, -1 with errno for a failed read.
static long long read_beyond_size(const Member* m) {
  uint8_t byte;
  return file_read_at(m->in, &byte, 1, m->source->size);
}

int check_unchanged(const Member* m) {
  if (!same_length(m)) return source_changed(m);
  long long beyond = read_beyond_size(m);
  if (beyond == 0) return 0;
  if (beyond < 0) return read_failed(m);
  manifest_report(m->manifest, m->entry->line,
                  "%s: reads more than the %llu bytes its size says (a file of the proc file "
                  "system?); not packed",
                  m->entry->source.c_str(), (unsigned long long)m->source->size);
  return EXIT_BAD_INPUT;
}

int read_failed(const Member* m) {
  int error = errno;
  if (error == 0 || !same_length(m)) return source_changed(m);
  manifest_report(m->manifest, m->entry->line, "%s: cannot read: %s", m->entry->source.c_str(),
                  strerror(error));
  return EXIT_SYSTEM_ERROR;
}
