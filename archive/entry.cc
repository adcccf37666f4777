#include "archive/entry.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "archive/big.h"
#include "archive/digest.h"
#include "archive/identity.h"
#include "archive/paths.h"
#include "archive/same.h"
#include "archive/unpack.h"

// The marker rules. Every record the reader reads passes through here in
// file order: in strict mode each one is checked against the rules of a
// well-formed archive before the entry is built from it, with the marker
// in front of it remembered in the StrictWalk, so that the first fault in
// file order is the one reported, at the record that breaks the rule (or
// at the marker left without its record). A new marker kind is one more
// case in strict_own_marker, strict_marker_alone and read_entry below.

static const char MARKER_ALONE[] = "compressed-member marker not followed by a member record";
static const char COPY_ALONE[] = "copy marker not followed by a member record";
static const char CHECKED_ALONE[] = "checked-command marker not followed by a command record";
static const char META_ALONE[] =
    "metadata marker not followed by a directory, member or stamp record";
static const char HARD_ALONE[] = "hard-link marker not followed by a member record";
static const char LINK_CUT[] = "link cut off by a record";
static const char DICTIONARY_ALONE[] =
    "dictionary marker not followed by a member record (or a compressed-member marker and one)";

// Where the walk stands in a dictionary's records: the marker, an optional
// compressed-member marker, the member.
constexpr int DICTIONARY_NONE = 0;
constexpr int DICTIONARY_MARKED = 1;      // the record before was the dictionary marker
constexpr int DICTIONARY_COMPRESSED = 2;  // ... and then a compressed-member marker

static int damaged(ArchiveFault* f, uint64_t offset, const char* reason) {
  return archive_fault(f, ARCHIVE_DAMAGED, offset, "%s", reason);
}

// A checked-command marker holds nothing but zeros after its kind.
static const char* checked_marker_fault(const RecordHeader* h) {
  for (size_t i = RESERVED_OFFSET; i < RECORD_HEADER_SIZE; i++)
    if (h->bytes[i] != 0) return "checked-command marker: the bytes after its kind are not zero";
  return nullptr;
}

// The member that starts at offset, found by halving: the starts are in
// file order.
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

// A compressed-member marker's place in the streams: a piece begins its
// group or goes on with the one the last such marker went on with, at the
// same window.
static const char* stream_fault(StrictWalk* s, const RecordHeader* h, uint64_t pos) {
  if (!marker_is_piece(h)) {
    s->stream_group = 0;
    return nullptr;
  }
  if (s->dictionary == DICTIONARY_MARKED)
    return "compressed-member marker: the dictionary is a piece of a stream";
  StreamPiece p = marker_piece(h);
  if (p.group_at == pos) {
    s->stream_group = pos;
    s->stream_window = p.window_log;
    s->info->groups++;
    if (p.window_log > s->info->stream_window_log) s->info->stream_window_log = p.window_log;
  } else if (s->stream_group == 0 || p.group_at != s->stream_group) {
    return "compressed-member marker: a piece of a stream that does not go on here";
  } else if (p.window_log != s->stream_window) {
    return "compressed-member marker: a piece with another window than its stream's";
  }
  s->info->pieces++;
  return nullptr;
}

static bool is_marker(uint16_t kind) {
  return kind == REC_ZSTD || kind == REC_SAME || kind == REC_CHECKED;
}

// The long-text rules: a piece goes on with the text; the first record
// after the pieces that is no marker is the one they name, and the text
// (as read into text so far) must suit it.
static int strict_long_text(StrictWalk* s, uint64_t pos, const RecordHeader* h, const char* text,
                            ArchiveFault* f) {
  uint16_t kind = record_kind(h);
  if (kind == REC_LONG) {
    if (s->long_open && s->long_expected == 0)
      return damaged(f, s->long_at, "long text: a second one in front of one record");
    if (!s->long_open) {
      s->long_open = true;
      s->long_at = pos;
      s->long_expected = 0;
    }
    if (const char* reason = long_piece_fault(h, s->long_expected)) return damaged(f, pos, reason);
    size_t remaining = long_piece_remaining(h);
    s->long_expected = remaining - (remaining < LONG_PIECE_LENGTH ? remaining : LONG_PIECE_LENGTH);
    return ARCHIVE_OK;
  }
  if (!s->long_open) return ARCHIVE_OK;
  if (s->long_expected != 0) return damaged(f, s->long_at, "long text cut off by a record");
  if (is_marker(kind)) return ARCHIVE_OK;
  s->long_open = false;
  if (const char* reason = long_text_fault(kind, text)) return damaged(f, s->long_at, reason);
  return ARCHIVE_OK;
}

