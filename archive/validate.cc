#include "archive/validate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "archive/digest.h"
#include "platform/file.h"

static uint64_t get_u64(const uint8_t* p) {
  return (uint64_t)get_u32(p) | ((uint64_t)get_u32(p + 4) << 32);
}

// ELF identification and the fields that say where things lie.
constexpr uint8_t ELF_CLASS_32 = 1;
constexpr uint8_t ELF_CLASS_64 = 2;
constexpr uint8_t ELF_DATA_LSB = 1;
constexpr uint32_t SHT_NOBITS = 8;
// Bounds on the tables read from the image: an entry is never larger than
// this, and 65535 is the most the 16-bit counts can say.
constexpr uint32_t ELF_ENTRY_MAX = 256;

struct ElfLayout {
  bool wide;
  uint64_t phoff, shoff;
  uint32_t ehsize, phentsize, phnum, shentsize, shnum;
};

static int read_at(int handle, uint64_t offset, void* buffer, size_t count) {
  long long n = file_read_at(handle, buffer, count, offset);
  if (n < 0) return -1;
  if ((size_t)n != count) {
    errno = 0;
    return -1;
  }
  return 0;
}

static int read_elf_layout(int handle, ElfLayout* e) {
  uint8_t h[64];
  memset(h, 0, sizeof h);
  if (read_at(handle, 0, h, 52) < 0) return -1;
  if (memcmp(h, "\x7f" "ELF", 4) != 0 || h[5] != ELF_DATA_LSB) return -1;
  if (h[4] == ELF_CLASS_64) {
    if (read_at(handle, 0, h, 64) < 0) return -1;
    e->wide = true;
    e->phoff = get_u64(h + 0x20);
    e->shoff = get_u64(h + 0x28);
    e->ehsize = get_u16(h + 0x34);
    e->phentsize = get_u16(h + 0x36);
    e->phnum = get_u16(h + 0x38);
    e->shentsize = get_u16(h + 0x3A);
    e->shnum = get_u16(h + 0x3C);
  } else if (h[4] == ELF_CLASS_32) {
    e->wide = false;
    e->phoff = get_u32(h + 0x1C);
    e->shoff = get_u32(h + 0x20);
    e->ehsize = get_u16(h + 0x28);
    e->phentsize = get_u16(h + 0x2A);
    e->phnum = get_u16(h + 0x2C);
    e->shentsize = get_u16(h + 0x2E);
    e->shnum = get_u16(h + 0x30);
  } else {
    return -1;
  }
  uint32_t min_ph = e->wide ? 56 : 32, min_sh = e->wide ? 64 : 40;
  if (e->phnum && (e->phentsize < min_ph || e->phentsize > ELF_ENTRY_MAX)) return -1;
  if (e->shoff && (e->shentsize < min_sh || e->shentsize > ELF_ENTRY_MAX)) return -1;
  return 0;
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
  uint64_t end = e.ehsize;
  std::vector<uint8_t> table;
  if (e.phnum) {
    extend(&end, e.phoff, (uint64_t)e.phnum * e.phentsize);
    table.resize((size_t)e.phnum * e.phentsize);
    if (read_at(handle, e.phoff, table.data(), table.size()) < 0) return -1;
    for (uint32_t i = 0; i < e.phnum; i++) {
      const uint8_t* p = table.data() + (size_t)i * e.phentsize;
      if (e.wide)
        extend(&end, get_u64(p + 0x08), get_u64(p + 0x20));
      else
        extend(&end, get_u32(p + 0x04), get_u32(p + 0x10));
    }
  }
  if (e.shoff) {
    uint32_t count = e.shnum;
    if (count == 0) {
      // More than 0xff00 sections: the count is kept in section 0.
      uint8_t first[64];
      if (read_at(handle, e.shoff, first, e.shentsize > 64 ? 64 : e.shentsize) < 0) return -1;
      uint64_t n = e.wide ? get_u64(first + 0x20) : get_u32(first + 0x14);
      if (n > 0x7fffff) return -1;
      count = (uint32_t)n;
    }
    extend(&end, e.shoff, (uint64_t)count * e.shentsize);
    table.resize((size_t)count * e.shentsize);
    if (read_at(handle, e.shoff, table.data(), table.size()) < 0) return -1;
    for (uint32_t i = 0; i < count; i++) {
      const uint8_t* s = table.data() + (size_t)i * e.shentsize;
      if (get_u32(s + 4) == SHT_NOBITS) continue;
      if (e.wide)
        extend(&end, get_u64(s + 0x18), get_u64(s + 0x20));
      else
        extend(&end, get_u32(s + 0x10), get_u32(s + 0x14));
    }
  }
  *length = end;
  return 0;
}

