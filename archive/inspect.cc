#include "archive/inspect.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "archive/big.h"
#include "archive/digest.h"
#include "archive/elf.h"
#include "archive/entry.h"
#include "archive/identity.h"
#include "archive/links.h"
#include "archive/long.h"
#include "archive/message.h"
#include "archive/paths.h"
#include "archive/rollback_words.h"
#include "archive/same.h"
#include "archive/unpack.h"
#include "archive/walk.h"
#include "platform/file.h"

namespace {

// The same words as the manifest's directives.
const char* kind_word(uint16_t kind) {
  switch (kind) {
    case REC_DIR:
      return "dir";
    case REC_KEEP_ON:
      return "keep";
    case REC_KEEP_OFF:
      return "endkeep";
    case REC_DELETE:
      return "delete";
    case REC_FILE:
      return "file";
    case REC_EXEC:
      return "exec";
    case REC_STAMP:
      return "stamp";
    case REC_DIGEST:
      return "digest";
    case REC_ZSTD:
      return "zstd";
    case REC_SAME:
      return "same";
    case REC_ZDICT:
      return "zdict";
    case REC_CHECKED:
      return "checked";
    case REC_DELTREE:
      return "deltree";
    case REC_LONG:
      return "long";
    case REC_WORD:
      return "word";
    case REC_TARGET:
      return "target";
    case REC_REQUIRE:
      return "require";
    case REC_RECORD_WORD:
    case REC_UNINSTALL_WORD:
      return "word";
    case REC_LICENSE:
      return "license";
    case REC_ROLLBACK_WORD:
      return "word";
    case REC_ROLLBACK_COMMAND:
      return "rollback";
    case REC_SIGNATURE:
      return "sign";
    case REC_ENDORSEMENT:
      return "endorse";
    case REC_META:
      return "meta";
    case REC_LINK:
      return "link";
    case REC_HARDLINK:
      return "hard";
    case REC_BIG:
      return "part";
    case REC_BIG_NAME:
      return "partname";
    default:
      return nullptr;
  }
}

// The date column of a record of the member layout.
void date_column(const RecordHeader* header, char* text, size_t size) {
  LocalTime t;
  unpack_stamp(record_date(header), record_time(header), &t);
  if (stamp_valid(&t))  // the manifest's form of a date
    snprintf(text, size, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
             t.second);
  else  // the raw fields, since they hold no date
    snprintf(text, size, "invalid %04x %04x", record_date(header), record_time(header));
}

// The walk's memory for list, beyond what each entry carries: a copy's
// line names the member it copies, the members so far by where they
// start, their marker or their record.
struct Listing {
  // Where members and stamps go, stepped record by record.
  WalkPosition walk;
  std::map<uint64_t, CopiedLine> members;
  // The records of a signature or endorsement block so far.
  uint16_t block_kind;
  unsigned block_records;
  uint8_t block[BLOCK_SIZE];
};

// The key of the block whose records are in bytes.
KeyId block_key_id(const uint8_t* bytes) {
  SignatureBlock block;
  signature_block_decode(bytes, &block);
  return key_id(block.key);
}

// The note that ends a block's last line: whose key it holds.
std::string block_note(Listing* l, const RecordHeader* header) {
  uint16_t kind = record_kind(header);
  if (kind != REC_SIGNATURE && kind != REC_ENDORSEMENT) {
    l->block_kind = 0;
    return "";
  }
  if (kind != l->block_kind) l->block_records = 0;
  l->block_kind = kind;
  if (l->block_records < BLOCK_RECORDS)
    memcpy(l->block + l->block_records * RECORD_HEADER_SIZE, header->bytes, RECORD_HEADER_SIZE);
  if (++l->block_records != BLOCK_RECORDS) return "";
  l->block_kind = 0;
  return std::string(kind == REC_SIGNATURE ? "  signer " : "  endorsed by ") +
         block_key_id(l->block).text;
}

// The path a directory, member or stamp record installs, or a delete
// removes, as the host names it ("/" between components), as unzip -l
// shows it.
std::string installed_path(const Listing* l, const RecordHeader* header, const char* name) {
  return walk_listed_path(&l->walk, record_kind(header), name);
}

// A record shown as it stands: a long text's piece, a marker, or a record
// of an entry cut short by a fault.
void print_plain(Listing* l, const EntryRecord& r) {
  char field[NAME_BUFFER_SIZE];
  record_name(&r.header, field);
  std::string note = block_note(l, &r.header);
  printf("%s%s\n", record_line(r.offset, &r.header).c_str(), note.c_str());
  walk_enter(&l->walk, record_kind(&r.header), field);
}

// The entry's own record, with what its markers and its long text say.
void print_entry_record(Listing* l, const Entry* e) {
  const EntryRecord& r = e->record[e->records - 1];
  const RecordHeader* header = &r.header;
  uint16_t kind = e->kind;
  const CopiedLine* copied = nullptr;
  if (kind == REC_FILE && e->copy) {
    auto found = l->members.find(e->copy_of);
    if (found != l->members.end()) copied = &found->second;
  }
  bool dictionary = e->dictionary && kind == REC_FILE;
  const RecordHeader* marker = e->compressed ? &e->record[e->records - 2].header : nullptr;
  char field[NAME_BUFFER_SIZE];
  record_name(header, field);
  std::string name = e->long_name || kind == REC_LINK ? e->name : field;
  std::string path;
  if (kind_names_path(kind) && !(kind == REC_FILE && dictionary))
    path = installed_path(l, header, name.c_str());
  else if (kind == REC_EXEC && name != field)
    path = name;
  else if (kind == REC_TARGET)
    path = name;  // one piece of the path
  else if (kind == REC_WORD && word_name(word_record_word(header)))
    path = std::string(word_name(word_record_word(header))) + " " + name;
  else if (kind == REC_LINK)
    path = walk_listed_path(&l->walk, REC_FILE, name.c_str()) + " -> " + e->target;
  else if ((kind == REC_RECORD_WORD || kind == REC_UNINSTALL_WORD) &&
           record_word_name(word_record_word(header)))
    path = record_word_name(word_record_word(header)) + (name.empty() ? "" : " " + name);
  else if (kind == REC_ROLLBACK_WORD && rollback_word_name(header->bytes[ROLLBACK_WORD_OFFSET]))
    path = rollback_word_name(header->bytes[ROLLBACK_WORD_OFFSET]);
  // What a reader of the plain format takes instead.
  std::string shown = path;
  if (name != field && kind != REC_WORD && kind != REC_LINK && kind != REC_RECORD_WORD &&
      kind != REC_UNINSTALL_WORD)
    shown += std::string("  alias ") + field;
  std::string note = block_note(l, header);
  printf("%s%s\n",
         record_line(r.offset, header, marker, copied, dictionary, shown.empty() ? nullptr : &shown)
             .c_str(),
         note.c_str());
  walk_enter(&l->walk, kind, name.c_str());
  if (kind == REC_FILE && !e->copy && !dictionary)
    l->members[e->member_at] = CopiedLine{e->member_at, path, e->length};
}

// A member in parts on one line, at its name's first piece, with its whole
// length and the path it installs, then how it is carried and the scratch
// name a reader of the plain format writes the parts to (and deletes).
// Its metadata marker in front keeps a line of its own.
void print_big_member(Listing* l, const Entry* e) {
  unsigned i = 0;
  while (i < e->records && record_kind(&e->record[i].header) != REC_BIG_NAME)
    print_plain(l, e->record[i++]);
  char size_text[24], date_text[32], parts[96];
  snprintf(size_text, sizeof size_text, "%llu", (unsigned long long)e->length);
  date_column(&e->header, date_text, sizeof date_text);
  snprintf(parts, sizeof parts, "  in %llu parts of %u bytes, alias %s",
           (unsigned long long)big_part_count(e->length, e->part_size), e->part_size,
           BIG_SCRATCH_NAME);
  const uint64_t offset = i < e->records ? e->record[i].offset : e->offset;
  std::string path = installed_path(l, &e->header, e->name);
  printf("%10llu  %-7s  %10s  %-19s  %s%s\n", (unsigned long long)offset, "file", size_text,
         date_text, shown_name(path.c_str()).c_str(), parts);
  walk_enter(&l->walk, REC_FILE, e->name);
}

// Each record of an entry on its line; of an entry that failed, the
// records accepted before the fault, and how many more it read than it
// keeps (a member in many parts).
void print_entry(Listing* l, const Entry* e, bool whole) {
  if (whole && e->big) return print_big_member(l, e);
  unsigned plain = whole ? e->records - 1 : e->records;
  for (unsigned i = 0; i < plain; i++) print_plain(l, e->record[i]);
  if (!whole && e->records_left_out)
    printf("%10s  and %llu records more of the member in parts\n", "...",
           (unsigned long long)e->records_left_out);
  if (whole) print_entry_record(l, e);
}

// The listing is validation's walk, entry by entry, each printed as it is
// accepted.
int list_entries(Archive* a, ArchiveInfo* info, void* context) {
  Listing* l = static_cast<Listing*>(context);
  if (int rc = validate_frame_of(a, info)) return rc;
  EntryReader reader;
  StrictWalk strict;
  entry_reader_strict(&reader, a, &strict, info);
  Entry e;
  for (;;) {
    int rc = entry_read(&reader, &e);
    print_entry(l, &e, rc == ARCHIVE_OK);
    if (rc != ARCHIVE_OK) return rc == ARCHIVE_END ? ARCHIVE_OK : rc;
  }
}

// What a file is checked with once open: validation (each record to a
// visitor), or the listing.
struct Walker {
  int (*walk)(Archive* a, ArchiveInfo* info, void* context);
  void* context;
};

struct Visiting {
  RecordVisitor visit;
  void* context;
};

int validate_visiting(Archive* a, ArchiveInfo* info, void* context) {
  const Visiting* v = static_cast<const Visiting*>(context);
  return validate_archive(a, info, v->visit, v->context);
}

// Why a file that fails validation holds no archive at all, or null when
// it does and is damaged: a file with no ELF image at its start, or one
// that ends where its image does (a program, the bare stub), was never an
// installer. Anything behind an image is taken for an archive, so that a
// cut-off or overwritten installer is reported as damaged.
const char* no_archive(int handle, const ArchiveInfo* info) {
  uint64_t image_length;
  if (elf_image_length(handle, &image_length) < 0) return "no executable image at its start";
  if (info->file_length == image_length) return "nothing follows its executable image";
  return nullptr;
}

// What check looks at: the records, each seen by visit with context; with
// every_byte the digest, the signature (its signer into signer) and the
// compressed members as well.
struct Looking {
  RecordVisitor visit;
  void* context;
  bool every_byte;
  PackageSigner* signer;
};

int check(const char* path, const char* program, ArchiveInfo* info, const Looking& look) {
  Archive a;
  int status = inspect_open(path, program, &a, info, look.visit, look.context);
  if (status != INSPECT_OK) return status;
  if (look.every_byte) status = inspect_whole(path, program, &a, info, look.signer);
  inspect_close(&a);
  return status;
}

const char* plural(uint64_t n) { return n == 1 ? "" : "s"; }

// A metadata marker's fields: "mode 0644, 2026-12-22 12:00:07.25 UTC", each
// part only when given; nanoseconds only when there are any.
void meta_text(const RecordHeader* h, char* out, size_t size) {
  FileMeta m = meta_marker_decode(h);
  int n = 0;
  if (m.given & META_MODE) n = snprintf(out, size, "mode %04o", (unsigned)m.mode);
  if (!(m.given & META_DATE)) return;
  const char* comma = n ? ", " : "";
  LocalTime t;
  if (seconds_to_utc_time((time_t)m.seconds, &t) != 0) {
    snprintf(out + n, size - (size_t)n, "%s%lld s UTC", comma, (long long)m.seconds);
    return;
  }
  n += snprintf(out + n, size - (size_t)n, "%s%04d-%02d-%02d %02d:%02d:%02d", comma, t.year,
                t.month, t.day, t.hour, t.minute, t.second);
  if (m.nanoseconds) {
    n += snprintf(out + n, size - (size_t)n, ".%09u", m.nanoseconds);
    while (out[n - 1] == '0') out[--n] = 0;
  }
  snprintf(out + n, size - (size_t)n, " UTC");
}

}  // namespace