// The kinds a metadata marker speaks for (a link's first piece, for a
// link).
static bool takes_meta(uint16_t kind) {
  return kind == REC_DIR || kind == REC_FILE || kind == REC_STAMP || kind == REC_LINK;
}

// A marker in front of this record whose rule the record breaks: the
// marker is left without the record it speaks for. A metadata marker
// stands in front of the entry's long text and other markers.
static int strict_marker_alone(const StrictWalk* s, uint16_t kind, ArchiveFault* f) {
  if (s->meta_open && kind == REC_META)
    return damaged(f, s->meta_at, "metadata marker: a second one in front of one record");
  if (s->meta_open && !takes_meta(kind) && kind != REC_LONG && kind != REC_ZSTD &&
      kind != REC_BIG_NAME && kind != REC_BIG && kind != REC_SAME && kind != REC_HARDLINK)
    return damaged(f, s->meta_at, META_ALONE);
  if ((s->dictionary == DICTIONARY_MARKED && kind != REC_FILE && kind != REC_ZSTD) ||
      (s->dictionary == DICTIONARY_COMPRESSED && kind != REC_FILE))
    return damaged(f, s->info->dictionary_offset, DICTIONARY_ALONE);
  if (s->marked && kind != REC_FILE) return damaged(f, s->marker_at, MARKER_ALONE);
  if (s->checking && kind != REC_EXEC) return damaged(f, s->checked_at, CHECKED_ALONE);
  // A hard-link marker goes with a member: its long text, its data marker
  // and its record.
  if (s->hard_marked && kind != REC_LONG && kind != REC_ZSTD && kind != REC_SAME &&
      kind != REC_FILE)
    return damaged(f, s->hard_at, HARD_ALONE);
  return ARCHIVE_OK;
}

// A link's pieces go on from one to the next, and nothing stands between
// them. Its text is checked where the entry is made of it.
static int strict_link(StrictWalk* s, uint64_t pos, const RecordHeader* h, ArchiveFault* f) {
  if (record_kind(h) != REC_LINK) {
    if (s->link_open) return damaged(f, s->link_at, LINK_CUT);
    return ARCHIVE_OK;
  }
  if (!s->link_open) {
    s->link_open = true;
    s->link_at = pos;
    s->link_expected = 0;
  }
  if (const char* reason = link_piece_fault(h, s->link_expected)) return damaged(f, pos, reason);
  size_t remaining = link_piece_remaining(h);
  s->link_expected = remaining - (remaining < LONG_PIECE_LENGTH ? remaining : LONG_PIECE_LENGTH);
  s->link_open = s->link_expected != 0;
  return ARCHIVE_OK;
}

// A further name's marker names an earlier first name's marker.
static int strict_hard_marker(StrictWalk* s, uint64_t pos, const RecordHeader* h, ArchiveFault* f) {
  if (const char* reason = hard_marker_fault(h)) return damaged(f, pos, reason);
  uint32_t first = hard_marker_first(h);
  if (first == 0) {
    s->hard_firsts.push_back(pos);
    return ARCHIVE_OK;
  }
  const std::vector<uint64_t>& v = s->hard_firsts;
  if (!std::binary_search(v.begin(), v.end(), (uint64_t)first))
    return archive_fault(f, ARCHIVE_DAMAGED, pos,
                         "hard-link marker: offset %u is not an earlier first name's marker",
                         first);
  return ARCHIVE_OK;
}

