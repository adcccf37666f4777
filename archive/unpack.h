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
// A member may instead be a piece of a stream: consecutive compressed
// members (a group) are one zstd frame, each member's data ending at a
// flush point, so that a member refers to those before it in its group.
// Its marker then says so after the length:
//  12   1   form       MARKER_PIECE (MARKER_FRAME, 0, for a frame of its own)
//  13   1   window     the stream's window log, 10 to STREAM_WINDOW_LOG_MAX
//  14   4   group      the offset of the marker of the group's first piece
//                      (the first piece's own offset)
//  18   8   hash       XXH3-64 of the member's unpacked bytes
// The first piece begins the frame (its magic number and header); each
// later one continues it where the last one of its group ended. The frame
// carries no checksum and need not end: each piece is checked by its
// length and hash. An earlier installer that knows only frames of their
// own refuses such a marker (its bytes after the length are not zero) and
// does nothing, rather than write a piece as a member's contents.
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

#include "archive/archive.h"
#include "archive/fault.h"
#include "archive/format.h"
#include "archive/validate.h"

constexpr size_t UNPACKED_LENGTH_OFFSET = NAME_OFFSET;
constexpr size_t MARKER_PADDING_OFFSET = UNPACKED_LENGTH_OFFSET + 8;
static_assert(MARKER_PADDING_OFFSET + 14 == RECORD_HEADER_SIZE);
constexpr size_t MARKER_FORM_OFFSET = MARKER_PADDING_OFFSET;
constexpr size_t MARKER_WINDOW_OFFSET = MARKER_FORM_OFFSET + 1;
constexpr size_t MARKER_GROUP_OFFSET = MARKER_WINDOW_OFFSET + 1;
constexpr size_t MARKER_HASH_OFFSET = MARKER_GROUP_OFFSET + 4;
static_assert(MARKER_HASH_OFFSET + 8 == RECORD_HEADER_SIZE);
constexpr uint8_t MARKER_FRAME = 0;
constexpr uint8_t MARKER_PIECE = 1;
// A stream's window: at most 128 MiB, what installing a group takes in
// memory beside what a frame of its own takes. Windows of up to 8 MiB are
// those that earlier installers took (they refuse a larger one as damaged)
// and that every machine has the memory for; from LONG_WINDOW_LOG on, the
// installer first checks that it has the memory the package needs.
constexpr int STREAM_WINDOW_LOG_MIN = 10;
constexpr int STREAM_WINDOW_LOG_MAX = 27;
constexpr int LONG_WINDOW_LOG = 24;
// A member, like the whole file, stays below 4 GiB.
constexpr uint64_t UNPACKED_LENGTH_MAX = UINT32_MAX;
// The largest window a frame may ask for: what installing one takes in
// memory, whatever the member's length.
constexpr int UNPACK_WINDOW_LOG = 20;

// The dictionary's unpacked length at most: what holding it takes in memory.
constexpr uint64_t DICTIONARY_LENGTH_MAX = 1u << 20;

void marker_encode(RecordHeader* h, uint64_t unpacked_length);
uint64_t marker_unpacked_length(const RecordHeader* h);

// A piece's fields, from its marker.
struct StreamPiece {
  int window_log;
  uint32_t group_at;
  uint64_t hash;
};
void piece_marker_encode(RecordHeader* h, uint64_t unpacked_length, const StreamPiece& p);
// Whether h, a REC_ZSTD header, marks a piece of a stream.
bool marker_is_piece(const RecordHeader* h);
StreamPiece marker_piece(const RecordHeader* h);
// The XXH3-64 of bytes, as a piece's marker holds it.
uint64_t piece_hash(const void* data, size_t size);
// The same hash of bytes as they go by, in any pieces: begin, add, end.
constexpr size_t PIECE_HASH_STATE_SIZE = 640;
struct PieceHash {
  alignas(64) unsigned char state[PIECE_HASH_STATE_SIZE];
};
void piece_hash_begin(PieceHash* h);
void piece_hash_add(PieceHash* h, const void* data, size_t size);
uint64_t piece_hash_end(PieceHash* h);
// nullptr when h, a REC_ZSTD header, holds zeros beside a length the
// format allows; else the reason.
const char* marker_fault(const RecordHeader* h);
// The same for a REC_ZDICT header, which holds nothing but zeros.
const char* dictionary_marker_fault(const RecordHeader* h);

// What unpacking the package takes in memory at most, for a package whose
// streams take a window of 2^info->stream_window_log bytes: the decoder
// with that window, and, where the package holds copies of compressed
// members, the copies' decoder with another and the piece it keeps. Frames of their own and
// the dictionary take at most a few MiB besides, which the caller counts
// with the rest of what it needs.
uint64_t unpack_memory_needed(const ArchiveInfo* info);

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
// Starts a piece of a stream, whose marker stands at piece_at: the first of
// its group starts the stream afresh, a later one goes on with the state
// the last piece left (it fails as damaged when the decoder holds no such
// stream: another group's, or one a damaged piece broke).
void unpack_begin_piece(Unpacker* u, uint64_t unpacked_length, const StreamPiece& p,
                        uint64_t piece_at);