// Opens path and walks it with w. INSPECT_OK with the handle open, or
// the refusal reported and nothing left open.
static int open_walked(const char* path, const char* program, Archive* a, ArchiveInfo* info,
                       const Walker& w) {
  memset(a, 0, sizeof *a);
  a->handle = -1;
  int handle = file_open_read(path);
  if (handle < 0) {
    report_fault(program, "%s: cannot open: %s", path, strerror(errno));
    return INSPECT_CANNOT_OPEN;
  }
  if (archive_open(a, handle) != ARCHIVE_OK) {
    report_fault(program, "%s: %s", path, strerror(ENOMEM));
    inspect_close(a);
    return INSPECT_CANNOT_OPEN;
  }
  if (w.walk(a, info, w.context) != ARCHIVE_OK) {
    if (const char* reason = no_archive(handle, info))
      report_fault(program, "%s: not an installer: %s", path, reason);
    else
      report_fault(program, "%s: damaged at offset %llu: %s", path,
                   (unsigned long long)a->fault.offset, a->fault.text);
    inspect_close(a);
    return INSPECT_DAMAGED;
  }
  return INSPECT_OK;
}

int inspect_open(const char* path, const char* program, Archive* a, ArchiveInfo* info,
                 RecordVisitor visit, void* context) {
  Visiting v = {visit, context};
  return open_walked(path, program, a, info, {validate_visiting, &v});
}