// A marker's own fields, and its place among the others.
static int strict_own_marker(StrictWalk* s, uint64_t pos, const RecordHeader* h, ArchiveFault* f) {
  uint16_t kind = record_kind(h);
  if (kind == REC_CHECKED) {
    if (const char* reason = checked_marker_fault(h)) return damaged(f, pos, reason);
  }
  if (kind == REC_ZDICT) {
    if (s->info->dictionary_offset)
      return damaged(f, pos, "a second dictionary marker; a package has at most one");
    if (const char* reason = dictionary_marker_fault(h)) return damaged(f, pos, reason);
    s->info->dictionary_offset = pos;
  }
  if (kind == REC_ZSTD) {
    if (const char* reason = marker_fault(h)) return damaged(f, pos, reason);
    if (const char* reason = stream_fault(s, h, pos)) return damaged(f, pos, reason);
  }
  if (kind == REC_META) {
    if (const char* reason = meta_marker_fault(h)) return damaged(f, pos, reason);
  }
  if (kind == REC_HARDLINK) return strict_hard_marker(s, pos, h, f);
  return ARCHIVE_OK;
}

// A copy marker in front of this record, or this record a copy marker: the
// copy's member holds no data, and the marker names the first record of an
// earlier member that is no copy itself.
static int strict_copy(StrictWalk* s, uint64_t pos, const RecordHeader* h, ArchiveFault* f) {
  uint16_t kind = record_kind(h);
  if (s->copying && kind != REC_FILE) return damaged(f, s->copy_at, COPY_ALONE);
  if (s->copying && record_size(h) != 0)
    return archive_fault(f, ARCHIVE_DAMAGED, pos,
                         "copy marker: the member after it holds %u bytes of data, not 0",
                         record_size(h));
  if (kind != REC_SAME) return ARCHIVE_OK;
  if (const char* reason = copy_marker_fault(h)) return damaged(f, pos, reason);
  const MemberStart* copied = member_starting_at(s->starts, copy_marker_member(h));
  if (!copied)
    return archive_fault(f, ARCHIVE_DAMAGED, pos,
                         "copy marker: offset %u is not the start of an earlier member",
                         copy_marker_member(h));
  s->copied_length = copied->length;
  s->copied_compressed = copied->compressed;
  return ARCHIVE_OK;
}

// The record's own fields: a word's, the signature blocks', the digest's,
// and a name that ends inside its field and, for a path, stays inside
// the installation directory.
static int strict_fields(StrictWalk* s, uint64_t pos, const RecordHeader* h, bool last,
                         ArchiveFault* f) {
  uint16_t kind = record_kind(h);
  if (int rc = signature_walk_record(&s->signatures, pos, h, s->info, f)) return rc;
  if (kind == REC_DIGEST) {
    if (const char* reason = digest_record_fault(h, last)) return damaged(f, pos, reason);
    s->info->digest_offset = pos;
  }
  char name[NAME_BUFFER_SIZE];
  if (!record_name(h, name))
    return archive_fault(f, ARCHIVE_DAMAGED, pos + NAME_OFFSET,
                         "name of a kind %u record not terminated inside its field", kind);
  if (kind_names_path(kind) && name_leaves_directory(name))
    return archive_fault(f, ARCHIVE_DAMAGED, pos + NAME_OFFSET,
                         "path \"%s\" leaves the installation directory",
                         printable_name(name).c_str());
  // The installer would refuse it when it comes to it, after the records
  // in front of it were carried out; the packer never writes one.
  if (kind == REC_DELTREE && name_is_base_directory(name))
    return damaged(f, pos + NAME_OFFSET,
                   "deltree names no directory below the installation directory");
  return ARCHIVE_OK;
}

// A member record: inside the archive, and counted, or taken for the
// dictionary.
static int strict_member(StrictWalk* s, uint64_t pos, const RecordHeader* h, uint64_t trailer_at,
                         ArchiveFault* f) {
  ArchiveInfo* info = s->info;
  char name[NAME_BUFFER_SIZE];
  record_name(h, name);
  uint32_t size = record_size(h);
  if (size > trailer_at - (pos + RECORD_HEADER_SIZE))
    return archive_fault(f, ARCHIVE_DAMAGED, pos,
                         "member \"%s\" of %u bytes runs past the archive trailer",
                         printable_name(name).c_str(), size);
  if (s->dictionary != DICTIONARY_NONE) {
    info->dictionary_member = pos;
    info->dictionary_size = size;
    info->dictionary_length = s->marked ? s->unpacked_length : size;
    info->dictionary_compressed = s->marked;
    if (info->dictionary_length > DICTIONARY_LENGTH_MAX)
      return archive_fault(
          f, ARCHIVE_DAMAGED, pos, "dictionary \"%s\" of %llu bytes; a dictionary has at most %llu",
          printable_name(name).c_str(), (unsigned long long)info->dictionary_length,
          (unsigned long long)DICTIONARY_LENGTH_MAX);
    return ARCHIVE_OK;
  }
  uint64_t length = s->marked ? s->unpacked_length : s->copying ? s->copied_length : size;
  info->members++;
  info->member_bytes += size;
  info->compressed += s->marked;
  info->unpacked_bytes += length;
  info->copies += s->copying;
  info->compressed_copies += s->copying && s->copied_compressed;
  // A copy is never copied in turn: the copy names the member itself.
  uint64_t start = s->marked ? s->marker_at : pos;
  if (!s->copying && start <= UINT32_MAX)
    s->starts.push_back(MemberStart{(uint32_t)start, (uint32_t)length, s->marked});
  return ARCHIVE_OK;
}

