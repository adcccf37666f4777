#include "archive/validate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/elf.h"
#include "archive/paths.h"
#include "archive/digest.h"
#include "archive/identity.h"
#include "archive/long.h"
#include "archive/reader.h"
#include "archive/same.h"
#include "archive/signature.h"
#include "archive/unpack.h"
#include "platform/file.h"

static const char MARKER_ALONE[] = "compressed-member marker not followed by a member record";
static const char COPY_ALONE[] = "copy marker not followed by a member record";
static const char CHECKED_ALONE[] = "checked-command marker not followed by a command record";

// A checked-command marker holds nothing but zeros after its kind.
static const char* checked_marker_fault(const RecordHeader* h) {
  for (size_t i = RESERVED_OFFSET; i < RECORD_HEADER_SIZE; i++)
    if (h->bytes[i] != 0) return "checked-command marker: the bytes after its kind are not zero";
  return nullptr;
}

// Where a member's first record stands (its REC_ZSTD marker, or its
// REC_FILE), and what it comes to unpacked: what a copy marker may name.
// In file order, so found by halving.
struct MemberStart {
  uint32_t offset;
  uint32_t length;
};

static const MemberStart* member_starting_at(const std::vector<MemberStart>& starts,
                                             uint64_t offset) {
  size_t low = 0, high = starts.size();
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    if (starts[mid].offset < offset)
      low = mid + 1;
    else
      high = mid;
  }
  return low < starts.size() && starts[low].offset == offset ? &starts[low] : nullptr;
}

// A copy marker's own fields, and the member it names: the first record of
// one that stands before it and is no copy itself.
static const char* copy_fault(const RecordHeader* h, const std::vector<MemberStart>& starts,
                              const MemberStart** copied, char* text, size_t size) {
  if (const char* reason = copy_marker_fault(h)) return reason;
  *copied = member_starting_at(starts, copy_marker_member(h));
  if (*copied) return nullptr;
  snprintf(text, size, "copy marker: offset %u is not the start of an earlier member",
           copy_marker_member(h));
  return text;
}
// A compressed-member marker's place in the streams: a piece begins its
// group or goes on with the one the last such marker went on with, at the
// same window. *group and *window are that stream, updated.
static const char* stream_fault(const RecordHeader* h, uint64_t pos, bool for_dictionary,
                                uint64_t* group, int* window, ArchiveInfo* info) {
  if (!marker_is_piece(h)) {
    *group = 0;
    return nullptr;
  }
  if (for_dictionary) return "compressed-member marker: the dictionary is a piece of a stream";
  StreamPiece p = marker_piece(h);
  if (p.group_at == pos) {
    *group = pos;
    *window = p.window_log;
    info->groups++;
    if (p.window_log > info->stream_window_log) info->stream_window_log = p.window_log;
  } else if (*group == 0 || p.group_at != *group) {
    return "compressed-member marker: a piece of a stream that does not go on here";
  } else if (p.window_log != *window) {
    return "compressed-member marker: a piece with another window than its stream's";
  }
  info->pieces++;
  return nullptr;
}

static const char DICTIONARY_ALONE[] =
    "dictionary marker not followed by a member record (or a compressed-member marker and one)";

// Where the walk stands in a dictionary's records: the marker, an optional
// compressed-member marker, the member.
constexpr int DICTIONARY_NONE = 0;
constexpr int DICTIONARY_MARKED = 1;      // the record before was the dictionary marker
constexpr int DICTIONARY_COMPRESSED = 2;  // ... and then a compressed-member marker

// Where the walk stands in a long text: the pieces read so far, and
// whether the record they belong to is still to come.
struct LongText {
  bool open = false;     // pieces read, their record not yet
  uint64_t at = 0;       // the first piece
  size_t expected = 0;   // the bytes the next piece must hold
  std::string text;
};

static bool is_marker(uint16_t kind) {
  return kind == REC_ZSTD || kind == REC_SAME || kind == REC_CHECKED;
}

// One record seen by the long-text rules: a piece is added; the first
// record after the pieces that is no marker is the one they name, and the
// text must suit it. The fault, or null; *at is where it stands.
static const char* long_text_step(LongText* t, uint64_t pos, const RecordHeader* h,
                                  uint64_t* at) {
  uint16_t kind = record_kind(h);
  *at = t->at;
  if (kind == REC_LONG) {
    if (t->open && t->expected == 0) return "long text: a second one in front of one record";
    if (!t->open) *t = LongText{true, pos, 0, ""};
    *at = pos;
    if (const char* reason = long_piece_fault(h, t->expected)) return reason;
    size_t remaining = long_piece_remaining(h);
    size_t n = remaining < LONG_PIECE_LENGTH ? remaining : LONG_PIECE_LENGTH;
    t->text.append((const char*)h->bytes + NAME_OFFSET, n);
    t->expected = remaining - n;
    return nullptr;
  }
  if (!t->open) return nullptr;
  if (t->expected != 0) return "long text cut off by a record";
  if (is_marker(kind)) return nullptr;
  t->open = false;
  return long_text_fault(kind, t->text.c_str());
}