// The stream the decoder holds: its group's first marker and the marker of
// the last piece begun; false when it holds none.
bool unpack_stream(const Unpacker* u, uint64_t* group_at, uint64_t* last_at);
// The next count bytes of the member's data, in any pieces. ARCHIVE_OK, or
// ARCHIVE_DAMAGED once the data are found damaged; from then on nothing
// more is handed out for this member and further calls fail alike.
int unpack_feed(Unpacker* u, const uint8_t* data, size_t count, UnpackSink sink, void* context);
// After the member's last byte: hands out what is left. ARCHIVE_OK when
// the data were one whole frame with its checksum, which matched, and
// unpacked to exactly the announced length; else ARCHIVE_DAMAGED.
int unpack_end(Unpacker* u, UnpackSink sink, void* context);
// From a sink: the member is given up (an interrupt came). Nothing more is
// decoded or handed out for it; the feed and the end fail, and the
// operations below that read the data themselves return
// ARCHIVE_UNREADABLE with EINTR.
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
// handle's fault stands at the dictionary's member record.
int load_dictionary(Unpacker* u, Archive* a, DictionaryPlace place);
void use_dictionary(Unpacker* u);
// Frames are unpacked as in front of the dictionary's member again, until
// the next use_dictionary: for a copy of a member that stands there, which
// fails or unpacks as that member did.
void pause_dictionary(Unpacker* u);
// The dictionary let go and freed: frames are unpacked without one again.
void drop_dictionary(Unpacker* u);
// The dictionary that from holds, taken by u, a decoder on another thread:
// u refers to from's one copy, which zstd only reads, and uses it from its
// own use_dictionary on. from keeps it until u hands it back, which u does
// before it is freed.
void unpack_borrow_dictionary(Unpacker* u, const Unpacker* from);
void unpack_return_dictionary(Unpacker* u);

// Where a member's data stand, their size as stored, and the length they
// unpack to.
struct MemberData {
  uint64_t at;
  uint32_t size;
  uint64_t length;
};
// The operations below read the data through the handle and leave a
// failure in its fault, which they do not stop: it is the member's. The
// fault's offset is where the data begin.
//
// A whole member (a frame of its own) unpacked to sink. ARCHIVE_OK;
// ARCHIVE_DAMAGED when the data are damaged, ARCHIVE_UNREADABLE when the
// file cannot be read.
int unpack_member(Unpacker* u, Archive* a, MemberData data, UnpackSink sink, void* context);

// The pieces of the group whose first marker stands at group_at unpacked
// into nothing, in file order, up to the piece whose marker stands at
// until_at: that one too, to sink, when through; else the decoder is left
// ready to begin it. For a member written again.
struct StreamSpan {
  uint64_t group_at;
  uint64_t until_at;
  bool through;
};
// ARCHIVE_OK; ARCHIVE_DAMAGED when a piece fails (the fault at its data) or
// until_at is no piece of that group; ARCHIVE_UNREADABLE.
int unpack_replay(Unpacker* u, Archive* a, StreamSpan span, UnpackSink sink, void* context);

struct Entry;
// A compressed entry's own data (a frame, or a piece, which goes on with
// the stream the decoder holds) unpacked to sink; not a copy. As
// unpack_member.
int unpack_entry(Unpacker* u, Archive* a, const Entry* e, UnpackSink sink, void* context);

// A piece copied: its group's first marker, its own marker, where its data
// stand and its unpacked length.
struct CopiedPiece {
  uint64_t group_at;
  uint64_t piece_at;
  uint64_t data_at;
  uint64_t length;
};
// The longest piece whose bytes a decoder that serves copies keeps for the
// next copy of the same piece: what a run of copies of one member costs in
// memory, instead of the group unpacked again for each.
constexpr uint64_t COPY_KEPT_MAX = 2u << 20;
// The piece p unpacked to sink by u, a decoder that serves copies alone:
// the piece it kept is handed out again; where u holds the piece's group at
// an earlier piece of it, it goes on from there; else the group is unpacked
// from its first piece. walk, when not nullptr, is the decoder whose sink
// this is: once the sink stops walk (an interrupt), u stops too. As
// unpack_replay.
int unpack_copied_piece(Unpacker* u, Archive* a, CopiedPiece p, UnpackSink sink, void* context,
                        Unpacker* walk);
// Whether a copy of the piece whose marker stands at piece_at would take u,
// a decoder that serves copies, back in the file: to a piece in front of
// the last one it unpacked for a copy, and not the one it keeps, so that a
// group would be unpacked again from its first piece. The packer writes no
// such copy, so its copier, and the installer's, read the file once, in
// order.
bool unpack_copy_goes_back(const Unpacker* u, uint64_t piece_at);
// A copy of a compressed member: the member it copies unpacked to sink by
// the decoder's copier, a decoder of its own made at the first copy (a
// piece as unpack_copied_piece; a frame with the dictionary as u uses or
// pauses it). The stream u holds stays as it is, for its next piece. As
// unpack_replay; ARCHIVE_UNREADABLE with ENOMEM when the copier cannot be
// made.
int unpack_copy(Unpacker* u, Archive* a, const Entry* e, UnpackSink sink, void* context);
// A piece begun once more from its first byte (a member written again):
// its group unpacked into nothing up to it, and the piece begun.
int unpack_restart_piece(Unpacker* u, Archive* a, const Entry* e);

// After validate_archive has accepted the file: unpacks every compressed
// member and checks it, with the dictionary from where it stands on (one
// that does not load is reported at its member record, as a damaged
// member). ARCHIVE_OK when each one unpacks to its announced length and
// matches its checksum; ARCHIVE_DAMAGED when one does not (the fault names
// it, at its member record's offset); ARCHIVE_UNREADABLE when the file
// cannot be read or memory is short. A failure stops the handle.
int check_compressed_members(Archive* a, const ArchiveInfo* info);
