#include "archive/unpack.h"

#include "platform/process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

// The dictionary is taken by reference, and in zstd's format only: the
// library's advanced interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "archive/entry.h"
#include "platform/file.h"

void marker_encode(RecordHeader* h, uint64_t unpacked_length) {
  memset(h->bytes, 0, sizeof h->bytes);
  put_u16(h->bytes + KIND_OFFSET, REC_ZSTD);
  put_u32(h->bytes + UNPACKED_LENGTH_OFFSET, (uint32_t)unpacked_length);
  put_u32(h->bytes + UNPACKED_LENGTH_OFFSET + 4, (uint32_t)(unpacked_length >> 32));
}

uint64_t marker_unpacked_length(const RecordHeader* h) {
  return get_u32(h->bytes + UNPACKED_LENGTH_OFFSET) |
         (uint64_t)get_u32(h->bytes + UNPACKED_LENGTH_OFFSET + 4) << 32;
}

void piece_marker_encode(RecordHeader* h, uint64_t unpacked_length, const StreamPiece& p) {
  marker_encode(h, unpacked_length);
  h->bytes[MARKER_FORM_OFFSET] = MARKER_PIECE;
  h->bytes[MARKER_WINDOW_OFFSET] = (uint8_t)p.window_log;
  put_u32(h->bytes + MARKER_GROUP_OFFSET, p.group_at);
  put_u32(h->bytes + MARKER_HASH_OFFSET, (uint32_t)p.hash);
  put_u32(h->bytes + MARKER_HASH_OFFSET + 4, (uint32_t)(p.hash >> 32));
}

bool marker_is_piece(const RecordHeader* h) { return h->bytes[MARKER_FORM_OFFSET] == MARKER_PIECE; }

StreamPiece marker_piece(const RecordHeader* h) {
  return {h->bytes[MARKER_WINDOW_OFFSET], get_u32(h->bytes + MARKER_GROUP_OFFSET),
          get_u32(h->bytes + MARKER_HASH_OFFSET) |
              (uint64_t)get_u32(h->bytes + MARKER_HASH_OFFSET + 4) << 32};
}

uint64_t piece_hash(const void* data, size_t size) { return XXH3_64bits(data, size); }

static_assert(sizeof(XXH3_state_t) <= PIECE_HASH_STATE_SIZE);
static_assert(alignof(XXH3_state_t) <= alignof(PieceHash));

static XXH3_state_t* hash_state(PieceHash* h) { return reinterpret_cast<XXH3_state_t*>(h->state); }

void piece_hash_begin(PieceHash* h) {
  XXH3_state_t* state = new (h->state) XXH3_state_t;
  XXH3_INITSTATE(state);
  XXH3_64bits_reset(state);
}

void piece_hash_add(PieceHash* h, const void* data, size_t size) {
  XXH3_64bits_update(hash_state(h), data, size);
}

uint64_t piece_hash_end(PieceHash* h) { return XXH3_64bits_digest(hash_state(h)); }

const char* marker_fault(const RecordHeader* h) {
  if (get_u16(h->bytes + RESERVED_OFFSET) != 0)
    return "compressed-member marker: reserved field is not zero";
  if (marker_unpacked_length(h) > UNPACKED_LENGTH_MAX)
    return "compressed-member marker: unpacked length of 4 GiB or more";
  uint8_t form = h->bytes[MARKER_FORM_OFFSET];
  if (form == MARKER_PIECE) {
    int log = h->bytes[MARKER_WINDOW_OFFSET];
    if (log < STREAM_WINDOW_LOG_MIN || log > STREAM_WINDOW_LOG_MAX)
      return log > STREAM_WINDOW_LOG_MAX
                 ? "compressed-member marker: a stream's window of more than 128 MiB"
                 : "compressed-member marker: a stream's window of less than 1 KiB";
    return nullptr;
  }
  if (form != MARKER_FRAME) return "compressed-member marker: unknown form of the data";
  for (size_t i = MARKER_PADDING_OFFSET; i < RECORD_HEADER_SIZE; i++)
    if (h->bytes[i] != 0)
      return "compressed-member marker: the bytes after the length are not zero";
  return nullptr;
}

