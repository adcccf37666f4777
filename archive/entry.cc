#include "archive/entry.h"

#include <cstring>

#include "archive/same.h"
#include "archive/unpack.h"

// The header at offset, through the window.
static int header_at(EntryReader* r, uint64_t offset, RecordHeader* h, ArchiveFault* fault) {
  if (r->trailer_at - offset < RECORD_HEADER_SIZE)
    return archive_fault(fault, ARCHIVE_DAMAGED, offset,
                         "record header cut off by the archive trailer");
  const uint8_t* bytes = archive_view(r->archive, offset, RECORD_HEADER_SIZE);
  if (!bytes) return ARCHIVE_UNREADABLE;
  memcpy(h->bytes, bytes, RECORD_HEADER_SIZE);
  return ARCHIVE_OK;
}

void entry_reader_begin(EntryReader* r, Archive* archive, uint64_t offset) {
  r->archive = archive;
  r->at = offset;
  r->trailer_at = archive->file_length - TRAILER_SIZE;
  r->stops = true;
}

// The member record behind one or two markers.
static int member_behind(EntryReader* r, uint64_t marker_at, const char* what, RecordHeader* h,
                         ArchiveFault* fault) {
  if (int rc = header_at(r, marker_at + RECORD_HEADER_SIZE, h, fault)) return rc;
  if (record_kind(h) != REC_FILE)
    return archive_fault(fault, ARCHIVE_DAMAGED, marker_at, "%s not followed by a member record",
                         what);
  return ARCHIVE_OK;
}

// A run of long-text pieces at e->record_at, into e->name; h is its
// first piece and becomes the record behind the run.
static int long_text_behind(EntryReader* r, Entry* e, RecordHeader* h, ArchiveFault* fault) {
  size_t length = 0, expected = 0;
  while (record_kind(h) == REC_LONG) {
    if (const char* reason = long_piece_fault(h, expected))
      return archive_fault(fault, ARCHIVE_DAMAGED, e->record_at, "%s", reason);
    size_t remaining = long_piece_remaining(h);
    size_t n = remaining < LONG_PIECE_LENGTH ? remaining : LONG_PIECE_LENGTH;
    memcpy(e->name + length, h->bytes + NAME_OFFSET, n);
    length += n;
    expected = remaining - n;
    e->record_at += RECORD_HEADER_SIZE;
    if (int rc = header_at(r, e->record_at, h, fault)) return rc;
    if (expected == 0) break;
  }
  if (expected != 0)
    return archive_fault(fault, ARCHIVE_DAMAGED, e->offset, "long text cut off by a record");
  e->name[length] = 0;
  e->long_name = true;
  return ARCHIVE_OK;
}

static int read_entry(EntryReader* r, Entry* e, ArchiveFault* fault) {
  if (r->at >= r->trailer_at) return ARCHIVE_END;
  memset(e, 0, sizeof *e);
  e->offset = r->at;
  e->record_at = r->at;
  RecordHeader h;
  if (int rc = header_at(r, r->at, &h, fault)) return rc;
  // A long name first, in front of the record's other markers.
  if (record_kind(&h) == REC_LONG)
    if (int rc = long_text_behind(r, e, &h, fault)) return rc;
  uint16_t kind = record_kind(&h);
  // A command that must succeed.
  if (kind == REC_CHECKED) {
    e->checked = true;
    e->record_at += RECORD_HEADER_SIZE;
    if (int rc = header_at(r, e->record_at, &h, fault)) return rc;
    kind = record_kind(&h);
    if (kind != REC_EXEC)
      return archive_fault(fault, ARCHIVE_DAMAGED, e->offset,
                           "checked-command marker not followed by a command record");
  }
  // The dictionary's marker, then its member behind a compressed-member
  // marker of its own, or not.
  if (kind == REC_ZDICT) {
    e->dictionary = true;
    e->record_at += RECORD_HEADER_SIZE;
    if (int rc = header_at(r, e->record_at, &h, fault)) return rc;
    kind = record_kind(&h);
  }
  uint64_t unpacked_length = 0;
  e->member_at = e->record_at;
  if (kind == REC_ZSTD) {
    e->compressed = true;
    unpacked_length = marker_unpacked_length(&h);
    e->piece = marker_is_piece(&h);
    if (e->piece) e->stream = marker_piece(&h);
    if (int rc = member_behind(r, e->record_at, "compressed-member marker", &h, fault)) return rc;
    e->record_at += RECORD_HEADER_SIZE;
  } else if (kind == REC_SAME && !e->dictionary) {
    e->copy = true;
    e->copy_of = copy_marker_member(&h);
    if (int rc = member_behind(r, e->record_at, "copy marker", &h, fault)) return rc;
    e->record_at += RECORD_HEADER_SIZE;
  } else if (e->dictionary && kind != REC_FILE) {
    return archive_fault(fault, ARCHIVE_DAMAGED, e->offset,
                         "dictionary marker not followed by a member record");
  }
  e->header = h;
  e->kind = record_kind(&h);
  if (!e->long_name) record_name(&h, e->name);
  if (e->long_name && !kind_takes_long_text(e->kind))
    return archive_fault(fault, ARCHIVE_DAMAGED, e->offset,
                         "long text in front of a record that holds no name");
  e->end = record_end(e->record_at, &h);
  r->at = e->end;
  if (e->kind != REC_FILE) return ARCHIVE_OK;
  e->data_at = e->record_at + RECORD_HEADER_SIZE;
  e->data_size = record_size(&h);
  e->length = e->compressed ? unpacked_length : e->data_size;
  if (!e->copy) return ARCHIVE_OK;
  // A copy is installed from the data of the member it names.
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

int entry_read(EntryReader* r, Entry* e) {
  Archive* a = r->archive;
  if (int rc = archive_stopped(a)) return rc;
  int rc = read_entry(r, e, &a->fault);
  if (r->stops && (rc == ARCHIVE_DAMAGED || rc == ARCHIVE_UNREADABLE)) archive_stop(a, rc);
  return rc;
}
