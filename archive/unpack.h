// Compressed members: the marker record in front of one, and the streaming
// decoder that turns its data back into the member's bytes.
//
// The marker (REC_ZSTD) has the name layout and no data:
//   0   2   kind       REC_ZSTD
//   2   2   reserved   0
//   4   8   length     the next member's unpacked length, 64-bit, at most
//                      UNPACKED_LENGTH_MAX
//  12  14   padding    0
// The record right after it must be a REC_FILE; its `size` bytes are one
// zstd frame with its content checksum and a window of at most 1 MiB,
// which unpacks to exactly `length` bytes. The padding ends the field as a
// name, so a reader that does not know the kind passes over the marker
// like any record without data (and would install the frame as it is).
//
// A package may carry one dictionary that its compressed members are
// unpacked with: a dictionary marker (REC_ZDICT, the name layout, zeros
// from byte 2 to the end), then the dictionary's member record, behind a
// compressed-member marker of its own when the dictionary is compressed.
// The member's data (unpacked) are a dictionary in zstd's format, with its
// ID, of at most DICTIONARY_LENGTH_MAX bytes; it is never installed. The
// packer writes it in front of the first compressed member, each of whose
// frames names its ID.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/fault.h"
#include "archive/format.h"
#include "archive/validate.h"

constexpr size_t UNPACKED_LENGTH_OFFSET = NAME_OFFSET;
constexpr size_t MARKER_PADDING_OFFSET = UNPACKED_LENGTH_OFFSET + 8;
static_assert(MARKER_PADDING_OFFSET + 14 == RECORD_HEADER_SIZE);
// A member, like the whole file, stays below 4 GiB.
constexpr uint64_t UNPACKED_LENGTH_MAX = UINT32_MAX;
// The largest window a frame may ask for: what installing one takes in
// memory, whatever the member's length.
constexpr int UNPACK_WINDOW_LOG = 20;

// The dictionary's unpacked length at most: what holding it takes in memory.
constexpr uint64_t DICTIONARY_LENGTH_MAX = 1u << 20;

void marker_encode(RecordHeader* h, uint64_t unpacked_length);
uint64_t marker_unpacked_length(const RecordHeader* h);
// nullptr when h, a REC_ZSTD header, holds zeros beside a length the
// format allows; else the reason.
const char* marker_fault(const RecordHeader* h);
// The same for a REC_ZDICT header, which holds nothing but zeros.
const char* dictionary_marker_fault(const RecordHeader* h);

// The decoder: one for a whole run, used for member after member.
struct Unpacker;

// The unpacked bytes are handed out in pieces of UNPACK_PIECE_SIZE, the
// last one shorter, so the first piece holds the member's first bytes up
// to that size.
constexpr size_t UNPACK_PIECE_SIZE = 128u << 10;
typedef void (*UnpackSink)(void* context, const uint8_t* data, size_t count);

// nullptr when memory is short.
Unpacker* unpacker_create();
void unpacker_free(Unpacker* u);
// Starts a member whose marker announced unpacked_length bytes.
void unpack_begin(Unpacker* u, uint64_t unpacked_length);
// The next count bytes of the member's data, in any pieces. ARCHIVE_OK, or
// ARCHIVE_DAMAGED once the data are found damaged; from then on nothing
// more is handed out for this member and further calls fail alike.
int unpack_feed(Unpacker* u, const uint8_t* data, size_t count, UnpackSink sink, void* context);
// After the member's last byte: hands out what is left. ARCHIVE_OK when
// the data were one whole frame with its checksum, which matched, and
// unpacked to exactly the announced length; else ARCHIVE_DAMAGED.
int unpack_end(Unpacker* u, UnpackSink sink, void* context);
// From a sink: the member is given up (an interrupt came). Nothing more is
// decoded or handed out for it; the feed and the end fail.
void unpack_stop(Unpacker* u);
// Why the member failed, in words ("compressed data ..."); "" when it did
// not. The operations below put it into their fault.
const char* unpack_fault(const Unpacker* u);

// Where a package's dictionary stands: its member record's offset, the
// member's size as stored and its unpacked length (the size, when stored).
struct DictionaryPlace {
  uint64_t member_at;
  uint32_t size;
  uint64_t length;
  bool compressed;  // behind a compressed-member marker
};
// The place that validate_archive found (info).
DictionaryPlace dictionary_place(const ArchiveInfo* info);

// The package's dictionary, at place: its member's data read, unpacked
// when they are compressed, and taken by zstd, which refers to the
// unpacker's one copy of them. Frames that name a dictionary are unpacked
// with it only from use_dictionary on (the walk calls it on reaching the
// dictionary's member); one that names another, or comes before, fails as
// damaged. A frame that names none is unpacked without it. ARCHIVE_OK;
// ARCHIVE_DAMAGED when the data do not unpack or are no zstd dictionary;
// ARCHIVE_UNREADABLE when the file cannot be read or memory is short. The
// fault stands at the dictionary's member record.
int load_dictionary(Unpacker* u, int handle, DictionaryPlace place, ArchiveFault* fault);
void use_dictionary(Unpacker* u);
// Frames are unpacked as in front of the dictionary's member again, until
// the next use_dictionary: for a copy of a member that stands there, which
// fails or unpacks as that member did.
void pause_dictionary(Unpacker* u);
// The dictionary let go and freed: frames are unpacked without one again.
void drop_dictionary(Unpacker* u);

// A whole member read from an open file: the size bytes at offset
// (the handle's position is not moved) unpacked to sink. ARCHIVE_OK;
// ARCHIVE_DAMAGED when the data are damaged, ARCHIVE_UNREADABLE when the
// file cannot be read; the fault's offset is where the data begin.
int unpack_member(Unpacker* u, int handle, uint64_t offset, uint32_t size,
                  uint64_t unpacked_length, UnpackSink sink, void* context, ArchiveFault* fault);

// After validate_archive has accepted the file: unpacks every compressed
// member and checks it, with the dictionary from where it stands on (one
// that does not load is reported at its member record, as a damaged
// member). ARCHIVE_OK when each one unpacks to its announced length and
// matches its checksum; ARCHIVE_DAMAGED when one does not (the fault names
// it, at its member record's offset); ARCHIVE_UNREADABLE when the file
// cannot be read or memory is short.
int check_compressed_members(int handle, const ArchiveInfo* info, ArchiveFault* fault);