const char* dictionary_marker_fault(const RecordHeader* h) {
  if (get_u16(h->bytes + RESERVED_OFFSET) != 0)
    return "dictionary marker: reserved field is not zero";
  for (size_t i = NAME_OFFSET; i < RECORD_HEADER_SIZE; i++)
    if (h->bytes[i] != 0) return "dictionary marker: the bytes after its kind are not zero";
  return nullptr;
}

uint64_t unpack_memory_needed(const ArchiveInfo* info) {
  if (info->stream_window_log == 0) return 0;
  uint64_t decoder = ZSTD_estimateDStreamSize((size_t)1 << info->stream_window_log);
  // A copy of a compressed member makes the copier, which holds a window
  // of its own.
  if (info->compressed_copies == 0) return decoder;
  return 2 * decoder + COPY_KEPT_MAX;
}

// The first bytes of a frame: its magic number, then the frame header
// descriptor, whose bit 2 says that a content checksum ends the frame.
constexpr size_t FRAME_HEAD_SIZE = 5;
constexpr uint32_t FRAME_MAGIC = 0xFD2FB528;
constexpr uint8_t CHECKSUM_FLAG = 0x04;
// Bits 0-1: the width of the dictionary ID in the frame header; 0 for none.
constexpr uint8_t DICTIONARY_ID_FLAGS = 0x03;

struct Unpacker {
  ZSTD_DCtx* dctx;
  uint8_t* piece;  // UNPACK_PIECE_SIZE bytes, filled before it is handed out
  size_t piece_used;
  uint64_t announced;   // the marker's length
  uint64_t handed_out;  // bytes given to the sink so far
  uint8_t head[FRAME_HEAD_SIZE];
  size_t head_seen;
  bool frame_done;  // the decoder has read the frame's last byte and checksum
  bool failed;
  char fault[120];
  uint8_t* dictionary;  // the dictionary's bytes, which ddict refers to
  ZSTD_DDict* ddict;
  bool dictionary_used;  // frames that name a dictionary are unpacked with it
  int window_log;        // the largest window the decoder now allows
  // A piece of a stream: its hash, checked at the end; the stream the
  // decoder holds (its group's first marker, 0 for none), the last piece
  // begun, and whether a damaged piece broke it.
  bool in_piece;
  uint64_t expected_hash;
  PieceHash* hash;  // aligned as its state wants, which calloc does not promise
  uint64_t group_at;
  uint64_t last_at;
  bool stream_broken;
  bool stopped;  // by unpack_stop: an interrupt, no fault of the data
  // The library could not have the memory for the frame's window: no fault
  // of the data either.
  bool no_memory;
  // The decoder of the copies (unpack_copy), made at the first one: the
  // stream this one holds is never touched by a copy.
  Unpacker* copier;
  // A decoder that serves copies: where the entry of the last piece it
  // unpacked for a copy ends, so that a copy of a later piece of that group
  // goes on from there; and that piece's bytes, when it is at most
  // COPY_KEPT_MAX long, for the next copy of the same piece.
  uint64_t resume_at;
  uint8_t* kept;
  uint64_t kept_at;  // the marker of the piece kept; 0 for none
  uint64_t kept_length;
  uint64_t copied_at;  // the marker of the last piece unpacked for a copy; 0 for none
};

Unpacker* unpacker_create() {
  Unpacker* u = static_cast<Unpacker*>(calloc(1, sizeof(Unpacker)));
  if (!u) return nullptr;
  u->dctx = ZSTD_createDCtx();
  u->piece = static_cast<uint8_t*>(malloc(UNPACK_PIECE_SIZE));
  u->hash = static_cast<PieceHash*>(aligned_alloc(alignof(PieceHash), sizeof(PieceHash)));
  u->window_log = UNPACK_WINDOW_LOG;
  // A frame that asks for a larger window is refused, not given the memory.
  if (!u->dctx || !u->piece || !u->hash ||
      ZSTD_isError(ZSTD_DCtx_setParameter(u->dctx, ZSTD_d_windowLogMax, UNPACK_WINDOW_LOG))) {
    unpacker_free(u);
    return nullptr;
  }
  return u;
}