// What the record in hand makes of the marker state for the next one.
static void strict_step(StrictWalk* s, uint64_t pos, const RecordHeader* h) {
  uint16_t kind = record_kind(h);
  if (kind == REC_ZDICT)
    s->dictionary = DICTIONARY_MARKED;
  else if (kind == REC_ZSTD && s->dictionary == DICTIONARY_MARKED)
    s->dictionary = DICTIONARY_COMPRESSED;
  else
    s->dictionary = DICTIONARY_NONE;
  if (kind == REC_META) {
    s->meta_open = true;
    s->meta_at = pos;
  } else if (takes_meta(kind)) {
    s->meta_open = false;
  }
  s->marked = kind == REC_ZSTD;
  s->copying = kind == REC_SAME;
  s->checking = kind == REC_CHECKED;
  if (s->checking) s->checked_at = pos;
  if (kind == REC_HARDLINK) {
    s->hard_marked = true;
    s->hard_at = pos;
  } else if (kind == REC_FILE) {
    s->hard_marked = false;
  }
  if (s->copying) s->copy_at = pos;
  if (s->marked) {
    s->marker_at = pos;
    s->unpacked_length = marker_unpacked_length(h);
  }
  s->info->records++;
}

// Every rule on one record, in the order that decides which fault of a
// record that breaks several is reported.
static int strict_record(EntryReader* r, uint64_t pos, const RecordHeader* h, const char* text,
                         ArchiveFault* f) {
  StrictWalk* s = r->strict;
  uint16_t kind = record_kind(h);
  if (int rc = strict_long_text(s, pos, h, text, f)) return rc;
  if (int rc = strict_link(s, pos, h, f)) return rc;
  if (kind == REC_WORD) {
    if (const char* reason = word_record_fault(h)) return damaged(f, pos, reason);
  }
  uint64_t target_at;
  if (const char* reason = target_walk_record(&s->target, pos, h, &target_at))
    return damaged(f, target_at, reason);
  uint64_t require_at;
  if (const char* reason = require_walk_record(&s->require, pos, h, &require_at))
    return damaged(f, require_at, reason);
  uint64_t word_at;
  if (const char* reason = record_word_walk(&s->record_words, pos, h, &word_at))
    return damaged(f, word_at, reason);
  uint64_t license_at;
  if (const char* reason = license_walk_record(&s->license, pos, h, &license_at))
    return damaged(f, license_at, reason);
  uint64_t rollback_at;
  if (const char* reason = rollback_walk_record(&s->rollback, pos, h, &rollback_at))
    return damaged(f, rollback_at, reason);
  if (int rc = strict_marker_alone(s, kind, f)) return rc;
  if (int rc = strict_own_marker(s, pos, h, f)) return rc;
  if (int rc = strict_copy(s, pos, h, f)) return rc;
  if (int rc = strict_fields(s, pos, h, pos + RECORD_HEADER_SIZE == r->trailer_at, f)) return rc;
  if (kind == REC_FILE)
    if (int rc = strict_member(s, pos, h, r->trailer_at, f)) return rc;
  strict_step(s, pos, h);
  return ARCHIVE_OK;
}