void inspect_close(Archive* a) {
  archive_close(a);
  if (a->handle >= 0) file_close(a->handle);
  a->handle = -1;
}

int inspect_whole(const char* path, const char* program, Archive* a, const ArchiveInfo* info,
                  PackageSigner* signer) {
  int rc = check_digest(a, info);
  // A mismatch has no one offset: any byte in front of the record may be it.
  if (rc == ARCHIVE_DAMAGED) {
    report_fault(program, "%s: damaged: %s", path, a->fault.text);
    return INSPECT_DAMAGED;
  }
  PackageSigner ignored;
  if (rc == ARCHIVE_OK) rc = check_signature(a, info, signer ? signer : &ignored);
  // A damaged frame has its member's offset, like a fault of the structure.
  if (rc == ARCHIVE_OK) rc = check_compressed_members(a, info);
  if (rc == ARCHIVE_OK) return INSPECT_OK;
  // A long window that the machine has no memory for is no damage.
  if (rc == ARCHIVE_UNREADABLE && a->fault.error == ENOMEM) {
    report_fault(program, "%s: cannot unpack at offset %llu: %s", path,
                 (unsigned long long)a->fault.offset, a->fault.text);
    return INSPECT_NO_MEMORY;
  }
  report_fault(program, "%s: damaged at offset %llu: %s", path, (unsigned long long)a->fault.offset,
               a->fault.text);
  return INSPECT_DAMAGED;
}