void unpacker_free(Unpacker* u) {
  if (!u) return;
  // The copier only ever borrows the dictionary, while a copy lasts.
  unpacker_free(u->copier);
  free(u->kept);
  drop_dictionary(u);
  ZSTD_freeDCtx(u->dctx);
  free(u->piece);
  free(u->hash);
  free(u);
}

// The window the decoder allows from the next frame on.
static void allow_window(Unpacker* u, int log) {
  if (u->window_log == log) return;
  // Within the range the library takes, so it never fails.
  ZSTD_DCtx_setParameter(u->dctx, ZSTD_d_windowLogMax, log);
  u->window_log = log;
}

// A fresh frame: whatever the last member left in the decoder (an
// interrupt, a damaged frame, a stream) goes.
static void start_frame(Unpacker* u, int window_log) {
  ZSTD_DCtx_reset(u->dctx, ZSTD_reset_session_only);
  allow_window(u, window_log);
  ZSTD_DCtx_refDDict(u->dctx, u->dictionary_used ? u->ddict : nullptr);
  u->head_seen = 0;
  u->frame_done = false;
}

static void begin_member(Unpacker* u, uint64_t unpacked_length) {
  u->piece_used = 0;
  u->announced = unpacked_length;
  u->handed_out = 0;
  u->failed = false;
  u->stopped = false;
  u->no_memory = false;
  u->fault[0] = 0;
}

void unpack_begin(Unpacker* u, uint64_t unpacked_length) {
  start_frame(u, UNPACK_WINDOW_LOG);
  begin_member(u, unpacked_length);
  u->in_piece = false;
  u->group_at = 0;
}

void unpack_begin_piece(Unpacker* u, uint64_t unpacked_length, const StreamPiece& p,
                        uint64_t piece_at) {
  bool first = p.group_at == piece_at;
  bool held = u->group_at != 0 && u->group_at == p.group_at && !u->stream_broken;
  if (first) {
    start_frame(u, p.window_log);
    u->group_at = piece_at;
    u->stream_broken = false;
  }
  begin_member(u, unpacked_length);
  u->in_piece = true;
  u->expected_hash = p.hash;
  u->last_at = piece_at;
  piece_hash_begin(u->hash);
  if (!first && !held) {
    snprintf(u->fault, sizeof u->fault, "%s",
             "compressed data go on with a stream that was not unpacked in front of them");
    u->failed = true;
    u->stream_broken = true;
  }
}

bool unpack_stream(const Unpacker* u, uint64_t* group_at, uint64_t* last_at) {
  if (u->group_at == 0 || u->stream_broken) return false;
  *group_at = u->group_at;
  *last_at = u->last_at;
  return true;
}

const char* unpack_fault(const Unpacker* u) { return u->fault; }

void unpack_stop(Unpacker* u) {
  snprintf(u->fault, sizeof u->fault, "unpacking stopped");
  u->failed = true;
  u->stopped = true;
}

static int fail(Unpacker* u, const char* text) {
  snprintf(u->fault, sizeof u->fault, "%s", text);
  u->failed = true;
  // The pieces after a damaged one cannot be unpacked.
  if (u->in_piece) u->stream_broken = true;
  return -1;
}

static int fail_length(Unpacker* u) {
  char text[sizeof u->fault];
  if (u->handed_out > u->announced)
    snprintf(text, sizeof text, "compressed data unpack to more than the %llu bytes announced",
             (unsigned long long)u->announced);
  else
    snprintf(text, sizeof text, "compressed data unpack to %llu bytes, not the %llu announced",
             (unsigned long long)u->handed_out, (unsigned long long)u->announced);
  return fail(u, text);
}