// At the trailer: no marker, long text or signature block left open.
static int strict_end(const StrictWalk* s, ArchiveFault* f) {
  if (s->dictionary != DICTIONARY_NONE)
    return damaged(f, s->info->dictionary_offset, DICTIONARY_ALONE);
  if (s->marked) return damaged(f, s->marker_at, MARKER_ALONE);
  if (s->copying) return damaged(f, s->copy_at, COPY_ALONE);
  if (s->checking) return damaged(f, s->checked_at, CHECKED_ALONE);
  if (s->long_open) return damaged(f, s->long_at, "long text not followed by the record it names");
  if (s->meta_open) return damaged(f, s->meta_at, META_ALONE);
  uint64_t target_at;
  if (const char* reason = target_walk_end(&s->target, &target_at))
    return damaged(f, target_at, reason);
  if (const char* reason = require_walk_end(&s->require)) return damaged(f, s->require.at, reason);
  if (const char* reason = rollback_walk_end(&s->rollback))
    return damaged(f, s->rollback.at, reason);
  if (s->link_open) return damaged(f, s->link_at, "link cut off by the archive trailer");
  if (s->hard_marked) return damaged(f, s->hard_at, HARD_ALONE);
  if (const char* reason = license_walk_end(&s->license)) return damaged(f, s->license.at, reason);
  if (const char* reason = record_word_walk_end(&s->record_words))
    return damaged(f, s->record_words.at, reason);
  return signature_walk_end(&s->signatures, f);
}

// The header at offset, through the window, checked in strict mode, and
// kept among the entry's records.
static int header_at(EntryReader* r, Entry* e, uint64_t offset, RecordHeader* h,
                     ArchiveFault* fault) {
  if (r->strict && offset == r->trailer_at) return strict_end(r->strict, fault);
  if (r->trailer_at - offset < RECORD_HEADER_SIZE)
    return archive_fault(fault, ARCHIVE_DAMAGED, offset,
                         "record header cut off by the archive trailer");
  const uint8_t* bytes = archive_view(r->archive, offset, RECORD_HEADER_SIZE);
  // Validation says what it could not do.
  if (!bytes && r->strict) return archive_fault_within(fault, ARCHIVE_UNREADABLE, "cannot read: ");
  if (!bytes) return ARCHIVE_UNREADABLE;
  memcpy(h->bytes, bytes, RECORD_HEADER_SIZE);
  if (r->strict)
    if (int rc = strict_record(r, offset, h, e->name, fault)) return rc;
  if (e->records < ENTRY_RECORDS_MAX)
    e->record[e->records++] = EntryRecord{offset, *h};
  else
    e->records_left_out++;
  return ARCHIVE_OK;
}

void entry_reader_begin(EntryReader* r, Archive* archive, uint64_t offset) {
  r->archive = archive;
  r->at = offset;
  r->trailer_at = archive->file_length - TRAILER_SIZE;
  r->stops = true;
  r->strict = nullptr;
}

void entry_reader_strict(EntryReader* r, Archive* archive, StrictWalk* strict, ArchiveInfo* info) {
  entry_reader_begin(r, archive, archive->start);
  *strict = StrictWalk{};
  strict->info = info;
  r->strict = strict;
}

// The member record behind one or two markers.
static int member_behind(EntryReader* r, Entry* e, const char* what, RecordHeader* h,
                         ArchiveFault* fault) {
  if (int rc = header_at(r, e, e->record_at + RECORD_HEADER_SIZE, h, fault)) return rc;
  if (record_kind(h) != REC_FILE)
    return archive_fault(fault, ARCHIVE_DAMAGED, e->record_at, "%s not followed by a member record",
                         what);
  e->record_at += RECORD_HEADER_SIZE;
  return ARCHIVE_OK;
}