static int fault(ArchiveFault* f, uint64_t offset, const char* text) {
  return archive_fault(f, ARCHIVE_DAMAGED, offset, "%s", text);
}

static int read_fault(ArchiveFault* f, uint64_t offset, int error) {
  return archive_read_fault_as(f, offset, error, "cannot read: ");
}


static int walk_records(Archive* a, ArchiveInfo* info, RecordVisitor visit, void* context) {
  ArchiveFault* f = &a->fault;
  uint64_t trailer_at = info->file_length - TRAILER_SIZE;
  uint64_t pos = info->archive_offset;
  char text[sizeof f->text];
  // A marker speaks for the record right after it, which must be a member.
  bool marked = false;
  uint64_t marker_at = 0, unpacked_length = 0;
  // A copy marker likewise, for a member without data; the members that
  // may be copied, by where they start.
  bool copying = false;
  uint64_t copy_at = 0, copied_length = 0;
  std::vector<MemberStart> starts;
  int dictionary = DICTIONARY_NONE;
  // A checked-command marker speaks for the command right after it.
  bool checking = false;
  uint64_t checked_at = 0;
  SignatureWalk signatures = {};
  LongText long_text;
  // The stream the last compressed-member marker went on with: its group's
  // first marker and window; 0 after a frame of its own.
  uint64_t stream_group = 0;
  int stream_window = 0;
  while (pos < trailer_at) {
    if (trailer_at - pos < RECORD_HEADER_SIZE)
      return fault(f, pos, "record header cut off by the archive trailer");
    RecordHeader h;
    const uint8_t* bytes = archive_view(a, pos, RECORD_HEADER_SIZE);
    if (!bytes) return archive_fault_within(f, ARCHIVE_UNREADABLE, "cannot read: ");
    memcpy(h.bytes, bytes, RECORD_HEADER_SIZE);
    uint16_t kind = record_kind(&h);
    uint64_t long_at;
    if (const char* reason = long_text_step(&long_text, pos, &h, &long_at))
      return fault(f, long_at, reason);
    if (kind == REC_WORD) {
      if (const char* reason = word_record_fault(&h)) return fault(f, pos, reason);
    }
    if ((dictionary == DICTIONARY_MARKED && kind != REC_FILE && kind != REC_ZSTD) ||
        (dictionary == DICTIONARY_COMPRESSED && kind != REC_FILE))
      return fault(f, info->dictionary_offset, DICTIONARY_ALONE);
    if (marked && kind != REC_FILE) return fault(f, marker_at, MARKER_ALONE);
    if (checking && kind != REC_EXEC) return fault(f, checked_at, CHECKED_ALONE);
    if (kind == REC_CHECKED) {
      if (const char* reason = checked_marker_fault(&h)) return fault(f, pos, reason);
    }
    if (kind == REC_ZDICT) {
      if (info->dictionary_offset)
        return fault(f, pos, "a second dictionary marker; a package has at most one");
      if (const char* reason = dictionary_marker_fault(&h)) return fault(f, pos, reason);
      info->dictionary_offset = pos;
    }
    if (kind == REC_ZSTD) {
      if (const char* reason = marker_fault(&h)) return fault(f, pos, reason);
      if (const char* reason = stream_fault(&h, pos, dictionary == DICTIONARY_MARKED,
                                            &stream_group, &stream_window, info))
        return fault(f, pos, reason);
    }
    if (copying && kind != REC_FILE) return fault(f, copy_at, COPY_ALONE);
    if (copying && record_size(&h) != 0) {
      snprintf(text, sizeof text, "copy marker: the member after it holds %u bytes of data, not 0",
               record_size(&h));
      return fault(f, pos, text);
    }
    if (kind == REC_SAME) {
      const MemberStart* copied = nullptr;
      if (const char* reason = copy_fault(&h, starts, &copied, text, sizeof text))
        return fault(f, pos, reason);
      copied_length = copied->length;
    }
    if (int rc = signature_walk_record(&signatures, pos, &h, info, f)) return rc;
    if (kind == REC_DIGEST) {
      if (const char* reason = digest_record_fault(&h, pos + RECORD_HEADER_SIZE == trailer_at))
        return fault(f, pos, reason);
      info->digest_offset = pos;
    }
    char name[NAME_BUFFER_SIZE];
    if (!record_name(&h, name)) {
      snprintf(text, sizeof text, "name of a kind %u record not terminated inside its field", kind);
      return fault(f, pos + NAME_OFFSET, text);
    }
    if (kind_names_path(kind) && name_leaves_directory(name)) {
      snprintf(text, sizeof text, "path \"%s\" leaves the installation directory",
               printable_name(name).c_str());
      return fault(f, pos + NAME_OFFSET, text);
    }
    // The installer would refuse it when it comes to it, after the records
    // in front of it were carried out; the packer never writes one.
    if (kind == REC_DELTREE && name_is_base_directory(name))
      return fault(f, pos + NAME_OFFSET,
                   "deltree names no directory below the installation directory");
    if (kind == REC_FILE) {
      uint32_t size = record_size(&h);
      if (size > trailer_at - (pos + RECORD_HEADER_SIZE)) {
        snprintf(text, sizeof text, "member \"%s\" of %u bytes runs past the archive trailer",
                 printable_name(name).c_str(), size);
        return fault(f, pos, text);
      }
      if (dictionary != DICTIONARY_NONE) {
        info->dictionary_member = pos;
        info->dictionary_size = size;
        info->dictionary_length = marked ? unpacked_length : size;
        info->dictionary_compressed = marked;
        if (info->dictionary_length > DICTIONARY_LENGTH_MAX) {
          snprintf(text, sizeof text,
                   "dictionary \"%s\" of %llu bytes; a dictionary has at most %llu",
                   printable_name(name).c_str(), (unsigned long long)info->dictionary_length,
                   (unsigned long long)DICTIONARY_LENGTH_MAX);
          return fault(f, pos, text);
        }
      } else {
        info->members++;
        info->member_bytes += size;
        info->compressed += marked;
        info->unpacked_bytes += marked ? unpacked_length : copying ? copied_length : size;
        info->copies += copying;
        // A copy is never copied in turn: the copy names the member itself.
        uint64_t start = marked ? marker_at : pos;
        if (!copying && start <= UINT32_MAX)
          starts.push_back(MemberStart{(uint32_t)start, (uint32_t)(marked ? unpacked_length : size)});
      }
    }
    if (kind == REC_ZDICT)
      dictionary = DICTIONARY_MARKED;
    else if (kind == REC_ZSTD && dictionary == DICTIONARY_MARKED)
      dictionary = DICTIONARY_COMPRESSED;
    else
      dictionary = DICTIONARY_NONE;
    marked = kind == REC_ZSTD;
    copying = kind == REC_SAME;
    checking = kind == REC_CHECKED;
    if (checking) checked_at = pos;
    if (copying) copy_at = pos;
    if (marked) {
      marker_at = pos;
      unpacked_length = marker_unpacked_length(&h);
    }
    info->records++;
    if (visit) visit(context, pos, &h);
    pos = record_end(pos, &h);
  }
  if (dictionary != DICTIONARY_NONE) return fault(f, info->dictionary_offset, DICTIONARY_ALONE);
  if (marked) return fault(f, marker_at, MARKER_ALONE);
  if (copying) return fault(f, copy_at, COPY_ALONE);
  if (checking) return fault(f, checked_at, CHECKED_ALONE);
  if (long_text.open) return fault(f, long_text.at, "long text not followed by the record it names");
  return signature_walk_end(&signatures, f);
}