static int fail_decoder(Unpacker* u, size_t code) {
  switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_checksum_wrong:
      return fail(u, "compressed data damaged: their checksum does not match");
    case ZSTD_error_memory_allocation:
      u->no_memory = true;
      return fail(u, "compressed data cannot be unpacked: memory ran out");
    case ZSTD_error_frameParameter_windowTooLarge:
      return fail(u, u->in_piece ? "compressed data need a window larger than their marker's"
                                 : "compressed data need a window larger than 1 MiB");
    case ZSTD_error_dictionary_corrupted:
      // A frame that names no dictionary is unpacked without one; tables
      // it takes from a dictionary are then missing.
      if (u->head_seen == FRAME_HEAD_SIZE && !(u->head[4] & DICTIONARY_ID_FLAGS))
        return fail(u,
                    "compressed data were made with a dictionary but do not name it (the "
                    "frame carries no dictionary ID)");
      break;
    case ZSTD_error_dictionary_wrong:
      return fail(u, u->dictionary_used
                         ? "compressed data need another dictionary than the package's"
                         : "compressed data need a dictionary that the package does not give "
                           "in front of them");
    default:
      break;
  }
  char text[sizeof u->fault];
  snprintf(text, sizeof text, "compressed data damaged: %s", ZSTD_getErrorName(code));
  return fail(u, text);
}

// Only the frames this format writes: the decoder itself would also take
// skippable frames and the library's older formats.
static int check_head(Unpacker* u) {
  if (get_u32(u->head) != FRAME_MAGIC) return fail(u, "compressed data are no zstd frame");
  // A stream's pieces are checked by their hashes instead.
  if (!u->in_piece && !(u->head[4] & CHECKSUM_FLAG))
    return fail(u, "compressed data carry no checksum");
  // A frame that names no dictionary is unpacked without one: the
  // dictionary would set the decoder's first state otherwise.
  if (u->dictionary_used && !(u->head[4] & DICTIONARY_ID_FLAGS))
    ZSTD_DCtx_refDDict(u->dctx, nullptr);
  return 0;
}

static void hand_out(Unpacker* u, UnpackSink sink, void* context) {
  if (u->piece_used == 0) return;
  if (u->in_piece) piece_hash_add(u->hash, u->piece, u->piece_used);
  sink(context, u->piece, u->piece_used);
  u->handed_out += u->piece_used;
  u->piece_used = 0;
}

// One call of the decoder on in (which may be empty: then it only gives
// out what it holds). 0, or -1 when the data are damaged.
static int decode_step(Unpacker* u, ZSTD_inBuffer* in, UnpackSink sink, void* context) {
  ZSTD_outBuffer out = {u->piece, UNPACK_PIECE_SIZE, u->piece_used};
  size_t hint = ZSTD_decompressStream(u->dctx, &out, in);
  if (ZSTD_isError(hint)) return fail_decoder(u, hint);
  u->piece_used = out.pos;
  // Checked before anything goes out: no byte beyond the announced length
  // ever reaches the sink.
  if (u->handed_out + u->piece_used > u->announced) {
    u->handed_out += u->piece_used;  // counted, never handed out
    return fail_length(u);
  }
  if (u->piece_used == UNPACK_PIECE_SIZE) hand_out(u, sink, context);
  // 0: the frame is decoded, its checksum matched, and all of it is out.
  if (hint == 0) u->frame_done = true;
  return 0;
}

// All of count bytes through the decoder. 0, or -1 once they are damaged.
static int decode(Unpacker* u, const uint8_t* data, size_t count, UnpackSink sink, void* context) {
  ZSTD_inBuffer in = {data, count, 0};
  while (in.pos < in.size) {
    if (u->frame_done) return fail(u, "compressed data go on after their frame");
    if (decode_step(u, &in, sink, context) < 0 || u->failed) return -1;
  }
  return 0;
}

int unpack_feed(Unpacker* u, const uint8_t* data, size_t count, UnpackSink sink, void* context) {
  if (u->failed) return -1;
  if (u->head_seen < FRAME_HEAD_SIZE) {
    // The head is held back until it is whole and checked: no byte of
    // anything but a frame of this format with its checksum ever reaches
    // the library, which would also take skippable frames and its older
    // formats.
    size_t take = FRAME_HEAD_SIZE - u->head_seen < count ? FRAME_HEAD_SIZE - u->head_seen : count;
    memcpy(u->head + u->head_seen, data, take);
    u->head_seen += take;
    data += take;
    count -= take;
    if (u->head_seen < FRAME_HEAD_SIZE) return 0;
    if (check_head(u) < 0 || decode(u, u->head, FRAME_HEAD_SIZE, sink, context) < 0) return -1;
  }
  return decode(u, data, count, sink, context);
}