// A run of long-text pieces at e->record_at, into e->name; h is its
// first piece and becomes the record behind the run. The one place where
// a long text is put together from its pieces (of kind REC_LONG, or
// REC_BIG_NAME for the name of a member carried in parts).
static int long_text_behind(EntryReader* r, Entry* e, RecordHeader* h, ArchiveFault* fault,
                            uint16_t piece_kind = REC_LONG) {
  size_t length = 0, expected = 0;
  while (record_kind(h) == piece_kind) {
    if (const char* reason = long_piece_fault(h, expected))
      return archive_fault(fault, ARCHIVE_DAMAGED, e->record_at, "%s", reason);
    size_t remaining = long_piece_remaining(h);
    size_t n = remaining < LONG_PIECE_LENGTH ? remaining : LONG_PIECE_LENGTH;
    memcpy(e->name + length, h->bytes + NAME_OFFSET, n);
    length += n;
    e->name[length] = 0;
    expected = remaining - n;
    e->record_at += RECORD_HEADER_SIZE;
    if (int rc = header_at(r, e, e->record_at, h, fault)) return rc;
    if (expected == 0) break;
  }
  if (expected != 0)
    return archive_fault(fault, ARCHIVE_DAMAGED, e->offset, "long text cut off by a record");
  e->long_name = true;
  return ARCHIVE_OK;
}

// The markers in front of a member or command that say what it is: a
// command that must succeed, the dictionary.
static int read_kind_markers(EntryReader* r, Entry* e, RecordHeader* h, ArchiveFault* fault) {
  if (record_kind(h) == REC_CHECKED) {
    e->checked = true;
    e->record_at += RECORD_HEADER_SIZE;
    if (int rc = header_at(r, e, e->record_at, h, fault)) return rc;
    if (record_kind(h) != REC_EXEC)
      return archive_fault(fault, ARCHIVE_DAMAGED, e->offset,
                           "checked-command marker not followed by a command record");
  }
  // The dictionary's marker, then its member behind a compressed-member
  // marker of its own, or not.
  if (record_kind(h) == REC_ZDICT) {
    e->dictionary = true;
    e->record_at += RECORD_HEADER_SIZE;
    if (int rc = header_at(r, e, e->record_at, h, fault)) return rc;
  }
  return ARCHIVE_OK;
}

// The marker that says how a member's data are stored: one zstd frame or
// a piece of a stream, or a copy of an earlier member's; *unpacked_length
// the marker's length.
static int read_data_marker(EntryReader* r, Entry* e, RecordHeader* h, uint64_t* unpacked_length,
                            ArchiveFault* fault) {
  uint16_t kind = record_kind(h);
  if (kind == REC_ZSTD) {
    e->compressed = true;
    *unpacked_length = marker_unpacked_length(h);
    e->piece = marker_is_piece(h);
    if (e->piece) e->stream = marker_piece(h);
    return member_behind(r, e, "compressed-member marker", h, fault);
  }
  if (kind == REC_SAME && !e->dictionary) {
    e->copy = true;
    e->copy_of = copy_marker_member(h);
    return member_behind(r, e, "copy marker", h, fault);
  }
  if (e->dictionary && kind != REC_FILE)
    return archive_fault(fault, ARCHIVE_DAMAGED, e->offset,
                         "dictionary marker not followed by a member record");
  return ARCHIVE_OK;
}

// A copy is installed from the data of the member it names.
static int resolve_copy(EntryReader* r, Entry* e, ArchiveFault* fault) {
  // Validation reads nothing but headers: what the member comes to is
  // what its own walk found.
  if (r->strict) {
    e->length = r->strict->copied_length;
    return ARCHIVE_OK;
  }
  CopiedMember m;
  if (read_copied_member(r->archive, e->copy_of, &m) != ARCHIVE_OK) {
    archive_fault_within(fault, ARCHIVE_ENTRY_FAILED, "");
    fault->offset = e->copy_of;
    return ARCHIVE_ENTRY_FAILED;
  }
  e->data_at = m.data_at;
  e->data_size = record_size(&m.file);
  e->compressed = m.unpacked_length >= 0;
  e->piece = e->compressed && marker_is_piece(&m.marker);
  if (e->piece) e->stream = marker_piece(&m.marker);
  e->length = e->compressed ? (uint64_t)m.unpacked_length : e->data_size;
  return ARCHIVE_OK;
}

