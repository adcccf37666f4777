#include "archive/elf.h"

#include <cstring>
#include <vector>

#include "archive/format.h"
#include "platform/file.h"

// ELF identification.
constexpr uint8_t ELF_CLASS_32 = 1;
constexpr uint8_t ELF_CLASS_64 = 2;
constexpr uint8_t ELF_DATA_LSB = 1;
constexpr uint32_t SHT_NOBITS = 8;
// Bounds on the tables read from the image: an entry is never larger than
// this, and 65535 is the most the 16-bit counts can say.
constexpr uint32_t ELF_ENTRY_MAX = 256;

// Where the fields that say where things lie stand in each class. An
// offset or a size (a "word" here) has 8 bytes in a 64-bit image and 4 in
// a 32-bit one; the counts and entry sizes have 2 bytes in both.
struct ElfClass {
  size_t word;  // bytes of an offset or a size
  size_t file_header_size;
  size_t phoff, shoff, ehsize, phentsize, phnum, shentsize, shnum;  // file header
  uint32_t min_phentsize, min_shentsize;
  size_t p_offset, p_filesz;  // program header
  size_t sh_offset, sh_size;  // section header
  size_t sh_count;            // section 0's size field: the count when there are many
};
constexpr ElfClass ELF_64 = {8,    64, 0x20, 0x28, 0x34, 0x36, 0x38, 0x3A,
                             0x3C, 56, 64,   0x08, 0x20, 0x18, 0x20, 0x20};
constexpr ElfClass ELF_32 = {4,    52, 0x1C, 0x20, 0x28, 0x2A, 0x2C, 0x2E,
                             0x30, 32, 40,   0x04, 0x10, 0x10, 0x14, 0x14};

struct ElfLayout {
  const ElfClass* c;
  uint64_t phoff, shoff;
  uint32_t ehsize, phentsize, phnum, shentsize, shnum;
};

static uint64_t get_word(const ElfLayout* e, const uint8_t* p) {
  if (e->c->word == 4) return get_u32(p);
  return (uint64_t)get_u32(p) | ((uint64_t)get_u32(p + 4) << 32);
}

// All of count bytes at offset, the handle's position untouched. A read
// that fails and one that finds the file ending before count bytes are
// the same to the caller: no ELF image of the length its headers claim.
static bool read_all_at(int handle, uint64_t offset, void* buffer, size_t count) {
  return file_read_at(handle, buffer, count, offset) == (long long)count;
}

static int read_elf_layout(int handle, ElfLayout* e) {
  uint8_t h[64];
  memset(h, 0, sizeof h);
  if (!read_all_at(handle, 0, h, ELF_32.file_header_size)) return -1;
  if (memcmp(h,
             "\x7f"
             "ELF",
             4) != 0 ||
      h[5] != ELF_DATA_LSB)
    return -1;
  if (h[4] == ELF_CLASS_64)
    e->c = &ELF_64;
  else if (h[4] == ELF_CLASS_32)
    e->c = &ELF_32;
  else
    return -1;
  const ElfClass* c = e->c;
  if (c->file_header_size > ELF_32.file_header_size &&
      !read_all_at(handle, 0, h, c->file_header_size))
    return -1;
  e->phoff = get_word(e, h + c->phoff);
  e->shoff = get_word(e, h + c->shoff);
  e->ehsize = get_u16(h + c->ehsize);
  e->phentsize = get_u16(h + c->phentsize);
  e->phnum = get_u16(h + c->phnum);
  e->shentsize = get_u16(h + c->shentsize);
  e->shnum = get_u16(h + c->shnum);
  if (e->phnum && (e->phentsize < c->min_phentsize || e->phentsize > ELF_ENTRY_MAX)) return -1;
  if (e->shoff && (e->shentsize < c->min_shentsize || e->shentsize > ELF_ENTRY_MAX)) return -1;
  return 0;
}

// True when count entries of entsize bytes from offset lie inside a file
// of length bytes: checked before a table is allocated, so a header that
// claims millions of sections costs nothing but this test.
static bool table_fits(uint64_t length, uint64_t offset, uint64_t count, uint32_t entsize) {
  uint64_t size = count * entsize;  // count < 2^24, entsize <= 256: no overflow
  return offset <= length && size <= length - offset;
}

static void extend(uint64_t* end, uint64_t offset, uint64_t size) {
  if (offset + size < offset) {  // wrapped: surely beyond any file
    *end = UINT64_MAX;
    return;
  }
  if (offset + size > *end) *end = offset + size;
}

int elf_image_length(int handle, uint64_t* length) {
  ElfLayout e;
  if (read_elf_layout(handle, &e) < 0) return -1;
  const ElfClass* c = e.c;
  long long known = file_length(handle);
  if (known < 0) return -1;
  uint64_t file_size = (uint64_t)known;
  uint64_t end = e.ehsize;
  std::vector<uint8_t> table;
  if (e.phnum) {
    if (!table_fits(file_size, e.phoff, e.phnum, e.phentsize)) return -1;
    extend(&end, e.phoff, (uint64_t)e.phnum * e.phentsize);
    table.resize((size_t)e.phnum * e.phentsize);
    if (!read_all_at(handle, e.phoff, table.data(), table.size())) return -1;
    for (uint32_t i = 0; i < e.phnum; i++) {
      const uint8_t* p = table.data() + (size_t)i * e.phentsize;
      extend(&end, get_word(&e, p + c->p_offset), get_word(&e, p + c->p_filesz));
    }
  }
  if (e.shoff) {
    uint32_t count = e.shnum;
    if (count == 0) {
      // More than 0xff00 sections: the count is kept in section 0.
      uint8_t first[64];
      if (!read_all_at(handle, e.shoff, first, e.shentsize > 64 ? 64 : e.shentsize)) return -1;
      uint64_t n = get_word(&e, first + c->sh_count);
      if (n > 0x7fffff) return -1;
      count = (uint32_t)n;
    }
    if (!table_fits(file_size, e.shoff, count, e.shentsize)) return -1;
    extend(&end, e.shoff, (uint64_t)count * e.shentsize);
    table.resize((size_t)count * e.shentsize);
    if (!read_all_at(handle, e.shoff, table.data(), table.size())) return -1;
    for (uint32_t i = 0; i < count; i++) {
      const uint8_t* s = table.data() + (size_t)i * e.shentsize;
      if (get_u32(s + 4) == SHT_NOBITS) continue;
      extend(&end, get_word(&e, s + c->sh_offset), get_word(&e, s + c->sh_size));
    }
  }
  *length = end;
  return 0;
}