// The trailer and the image in front of the records.
static int validate_frame(Archive* a, ArchiveInfo* info) {
  ArchiveFault* f = &a->fault;
  long long length = file_length(a->handle);
  if (length < 0) return read_fault(f, 0, errno);
  info->file_length = (uint64_t)length;
  if (info->file_length < TRAILER_SIZE)
    return fault(f, 0, "file too short to hold an archive trailer");
  uint64_t trailer_at = info->file_length - TRAILER_SIZE;
  uint8_t trailer[TRAILER_SIZE];
  if (int rc = archive_read(a, trailer_at, trailer, TRAILER_SIZE, "cannot read: ")) return rc;
  if (elf_image_length(a->handle, &info->image_length) < 0)
    return fault(f, 0, "no executable image at the start of the file");
  info->archive_offset = get_u32(trailer);
  if (info->image_length > trailer_at)
    return fault(f, trailer_at, "no archive behind the executable image");
  if (info->archive_offset > trailer_at)
    return archive_fault(f, ARCHIVE_DAMAGED, trailer_at,
                         "archive trailer points beyond the end of the file (to %llu)",
                         (unsigned long long)info->archive_offset);
  if (info->archive_offset != info->image_length)
    return archive_fault(f, ARCHIVE_DAMAGED, trailer_at,
                         "archive trailer holds %llu, but the executable image ends at %llu",
                         (unsigned long long)info->archive_offset,
                         (unsigned long long)info->image_length);
  return ARCHIVE_OK;
}

int validate_archive(Archive* a, ArchiveInfo* info, RecordVisitor visit, void* context) {
  memset(info, 0, sizeof *info);
  memset(&a->fault, 0, sizeof a->fault);
  if (int rc = archive_stopped(a)) return rc;
  int rc = validate_frame(a, info);
  if (rc == ARCHIVE_OK) {
    a->file_length = info->file_length;
    a->start = info->archive_offset;
    rc = walk_records(a, info, visit, context);
  }
  return rc == ARCHIVE_OK ? rc : archive_stop(a, rc);
}

int validate_archive(int handle, ArchiveInfo* info, ArchiveFault* f, RecordVisitor visit,
                     void* context) {
  Archive a;
  archive_open(&a, handle);
  int rc = validate_archive(&a, info, visit, context);
  *f = a.fault;
  archive_close(&a);
  return rc;
}