int unpack_end(Unpacker* u, UnpackSink sink, void* context) {
  if (u->failed) return -1;
  if (u->head_seen < FRAME_HEAD_SIZE) return fail(u, "compressed data are no zstd frame");
  // The decoder may still hold unpacked bytes that did not fit the piece.
  // A piece of a stream ends at a flush point, inside the frame.
  while (!u->frame_done) {
    ZSTD_inBuffer in = {nullptr, 0, 0};
    uint64_t before = u->handed_out + u->piece_used;
    if (decode_step(u, &in, sink, context) < 0 || u->failed) return -1;
    if (!u->frame_done && u->handed_out + u->piece_used == before) {
      if (u->in_piece) break;
      return fail(u, "compressed data end inside their frame");
    }
  }
  hand_out(u, sink, context);
  if (u->failed) return -1;
  if (u->handed_out != u->announced) return fail_length(u);
  if (u->in_piece && piece_hash_end(u->hash) != u->expected_hash)
    return fail(u, "compressed data damaged: their hash does not match");
  return 0;
}

// Unpacked into nothing. A small piece may unpack to gigabytes: an
// interrupt stops the decoder (context) at the next piece it hands out.
static void discard(void* context, const uint8_t*, size_t) {
  if (context && interrupt_signal()) unpack_stop(static_cast<Unpacker*>(context));
}

// The data at offset did not unpack: damaged, or stopped by an interrupt,
// which is no fault of theirs (ARCHIVE_UNREADABLE with EINTR, as an
// interrupted read).
static int feed_fault(const Unpacker* u, uint64_t offset, ArchiveFault* fault) {
  if (u->stopped) return archive_read_fault(fault, offset, EINTR);
  if (u->no_memory) return archive_read_fault(fault, offset, ENOMEM);
  return archive_fault(fault, ARCHIVE_DAMAGED, offset, "%s", u->fault);
}

// The member's data through the decoder, read in pieces into the
// handle's window, then the member's end.
static int feed_from_file(Unpacker* u, Archive* a, MemberData d, UnpackSink sink, void* context) {
  uint32_t left = d.size;
  while (left > 0) {
    size_t want = left < ARCHIVE_WINDOW_SIZE ? left : ARCHIVE_WINDOW_SIZE;
    const uint8_t* bytes = archive_read_piece(a, d.at + (d.size - left), want);
    if (!bytes) return ARCHIVE_UNREADABLE;
    if (unpack_feed(u, bytes, want, sink, context) != ARCHIVE_OK)
      return feed_fault(u, d.at, &a->fault);
    left -= (uint32_t)want;
  }
  if (unpack_end(u, sink, context) != ARCHIVE_OK) return feed_fault(u, d.at, &a->fault);
  return ARCHIVE_OK;
}

static MemberData entry_data(const Entry* e) { return {e->data_at, e->data_size, e->length}; }

int unpack_member(Unpacker* u, Archive* a, MemberData data, UnpackSink sink, void* context) {
  unpack_begin(u, data.length);
  return feed_from_file(u, a, data, sink, context);
}

int unpack_entry(Unpacker* u, Archive* a, const Entry* e, UnpackSink sink, void* context) {
  if (!e->piece) return unpack_member(u, a, entry_data(e), sink, context);
  unpack_begin_piece(u, e->length, e->stream, e->member_at);
  return feed_from_file(u, a, entry_data(e), sink, context);
}

