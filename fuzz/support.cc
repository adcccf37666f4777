#include "fuzz/support.h"

#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "archive/format.h"
#include "platform/file.h"

const std::string& small_elf_image() {
  static const std::string image = [] {
    // ELF64, little-endian, an executable for x86-64: the 64-byte header,
    // then one PT_LOAD program header whose segment is the whole image.
    constexpr size_t HEADER = 64, PROGRAM_HEADER = 56, LENGTH = HEADER + PROGRAM_HEADER;
    uint8_t b[LENGTH] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    put_u16(b + 0x10, 2);               // e_type: ET_EXEC
    put_u16(b + 0x12, 62);              // e_machine: x86-64
    put_u32(b + 0x14, 1);               // e_version
    put_u32(b + 0x20, HEADER);          // e_phoff (the high half stays 0)
    put_u16(b + 0x34, HEADER);          // e_ehsize
    put_u16(b + 0x36, PROGRAM_HEADER);  // e_phentsize
    put_u16(b + 0x38, 1);               // e_phnum
    uint8_t* p = b + HEADER;
    put_u32(p + 0x00, 1);       // p_type: PT_LOAD
    put_u32(p + 0x04, 5);       // p_flags: read, execute
    put_u32(p + 0x20, LENGTH);  // p_filesz
    put_u32(p + 0x28, LENGTH);  // p_memsz
    return std::string(reinterpret_cast<const char*>(b), LENGTH);
  }();
  return image;
}

int memory_file(const char* name, const void* data, size_t size) {
  int handle = memfd_create(name, MFD_CLOEXEC);
  if (handle < 0) broken("memfd_create: %s", strerror(errno));
  if (size && file_write(handle, data, size) != (long long)size)
    broken("cannot write %zu bytes into a memory file: %s", size, strerror(errno));
  file_seek_set(handle, 0);
  return handle;
}

bool known_fault(const char* name) {
  static const std::set<std::string> names = [] {
    std::set<std::string> s;
    const char* list = getenv("FUZZ_KNOWN_FAULTS");
    std::istringstream words(list ? list : "");
    for (std::string w; words >> w;) s.insert(w);
    return s;
  }();
  return names.count(name) != 0;
}

void broken(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Through the sanitizers' report channel: it reaches libFuzzer's log
  // even when the target's own standard error is silenced (-close_fd_mask).
  std::string line = "fuzz: broken rule: ";
  for (const char* p = text; *p; p++) {
    unsigned char c = (unsigned char)*p;
    char escaped[8];
    snprintf(escaped, sizeof escaped, "\\x%02x", c);
    line += c < 0x20 || c == 0x7f ? escaped : std::string(1, (char)c);
  }
  __sanitizer_report_error_summary(line.c_str());
  abort();
}

bool has_control_bytes(const std::string& text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}