std::string record_line(uint64_t offset, const RecordHeader* header, const RecordHeader* marker,
                        const CopiedLine* copied, bool dictionary, const std::string* path) {
  uint16_t kind = record_kind(header);
  char kind_text[16], size_text[16] = "", date_text[32] = "";
  const char* word = kind_word(kind);
  if (word)
    snprintf(kind_text, sizeof kind_text, "%s", word);
  else
    snprintf(kind_text, sizeof kind_text, "kind %u", kind);
  if (kind == REC_FILE) snprintf(size_text, sizeof size_text, "%u", record_size(header));
  if (kind_has_member_layout(kind)) date_column(header, date_text, sizeof date_text);
  char name[96];
  static_assert(sizeof name >= DIGEST_HEX_SIZE && sizeof name >= NAME_BUFFER_SIZE);
  if (kind == REC_DIGEST)
    digest_record_hex(header, name);
  else if (kind == REC_ZSTD && !marker_is_piece(header))
    snprintf(name, sizeof name, "unpacked %llu",
             (unsigned long long)marker_unpacked_length(header));
  else if (kind == REC_ZSTD && marker_piece(header).group_at == offset)
    snprintf(name, sizeof name, "unpacked %llu, begins a stream, window %llu KiB",
             (unsigned long long)marker_unpacked_length(header),
             (unsigned long long)1 << (marker_piece(header).window_log - 10));
  else if (kind == REC_ZSTD)
    snprintf(name, sizeof name, "unpacked %llu, goes on with the stream at %u",
             (unsigned long long)marker_unpacked_length(header), marker_piece(header).group_at);
  else if (kind == REC_SAME)
    snprintf(name, sizeof name, "copy of %u", copy_marker_member(header));
  else if (kind == REC_BIG)
    snprintf(name, sizeof name, "part %u of %llu bytes in parts of %u",
             big_marker_decode(header).part, (unsigned long long)big_marker_decode(header).length,
             big_marker_decode(header).part_size);
  else if (kind == REC_META)
    meta_text(header, name, sizeof name);
  else if (kind == REC_HARDLINK && hard_marker_first(header) == 0)
    snprintf(name, sizeof name, "first name");
  else if (kind == REC_HARDLINK)
    snprintf(name, sizeof name, "hard link to the name at %u", hard_marker_first(header));
  else
    record_name(header, name);
  std::string shown = shown_name(path ? path->c_str() : name);
  if (kind == REC_SIGNATURE || kind == REC_ENDORSEMENT)
    shown = hex_text(header->bytes + BLOCK_PAYLOAD_OFFSET, BLOCK_PAYLOAD_PER_RECORD);
  if (kind == REC_FILE && marker) {
    uint64_t unpacked = marker_unpacked_length(marker);
    char text[64];
    snprintf(text, sizeof text, "  unpacked %llu", (unsigned long long)unpacked);
    shown += text;
    if (unpacked > 0) {
      snprintf(text, sizeof text, ", %.1f%%", 100.0 * record_size(header) / (double)unpacked);
      shown += text;
    }
  }
  if (kind == REC_FILE && copied) {
    char text[64];
    snprintf(text, sizeof text, " at %llu, %llu bytes", (unsigned long long)copied->offset,
             (unsigned long long)copied->length);
    shown += "  copy of " + shown_name(copied->name.c_str()) + text;
  }
  if (kind == REC_FILE && dictionary) {
    char text[64];
    snprintf(text, sizeof text, "  dictionary of %llu bytes",
             (unsigned long long)(marker ? marker_unpacked_length(marker) : record_size(header)));
    shown += text;
  }
  char line[96];
  snprintf(line, sizeof line, "%10llu  %-7s  %10s  %-19s  ", (unsigned long long)offset, kind_text,
           size_text, date_text);
  // A long name is shown whole, however long.
  std::string s = line + shown;
  // The blank columns of a record without a name do not trail the line.
  if (!name[0])
    while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

int inspect_list(const char* path, const char* program) {
  ArchiveInfo info;
  Listing listing{};
  Archive a;
  int status = open_walked(path, program, &a, &info, {list_entries, &listing});
  if (status == INSPECT_OK) inspect_close(&a);
  return status;
}

int inspect_verify(const char* path, const char* program) {
  PackageSigner signer;
  return inspect_verify_signer(path, program, &signer);
}

int inspect_verify_signer(const char* path, const char* program, PackageSigner* signer) {
  ArchiveInfo info;
  memset(signer, 0, sizeof *signer);
  if (int status = check(path, program, &info, {nullptr, nullptr, true, signer})) return status;
  // Compressed members said only where there are any: the line of a
  // package without stays as it always was.
  char compressed[64] = "", unpacked[48] = "", dictionary[64] = "";
  if (info.compressed && info.copies)
    snprintf(compressed, sizeof compressed, " (%u compressed, %u cop%s)", info.compressed,
             info.copies, info.copies == 1 ? "y" : "ies");
  else if (info.compressed)
    snprintf(compressed, sizeof compressed, " (%u compressed)", info.compressed);
  else if (info.copies)
    snprintf(compressed, sizeof compressed, " (%u cop%s)", info.copies,
             info.copies == 1 ? "y" : "ies");
  if (info.compressed || info.copies)
    snprintf(unpacked, sizeof unpacked, ", %llu unpacked", (unsigned long long)info.unpacked_bytes);
  if (info.dictionary_offset)
    snprintf(dictionary, sizeof dictionary, ", a dictionary of %llu bytes",
             (unsigned long long)info.dictionary_length);
  char streams[96] = "";
  if (info.groups)
    snprintf(streams, sizeof streams, ", %u of them in %u stream%s (window %llu KiB at most)",
             info.pieces, info.groups, plural(info.groups),
             (unsigned long long)1 << (info.stream_window_log - 10));
  // The signer said only where there is one, likewise.
  std::string ok = info.digest_offset ? "ok, digest matches" : "ok, no digest";
  if (signer->is_signed) ok += std::string(", signed by ") + key_id(signer->key).text;
  if (signer->endorsed) ok += std::string(", endorsed by ") + key_id(signer->endorser).text;
  printf("%s: %s: %u record%s, %u member%s%s%s, %llu byte%s of member data%s%s\n",
         printable_name(path).c_str(), ok.c_str(), info.records, plural(info.records), info.members,
         plural(info.members), compressed, streams, (unsigned long long)info.member_bytes,
         plural(info.member_bytes), unpacked, dictionary);
  return INSPECT_OK;
}