// The pieces of span's group read as entries from the entry at from (its
// first piece, or one behind the last piece the decoder unpacked), in file
// order, each one in front of the target unpacked into nothing. ARCHIVE_OK
// once the target is reached (and, through, unpacked), else the fault of
// the walk or a piece, or ARCHIVE_DAMAGED when the group holds no target.
static int replay_from(Unpacker* u, Archive* a, uint64_t from, StreamSpan span, UnpackSink sink,
                       void* context) {
  EntryReader reader;
  entry_reader_begin(&reader, a, from);
  // The walk serves this member's data: what fails in it is the member's.
  reader.stops = false;
  Entry e;
  int rc;
  bool reached = false;
  while ((rc = entry_read(&reader, &e)) == ARCHIVE_OK || rc == ARCHIVE_ENTRY_FAILED) {
    // A copy takes nothing of the stream, readable or not.
    if (rc == ARCHIVE_ENTRY_FAILED || e.kind != REC_FILE || e.copy || !e.piece) continue;
    if (e.stream.group_at != span.group_at || e.member_at > span.until_at) break;
    reached = e.member_at == span.until_at;
    if (reached && !span.through) break;
    rc = unpack_entry(u, a, &e, reached ? sink : discard, reached ? context : u);
    if (rc == ARCHIVE_OK) u->resume_at = e.end;
    if (rc != ARCHIVE_OK || reached) break;
  }
  if (rc == ARCHIVE_END) rc = ARCHIVE_OK;
  if (rc == ARCHIVE_OK && !reached)
    return archive_fault(&a->fault, ARCHIVE_DAMAGED, span.until_at,
                         "compressed data: no piece of the stream at %llu stands at %llu",
                         (unsigned long long)span.group_at, (unsigned long long)span.until_at);
  return rc;
}

int unpack_replay(Unpacker* u, Archive* a, StreamSpan span, UnpackSink sink, void* context) {
  return replay_from(u, a, span.group_at, span, sink, context);
}

namespace {

// A copy's bytes on their way from the copier to the copy's sink: kept on
// the way when keep is set (the copier's buffer, as long as the piece), and
// an interrupt that the sink met in the walk's decoder stops the copier.
struct CopySink {
  Unpacker* walk;  // nullptr when the copier serves no walk
  Unpacker* copier;
  UnpackSink sink;
  void* context;
  uint8_t* keep;
  uint64_t kept;
};

void copy_sink(void* context, const uint8_t* data, size_t count) {
  CopySink* s = static_cast<CopySink*>(context);
  if (s->keep) {
    memcpy(s->keep + s->kept, data, count);
    s->kept += count;
  }
  s->sink(s->context, data, count);
  if (s->walk && s->walk->stopped) unpack_stop(s->copier);
}

}  // namespace

// The piece kept handed out again, in pieces as the decoder hands them out.
static int hand_out_kept(Unpacker* u, Archive* a, uint64_t data_at, CopySink* s) {
  begin_member(u, u->kept_length);
  for (uint64_t done = 0; done < u->kept_length;) {
    uint64_t left = u->kept_length - done;
    size_t count = left < UNPACK_PIECE_SIZE ? (size_t)left : UNPACK_PIECE_SIZE;
    copy_sink(s, u->kept + done, count);
    done += count;
    if (u->stopped) return archive_read_fault(&a->fault, data_at, EINTR);
  }
  return ARCHIVE_OK;
}

// Room for a piece of length bytes to be kept, or nullptr (too long, or
// memory is short: it is then not kept, which costs time alone).
static uint8_t* room_to_keep(Unpacker* u, uint64_t length) {
  u->kept_at = 0;
  if (length > COPY_KEPT_MAX) return nullptr;
  if (!u->kept) u->kept = static_cast<uint8_t*>(malloc(COPY_KEPT_MAX ? COPY_KEPT_MAX : 1));
  return u->kept;
}

int unpack_copied_piece(Unpacker* u, Archive* a, CopiedPiece p, UnpackSink sink, void* context,
                        Unpacker* walk) {
  CopySink s = {walk, u, sink, context, nullptr, 0};
  if (u->kept_at != 0 && u->kept_at == p.piece_at) return hand_out_kept(u, a, p.data_at, &s);
  uint64_t group_at = 0, last_at = 0;
  // Where the copier stands in the group, it goes on: a run of copies of a
  // group's members in their order unpacks the group once.
  bool ahead = unpack_stream(u, &group_at, &last_at) && group_at == p.group_at &&
               last_at < p.piece_at && !u->failed;
  s.keep = room_to_keep(u, p.length);
  int rc = replay_from(u, a, ahead ? u->resume_at : p.group_at, {p.group_at, p.piece_at, true},
                       copy_sink, &s);
  if (rc != ARCHIVE_OK) {
    // Whatever the copier holds now is no stream to go on with.
    u->group_at = 0;
    return rc;
  }
  u->copied_at = p.piece_at;
  if (s.keep && s.kept == p.length) {
    u->kept_at = p.piece_at;
    u->kept_length = p.length;
  }
  return ARCHIVE_OK;
}