// A link's run of pieces, h its first: the entry ends with its last piece.
static int read_link(EntryReader* r, Entry* e, RecordHeader* h, ArchiveFault* fault) {
  char text[LINK_BUFFER_SIZE];
  size_t length = 0, expected = 0;
  for (;;) {
    if (record_kind(h) != REC_LINK) return damaged(fault, e->offset, LINK_CUT);
    if (const char* reason = link_piece_fault(h, expected))
      return damaged(fault, e->record_at, reason);
    size_t remaining = link_piece_remaining(h);
    size_t n = remaining < LONG_PIECE_LENGTH ? remaining : LONG_PIECE_LENGTH;
    memcpy(text + length, h->bytes + NAME_OFFSET, n);
    length += n;
    expected = remaining - n;
    if (expected == 0) break;
    e->record_at += RECORD_HEADER_SIZE;
    if (int rc = header_at(r, e, e->record_at, h, fault)) return rc;
  }
  text[length] = 0;
  if (const char* reason = link_text_split(text, e->name, e->target))
    return damaged(fault, e->offset, reason);
  e->kind = REC_LINK;
  e->header = *h;
  e->member_at = e->record_at;
  e->end = e->record_at + RECORD_HEADER_SIZE;
  r->at = e->end;
  return ARCHIVE_OK;
}

// A hard-link marker in front of a member, h the marker; h becomes the
// record behind it.
static int read_hard_marker(EntryReader* r, Entry* e, RecordHeader* h, ArchiveFault* fault) {
  e->hard_at = e->record_at;
  e->hard_of = hard_marker_first(h);
  e->hard_first = e->hard_of == 0;
  e->record_at += RECORD_HEADER_SIZE;
  return header_at(r, e, e->record_at, h, fault);
}

static const char BIG_CUT[] = "large member: its parts do not go on from one to the next";

// One part of a member carried in parts, h its marker (part number part);
// on return h is the header behind the part's data. first holds part 0's
// marker, which every part repeats.
static int read_big_part(EntryReader* r, Entry* e, RecordHeader* h, const BigPart* first,
                         uint64_t part, ArchiveFault* fault) {
  const uint64_t at = e->record_at;
  if (record_kind(h) != REC_BIG) return damaged(fault, at, BIG_CUT);
  if (const char* reason = big_marker_fault(h)) return damaged(fault, at, reason);
  BigPart p = big_marker_decode(h);
  if (p.length != first->length || p.part_size != first->part_size || p.part != part)
    return damaged(fault, at, BIG_CUT);
  if (int rc = header_at(r, e, at + RECORD_HEADER_SIZE, h, fault)) return rc;
  char name[NAME_BUFFER_SIZE];
  record_name(h, name);
  if (record_kind(h) != REC_FILE || strcmp(name, BIG_SCRATCH_NAME) != 0 ||
      record_size(h) != big_part_length(p.length, p.part_size, part))
    return damaged(fault, at, "large-member marker not followed by its part's member record");
  if (part == 0) {
    e->header = *h;
    e->member_at = at;
    e->data_at = at + 2 * RECORD_HEADER_SIZE;
    e->data_size = record_size(h);
  }
  e->record_at = record_end(at + RECORD_HEADER_SIZE, h);
  return header_at(r, e, e->record_at, h, fault);
}

// The walk counted each part as a member: they are one, and none of them
// is a member a copy may name (its data are not the member's).
static void strict_big_member(StrictWalk* s, uint64_t offset, uint64_t parts) {
  s->info->members -= (uint32_t)(parts - 1);
  while (!s->starts.empty() && s->starts.back().offset >= offset) s->starts.pop_back();
}

// A member carried in parts (archive/big.h), h the first piece of its
// name: the name, every part and the delete of the scratch name behind
// them are one entry of a member of the whole length.
static int read_big(EntryReader* r, Entry* e, RecordHeader* h, ArchiveFault* fault) {
  if (int rc = long_text_behind(r, e, h, fault, REC_BIG_NAME)) return rc;
  e->long_name = false;
  if (const char* reason = long_text_fault(REC_FILE, e->name))
    return damaged(fault, e->offset, reason);
  if (record_kind(h) != REC_BIG)
    return damaged(fault, e->offset, "large member's name not followed by its parts");
  if (const char* reason = big_marker_fault(h)) return damaged(fault, e->record_at, reason);
  const BigPart first = big_marker_decode(h);
  const uint64_t parts = big_part_count(first.length, first.part_size);
  for (uint64_t part = 0; part < parts; part++)
    if (int rc = read_big_part(r, e, h, &first, part, fault)) return rc;
  char name[NAME_BUFFER_SIZE];
  record_name(h, name);
  const char* base = strrchr(name, '\\');
  if (record_kind(h) != REC_DELETE || strcmp(base ? base + 1 : name, BIG_SCRATCH_NAME) != 0)
    return damaged(fault, e->offset, "large member not followed by the delete of its parts");
  if (r->strict) strict_big_member(r->strict, e->offset, parts);
  e->kind = REC_FILE;
  e->big = true;
  e->part_size = first.part_size;
  e->length = first.length;
  e->end = e->record_at + RECORD_HEADER_SIZE;
  r->at = e->end;
  return ARCHIVE_OK;
}