static int fault(ArchiveInfo* info, uint64_t offset, const char* text) {
  snprintf(info->fault, sizeof info->fault, "%s", text);
  info->fault_offset = offset;
  return -1;
}

static int read_fault(ArchiveInfo* info, uint64_t offset) {
  char text[120];
  snprintf(text, sizeof text, "cannot read: %s", errno ? strerror(errno) : "file shorter than expected");
  return fault(info, offset, text);
}

static int walk_records(int handle, ArchiveInfo* info, RecordVisitor visit, void* context) {
  uint64_t trailer_at = info->file_length - TRAILER_SIZE;
  uint64_t pos = info->archive_offset;
  char text[120];
  while (pos < trailer_at) {
    if (trailer_at - pos < RECORD_HEADER_SIZE)
      return fault(info, pos, "record header cut off by the archive trailer");
    RecordHeader h;
    if (read_at(handle, pos, h.bytes, RECORD_HEADER_SIZE) < 0) return read_fault(info, pos);
    uint16_t kind = record_kind(&h);
    if (kind == REC_DIGEST) {
      if (const char* reason = digest_record_fault(&h, pos + RECORD_HEADER_SIZE == trailer_at))
        return fault(info, pos, reason);
      info->digest_offset = pos;
    }
    char name[NAME_BUFFER_SIZE];
    if (!record_name(&h, name)) {
      snprintf(text, sizeof text, "name of a kind %u record not terminated inside its field", kind);
      return fault(info, pos + NAME_OFFSET, text);
    }
    if (kind_names_path(kind) && name_leaves_directory(name)) {
      snprintf(text, sizeof text, "path \"%s\" leaves the installation directory", name);
      return fault(info, pos + NAME_OFFSET, text);
    }
    uint64_t end = pos + RECORD_HEADER_SIZE;
    if (kind == REC_FILE) {
      uint32_t size = record_size(&h);
      if (size > trailer_at - end) {
        snprintf(text, sizeof text, "member \"%s\" of %u bytes runs past the archive trailer",
                 name, size);
        return fault(info, pos, text);
      }
      end += size;
      info->members++;
      info->member_bytes += size;
    }
    info->records++;
    if (visit) visit(context, pos, &h);
    pos = end;
  }
  return 0;
}

int validate_archive(int handle, ArchiveInfo* info, RecordVisitor visit, void* context) {
  memset(info, 0, sizeof *info);
  long long length = file_length(handle);
  if (length < 0) return read_fault(info, 0);
  info->file_length = (uint64_t)length;
  if (info->file_length < TRAILER_SIZE)
    return fault(info, 0, "file too short to hold an archive trailer");
  uint64_t trailer_at = info->file_length - TRAILER_SIZE;
  uint8_t trailer[TRAILER_SIZE];
  if (read_at(handle, trailer_at, trailer, TRAILER_SIZE) < 0) return read_fault(info, trailer_at);
  if (elf_image_length(handle, &info->image_length) < 0)
    return fault(info, 0, "no executable image at the start of the file");
  info->archive_offset = get_u32(trailer);
  char text[120];
  if (info->image_length > trailer_at)
    return fault(info, trailer_at, "no archive behind the executable image");
  if (info->archive_offset > trailer_at) {
    snprintf(text, sizeof text, "archive trailer points beyond the end of the file (to %llu)",
             (unsigned long long)info->archive_offset);
    return fault(info, trailer_at, text);
  }
  if (info->archive_offset != info->image_length) {
    snprintf(text, sizeof text, "archive trailer holds %llu, but the executable image ends at %llu",
             (unsigned long long)info->archive_offset, (unsigned long long)info->image_length);
    return fault(info, trailer_at, text);
  }
  return walk_records(handle, info, visit, context);
}
