// Entries: the records the installer acts on, each with the markers that
// stand in front of it folded in.
//
// A marker (a compressed member's REC_ZSTD, a copy's REC_SAME, the
// dictionary's REC_ZDICT, a checked command's REC_CHECKED, the pieces of
// a long name, REC_LONG) speaks for the record right behind it and does
// nothing on its own. The entry reader reads a marker and the record it
// speaks for as one entry, which says where the data to install stand,
// how they are stored and what they come to; the consumers (validation,
// the listing, the run, the room check, extract, the check of compressed
// members) dispatch on the entry's kind alone and never keep marker state
// of their own. A marker
// that a later format adds is folded in here and nowhere else.
//
// Entries are read from a file validate_archive has accepted: what the
// reader meets there is well formed, and it checks only what it must to
// stay safe on any file (a marker not followed by a member is damaged).
// In strict mode (entry_reader_strict) it is validation's own walk: it
// checks every rule of a well-formed archive on each record it reads, in
// file order, and counts what the archive holds.
//
// An entry carries the offset and header of each of its records (its
// long-text pieces, its markers, the record itself), so that a listing
// shows each one at its own offset.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/archive.h"
#include "archive/fault.h"
#include "archive/format.h"
#include "archive/identity.h"
#include "archive/license.h"
#include "archive/links.h"
#include "archive/long.h"
#include "archive/meta.h"
#include "archive/reader.h"
#include "archive/requirement.h"
#include "archive/rollback_words.h"
#include "archive/signature.h"
#include "archive/target.h"
#include "archive/unpack.h"

// One record of an entry, as it stands in the file.
struct EntryRecord {
  uint64_t offset;
  RecordHeader header;
};
// The most records an entry has: the pieces of the longest link, or those
// of the longest long text with a hard-link marker, a checked-command or
// dictionary marker, a compressed-member or copy marker, and the record;
// and room for one more marker in front.
constexpr size_t ENTRY_RECORDS_MAX = LINK_PIECES_MAX + 2;
static_assert(ENTRY_RECORDS_MAX >= (LONG_TEXT_MAX + LONG_PIECE_LENGTH - 1) / LONG_PIECE_LENGTH + 5);

struct Entry {
  uint16_t kind;        // the record's kind, never a marker's
  RecordHeader header;  // the record itself: its name, date and time
  // The record's name, path or command: its long text when a run of
  // REC_LONG pieces stood in front of it, else its own field. The field
  // (the alias an older reader takes) stays in header.
  char name[LONG_BUFFER_SIZE];
  bool long_name;
  uint64_t offset;     // the entry's first record: its first marker, or the record
  uint64_t record_at;  // the record's own header
  // The member's first record behind any long text: its marker, or the
  // record. A copy names this offset, and so does a stream's group.
  uint64_t member_at;
  uint64_t end;  // where the next entry begins
  // REC_FILE: where the data the member is installed from stand (for a
  // copy, the data of the member it copies), their size as stored, whether
  // they are one zstd frame, and the member's content length (unpacked).
  uint64_t data_at;
  uint32_t data_size;
  bool compressed;
  uint64_t length;
  // Compressed as a piece of a stream (archive/unpack.h): its group, window
  // and hash. For a copy, the piece it copies, whose marker is copy_of.
  bool piece;
  StreamPiece stream;
  // A copy: its own record holds no data; copy_of is the first record of
  // the member it takes its content from.
  bool copy;
  uint64_t copy_of;
  // The package's dictionary: loaded before the walk, never installed.
  bool dictionary;
  // REC_EXEC: the command must succeed (a REC_CHECKED marker stood in
  // front of it).
  bool checked;
  // A member carried in parts (archive/big.h): stored, its length the
  // whole member's, data_at the first part's data; the parts after it
  // stand part_size + BIG_PART_GAP bytes apart (entry_data_place).
  bool big;
  uint32_t part_size;
  // REC_DIR, REC_FILE, REC_STAMP: the mode and exact date a REC_META
  // marker gives (given 0 where none stood in front of the entry).
  FileMeta meta;
  // REC_LINK: the link's name is name, and what it holds, as written, is
  // target.
  char target[LONG_BUFFER_SIZE];
  // REC_FILE behind a hard-link marker (at hard_at): a first name, which
  // further names link to, or a further name of the member whose marker
  // stands at hard_of.
  bool hard_first;
  uint64_t hard_at, hard_of;
  // The entry's records in file order, the record itself last; for an
  // entry that failed, the ones read and accepted before the fault. A
  // member in parts keeps its first ENTRY_RECORDS_MAX: the others read
  // are counted in records_left_out.
  uint64_t records_left_out;
  unsigned records;
  EntryRecord record[ENTRY_RECORDS_MAX];
};