uint64_t entry_stored_size(const Entry* e) { return e->big ? e->length : e->data_size; }

uint64_t entry_data_place(const Entry* e, uint64_t done, uint64_t* run) {
  if (!e->big) {
    if (run) *run = e->data_size - done;
    return e->data_at + done;
  }
  const uint64_t part = done / e->part_size, within = done % e->part_size;
  if (run) *run = big_part_length(e->length, e->part_size, part) - within;
  return e->data_at + part * (e->part_size + BIG_PART_GAP) + within;
}

static int read_entry(EntryReader* r, Entry* e, ArchiveFault* fault) {
  e->records = 0;
  e->records_left_out = 0;
  if (r->at >= r->trailer_at) return r->strict ? strict_end(r->strict, fault) : ARCHIVE_OK;
  // The records are kept, not cleared: only the count says how many hold.
  memset(e, 0, offsetof(Entry, record));
  e->offset = r->at;
  e->record_at = r->at;
  RecordHeader h;
  if (int rc = header_at(r, e, r->at, &h, fault)) return rc;
  // The metadata marker first, in front of all the others.
  if (record_kind(&h) == REC_META) {
    e->meta = meta_marker_decode(&h);
    e->record_at += RECORD_HEADER_SIZE;
    if (int rc = header_at(r, e, e->record_at, &h, fault)) return rc;
  }
  if (record_kind(&h) == REC_LINK) return read_link(r, e, &h, fault);
  if (record_kind(&h) == REC_BIG_NAME) return read_big(r, e, &h, fault);
  bool hard = record_kind(&h) == REC_HARDLINK;
  if (hard)
    if (int rc = read_hard_marker(r, e, &h, fault)) return rc;
  // A long name next, in front of the record's other markers.
  if (record_kind(&h) == REC_LONG)
    if (int rc = long_text_behind(r, e, &h, fault)) return rc;
  if (int rc = read_kind_markers(r, e, &h, fault)) return rc;
  uint64_t unpacked_length = 0;
  e->member_at = e->record_at;
  if (int rc = read_data_marker(r, e, &h, &unpacked_length, fault)) return rc;
  e->header = h;
  e->kind = record_kind(&h);
  if (!e->long_name) record_name(&h, e->name);
  if (e->long_name && !kind_takes_long_text(e->kind))
    return archive_fault(fault, ARCHIVE_DAMAGED, e->offset,
                         "long text in front of a record that holds no name");
  if (e->meta.given && (!takes_meta(e->kind) || e->dictionary))
    return archive_fault(fault, ARCHIVE_DAMAGED, e->offset, "%s", META_ALONE);
  if (hard && (e->kind != REC_FILE || e->dictionary)) return damaged(fault, e->offset, HARD_ALONE);
  if (e->kind == REC_BIG)
    return damaged(fault, e->offset, "large-member marker not behind the name of its member");
  e->end = record_end(e->record_at, &h);
  r->at = e->end;
  if (e->kind != REC_FILE) return ARCHIVE_OK;
  e->data_at = e->record_at + RECORD_HEADER_SIZE;
  e->data_size = record_size(&h);
  e->length = e->compressed ? unpacked_length : e->data_size;
  return e->copy ? resolve_copy(r, e, fault) : ARCHIVE_OK;
}

int entry_read(EntryReader* r, Entry* e) {
  Archive* a = r->archive;
  if (int rc = archive_stopped(a)) return rc;
  bool at_end = r->at >= r->trailer_at;
  int rc = read_entry(r, e, &a->fault);
  if (rc == ARCHIVE_OK && at_end) rc = ARCHIVE_END;
  if (r->stops && (rc == ARCHIVE_DAMAGED || rc == ARCHIVE_UNREADABLE)) archive_stop(a, rc);
  return rc;
}