bool unpack_copy_goes_back(const Unpacker* u, uint64_t piece_at) {
  return piece_at != u->kept_at && piece_at < u->copied_at;
}

// The walk's dictionary, as it stands (used or paused), lent to the copier
// for one frame, and taken back.
static void lend_dictionary(Unpacker* copier, const Unpacker* u) {
  copier->ddict = u->ddict;
  copier->dictionary_used = u->dictionary_used;
}

static void take_dictionary_back(Unpacker* copier) {
  ZSTD_DCtx_reset(copier->dctx, ZSTD_reset_session_only);
  ZSTD_DCtx_refDDict(copier->dctx, nullptr);
  copier->ddict = nullptr;
  copier->dictionary_used = false;
}

int unpack_copy(Unpacker* u, Archive* a, const Entry* e, UnpackSink sink, void* context) {
  if (!u->copier) u->copier = unpacker_create();
  Unpacker* copier = u->copier;
  if (!copier) return archive_read_fault(&a->fault, e->data_at, ENOMEM);
  // Only a stop that the copy's sink makes is the copy's.
  Unpacker* walk = u->stopped ? nullptr : u;
  if (e->piece) {
    CopiedPiece p = {e->stream.group_at, e->copy_of, e->data_at, e->length};
    return unpack_copied_piece(copier, a, p, sink, context, walk);
  }
  CopySink s = {walk, copier, sink, context, nullptr, 0};
  lend_dictionary(copier, u);
  int rc = unpack_member(copier, a, entry_data(e), copy_sink, &s);
  take_dictionary_back(copier);
  return rc;
}

int unpack_restart_piece(Unpacker* u, Archive* a, const Entry* e) {
  int rc = ARCHIVE_OK;
  if (e->stream.group_at != e->member_at)
    rc = unpack_replay(u, a, {e->stream.group_at, e->member_at, false}, discard, u);
  unpack_begin_piece(u, e->length, e->stream, e->member_at);
  return rc;
}

namespace {

// Where a compressed dictionary is unpacked to: load_dictionary's buffer.
struct DictionaryOut {
  uint8_t* bytes;
  uint64_t length;
};

void append_dictionary(void* context, const uint8_t* data, size_t count) {
  DictionaryOut* o = static_cast<DictionaryOut*>(context);
  // The unpacker hands out no more than the marker announced, the size of
  // the buffer.
  memcpy(o->bytes + o->length, data, count);
  o->length += count;
}

}  // namespace

DictionaryPlace dictionary_place(const ArchiveInfo* info) {
  return {info->dictionary_member, info->dictionary_size, info->dictionary_length,
          info->dictionary_compressed};
}

int load_dictionary(Unpacker* u, Archive* a, DictionaryPlace place) {
  ArchiveFault* fault = &a->fault;
  drop_dictionary(u);
  u->fault[0] = 0;
  const uint64_t member_at = place.member_at;
  size_t length = (size_t)place.length;
  // One byte at least, so that an empty dictionary is an allocation too.
  uint8_t* bytes = static_cast<uint8_t*>(malloc(length ? length : 1));
  if (!bytes) {
    return archive_read_fault(fault, member_at, ENOMEM);
  }
  uint64_t data_at = member_at + RECORD_HEADER_SIZE;
  int rc = ARCHIVE_OK;
  if (place.compressed) {
    DictionaryOut o = {bytes, 0};
    rc = unpack_member(u, a, {data_at, place.size, length}, append_dictionary, &o);
    if (rc == ARCHIVE_DAMAGED) {
      // The reason of a frame fits with room to spare.
      char text[sizeof u->fault + 16];
      snprintf(text, sizeof text, "dictionary: %s", u->fault);
      fail(u, text);
    }
  } else {
    rc = archive_read(a, data_at, bytes, length);
  }
  // zstd's dictionary format alone: raw bytes are refused, not taken for
  // content to refer back to.
  ZSTD_DDict* ddict = rc == ARCHIVE_OK
                          ? ZSTD_createDDict_advanced(bytes, length, ZSTD_dlm_byRef,
                                                      ZSTD_dct_fullDict, ZSTD_defaultCMem)
                          : nullptr;
  if (rc == ARCHIVE_OK && !ddict) {
    fail(u, "the dictionary is no zstd dictionary");
    rc = ARCHIVE_DAMAGED;
  }
  if (rc != ARCHIVE_OK) {
    free(bytes);
    if (rc == ARCHIVE_DAMAGED) archive_fault(fault, rc, member_at, "%s", u->fault);
    fault->offset = member_at;
    return rc;
  }
  u->dictionary = bytes;
  u->ddict = ddict;
  return ARCHIVE_OK;
}