// Where a member's first record stands (its REC_ZSTD marker, or its
// REC_FILE), what it comes to unpacked, and whether it is compressed (a
// copy of it is then unpacked by a decoder of its own): what a copy marker
// may name.
struct MemberStart {
  uint32_t offset;
  uint32_t length;
  bool compressed;
};

// What strict mode remembers between records: the marker in front of the
// record in hand, the members a copy may name, the stream the last piece
// went on with, the signature blocks and the counts of the archive.
struct StrictWalk {
  ArchiveInfo* info;
  // A marker speaks for the record right after it, which must be a member
  // (a command, for a checked-command marker).
  bool marked, copying, checking;
  uint64_t marker_at, unpacked_length;
  uint64_t copy_at, copied_length;
  bool copied_compressed;
  uint64_t checked_at;
  int dictionary;  // where the walk stands in a dictionary's records
  // The members that may be copied, in file order.
  std::vector<MemberStart> starts;
  // The stream the last compressed-member marker went on with: its group's
  // first marker and window; 0 after a frame of its own.
  uint64_t stream_group;
  int stream_window;
  SignatureWalk signatures;
  // A metadata marker read, and the directory, member or stamp record it
  // speaks for not yet: through the entry's long text and other markers.
  bool meta_open;
  uint64_t meta_at;
  // A long text read and the record it names not yet: its first piece,
  // the bytes the next piece must hold, its length so far.
  bool long_open;
  uint64_t long_at;
  size_t long_expected;
  // The run of the package's default target (archive/target.h).
  TargetWalk target;
  RequireWalk require;    // the requirement commands' pieces
  RollbackWalk rollback;  // the rollback's words and commands' pieces
  // A link's run of pieces read and not yet ended: its first piece, the
  // bytes the next piece must hold.
  bool link_open;
  uint64_t link_at;
  size_t link_expected;
  // A hard-link marker in front of the record in hand, and the first
  // names' markers so far, in file order, which further names may name.
  bool hard_marked;
  uint64_t hard_at;
  std::vector<uint64_t> hard_firsts;
  LicenseWalk license;          // the licence's pieces
  RecordWordWalk record_words;  // the texts of the record's words
};

struct EntryReader {
  Archive* archive;  // the installer file, read ahead through its window
  uint64_t at;       // the next entry's first record
  uint64_t trailer_at;
  // A fault that ends the walk stops the archive handle (archive/archive.h);
  // false for a walk that serves one entry's data (a stream replayed for a
  // copy), whose faults are that entry's.
  bool stops;
  StrictWalk* strict;  // strict mode's memory; nullptr for none
};

// The bytes of a stored member's data: its length, for one in parts.
uint64_t entry_stored_size(const Entry* e);
// Where byte done of a stored member's data stands in the file, and (run
// not null) how many bytes from it on stand together there.
uint64_t entry_data_place(const Entry* e, uint64_t done, uint64_t* run);

// A walk from offset (the archive's start, or a stream's first piece).
void entry_reader_begin(EntryReader* r, Archive* archive, uint64_t offset);
// The same walk in strict mode, from the archive's start, counting into
// info. A copy's entry then tells what the member it names comes to
// (length), but not where its data stand: nothing but headers is read.
void entry_reader_strict(EntryReader* r, Archive* archive, StrictWalk* strict, ArchiveInfo* info);
// The next entry. ARCHIVE_OK; ARCHIVE_END at the trailer;
// ARCHIVE_ENTRY_FAILED when the entry is read but the member a copy takes
// cannot be (the walk may go on behind it, at e->end); ARCHIVE_DAMAGED or
// ARCHIVE_UNREADABLE when the walk cannot go on, the handle then stopped.
// The handle's fault says why.
int entry_read(EntryReader* r, Entry* e);