// The decoder is given the dictionary at the start of each frame
// (unpack_begin) that names one.
void use_dictionary(Unpacker* u) { u->dictionary_used = u->ddict != nullptr; }

void pause_dictionary(Unpacker* u) { u->dictionary_used = false; }

void drop_dictionary(Unpacker* u) {
  // The decoder lets go of a dictionary only between frames: whatever a
  // failed member left in it goes first.
  if (u->dctx) {
    ZSTD_DCtx_reset(u->dctx, ZSTD_reset_session_only);
    ZSTD_DCtx_refDDict(u->dctx, nullptr);
  }
  u->dictionary_used = false;
  ZSTD_freeDDict(u->ddict);
  u->ddict = nullptr;
  free(u->dictionary);
  u->dictionary = nullptr;
}

void unpack_borrow_dictionary(Unpacker* u, const Unpacker* from) {
  u->ddict = from->ddict;
  u->dictionary_used = false;
}

void unpack_return_dictionary(Unpacker* u) {
  if (u) take_dictionary_back(u);
}

// One entry: a compressed member unpacked into nothing, or the dictionary
// loaded and used from here on.
static int check_entry(Unpacker* u, Archive* a, const ArchiveInfo* info, const Entry* e) {
  if (e->dictionary) {
    int rc = load_dictionary(u, a, dictionary_place(info));
    if (rc == ARCHIVE_OK) use_dictionary(u);
    return rc;
  }
  return unpack_entry(u, a, e, discard, u);
}

// The walk over the entries, each compressed member checked.
static int check_entries(Unpacker* u, Archive* a, const ArchiveInfo* info) {
  EntryReader reader;
  entry_reader_begin(&reader, a, info->archive_offset);
  Entry e;
  int rc;
  while ((rc = entry_read(&reader, &e)) == ARCHIVE_OK) {
    // A copy takes data that are checked as the member it copies.
    if (e.kind != REC_FILE || e.copy || (!e.compressed && !e.dictionary)) continue;
    rc = check_entry(u, a, info, &e);
    if (rc == ARCHIVE_OK) continue;
    // Named by the member, at its record.
    ArchiveFault* fault = &a->fault;
    const bool unread = rc == ARCHIVE_UNREADABLE && fault->error != ENOMEM;
    std::string text =
        std::string("member \"") + e.name + "\": " + (unread ? "cannot read: " : "") + fault->text;
    int error = fault->error;
    archive_fault(fault, rc, e.record_at, "%s", text.c_str());
    fault->error = error;
    return archive_stop(a, rc);
  }
  if (rc == ARCHIVE_END) return ARCHIVE_OK;
  return archive_stop(a, rc == ARCHIVE_ENTRY_FAILED ? ARCHIVE_UNREADABLE : rc);
}

int check_compressed_members(Archive* a, const ArchiveInfo* info) {
  Unpacker* u = unpacker_create();
  if (!u) {
    archive_read_fault_as(&a->fault, 0, ENOMEM, "cannot unpack: ");
    return archive_stop(a, ARCHIVE_UNREADABLE);
  }
  int rc = check_entries(u, a, info);
  unpacker_free(u);
  return rc;
}
