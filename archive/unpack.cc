#include "archive/unpack.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The dictionary is taken by reference, and in zstd's format only: the
// library's advanced interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "archive/entry.h"
#include "platform/file.h"

// The entries are read through a window of this size, many to a read.
constexpr size_t CHECK_WINDOW = 64u << 10;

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

const char* marker_fault(const RecordHeader* h) {
  if (get_u16(h->bytes + RESERVED_OFFSET) != 0)
    return "compressed-member marker: reserved field is not zero";
  if (marker_unpacked_length(h) > UNPACKED_LENGTH_MAX)
    return "compressed-member marker: unpacked length of 4 GiB or more";
  for (size_t i = MARKER_PADDING_OFFSET; i < RECORD_HEADER_SIZE; i++)
    if (h->bytes[i] != 0) return "compressed-member marker: the bytes after the length are not zero";
  return nullptr;
}

const char* dictionary_marker_fault(const RecordHeader* h) {
  if (get_u16(h->bytes + RESERVED_OFFSET) != 0) return "dictionary marker: reserved field is not zero";
  for (size_t i = NAME_OFFSET; i < RECORD_HEADER_SIZE; i++)
    if (h->bytes[i] != 0) return "dictionary marker: the bytes after its kind are not zero";
  return nullptr;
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
  uint8_t* piece;       // UNPACK_PIECE_SIZE bytes, filled before it is handed out
  size_t piece_used;
  uint64_t announced;   // the marker's length
  uint64_t handed_out;  // bytes given to the sink so far
  uint8_t head[FRAME_HEAD_SIZE];
  size_t head_seen;
  bool frame_done;      // the decoder has read the frame's last byte and checksum
  bool failed;
  char fault[120];
  uint8_t* dictionary;  // the dictionary's bytes, which ddict refers to
  ZSTD_DDict* ddict;
  bool dictionary_used;  // frames that name a dictionary are unpacked with it
};

Unpacker* unpacker_create() {
  Unpacker* u = static_cast<Unpacker*>(calloc(1, sizeof(Unpacker)));
  if (!u) return nullptr;
  u->dctx = ZSTD_createDCtx();
  u->piece = static_cast<uint8_t*>(malloc(UNPACK_PIECE_SIZE));
  // A frame that asks for a larger window is refused, not given the memory.
  if (!u->dctx || !u->piece ||
      ZSTD_isError(ZSTD_DCtx_setParameter(u->dctx, ZSTD_d_windowLogMax, UNPACK_WINDOW_LOG))) {
    unpacker_free(u);
    return nullptr;
  }
  return u;
}

void unpacker_free(Unpacker* u) {
  if (!u) return;
  drop_dictionary(u);
  ZSTD_freeDCtx(u->dctx);
  free(u->piece);
  free(u);
}

void unpack_begin(Unpacker* u, uint64_t unpacked_length) {
  // Whatever the last member left in the decoder (an interrupt, a damaged
  // frame) goes; the window limit stays.
  ZSTD_DCtx_reset(u->dctx, ZSTD_reset_session_only);
  ZSTD_DCtx_refDDict(u->dctx, u->dictionary_used ? u->ddict : nullptr);
  u->piece_used = 0;
  u->announced = unpacked_length;
  u->handed_out = 0;
  u->head_seen = 0;
  u->frame_done = false;
  u->failed = false;
  u->fault[0] = 0;
}

const char* unpack_fault(const Unpacker* u) { return u->fault; }

void unpack_stop(Unpacker* u) {
  snprintf(u->fault, sizeof u->fault, "unpacking stopped");
  u->failed = true;
}

static int fail(Unpacker* u, const char* text) {
  snprintf(u->fault, sizeof u->fault, "%s", text);
  u->failed = true;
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
    case ZSTD_error_frameParameter_windowTooLarge:
      return fail(u, "compressed data need a window larger than 1 MiB");
    case ZSTD_error_dictionary_corrupted:
      // A frame that names no dictionary is unpacked without one; tables
      // it takes from a dictionary are then missing.
      if (u->head_seen == FRAME_HEAD_SIZE && !(u->head[4] & DICTIONARY_ID_FLAGS))
        return fail(u, "compressed data were made with a dictionary but do not name it (the "
                       "frame carries no dictionary ID)");
      return fail(u, "compressed data damaged: Dictionary is corrupted");
    case ZSTD_error_dictionary_wrong:
      return fail(u, u->dictionary_used
                         ? "compressed data need another dictionary than the package's"
                         : "compressed data need a dictionary that the package does not give "
                           "in front of them");
    default: {
      char text[sizeof u->fault];
      snprintf(text, sizeof text, "compressed data damaged: %s", ZSTD_getErrorName(code));
      return fail(u, text);
    }
  }
}

// Only the frames this format writes: the decoder itself would also take
// skippable frames and the library's older formats.
static int check_head(Unpacker* u) {
  if (get_u32(u->head) != FRAME_MAGIC) return fail(u, "compressed data are no zstd frame");
  if (!(u->head[4] & CHECKSUM_FLAG)) return fail(u, "compressed data carry no checksum");
  // A frame that names no dictionary is unpacked without one: the
  // dictionary would set the decoder's first state otherwise.
  if (u->dictionary_used && !(u->head[4] & DICTIONARY_ID_FLAGS))
    ZSTD_DCtx_refDDict(u->dctx, nullptr);
  return 0;
}

static void hand_out(Unpacker* u, UnpackSink sink, void* context) {
  if (u->piece_used == 0) return;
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
  while (!u->frame_done) {
    ZSTD_inBuffer in = {nullptr, 0, 0};
    uint64_t before = u->handed_out + u->piece_used;
    if (decode_step(u, &in, sink, context) < 0 || u->failed) return -1;
    if (!u->frame_done && u->handed_out + u->piece_used == before)
      return fail(u, "compressed data end inside their frame");
  }
  hand_out(u, sink, context);
  if (u->failed) return -1;
  if (u->handed_out != u->announced) return fail_length(u);
  return 0;
}

int unpack_member(Unpacker* u, int handle, uint64_t offset, uint32_t size,
                  uint64_t unpacked_length, UnpackSink sink, void* context, ArchiveFault* fault) {
  unpack_begin(u, unpacked_length);
  uint8_t buffer[64 << 10];
  uint32_t left = size;
  while (left > 0) {
    size_t want = left < sizeof buffer ? left : sizeof buffer;
    uint64_t at = offset + (size - left);
    long long n = file_read_at(handle, buffer, want, at);
    if (n < 0 || (size_t)n != want) return archive_read_fault(fault, at, n < 0 ? errno : 0);
    if (unpack_feed(u, buffer, want, sink, context) != ARCHIVE_OK)
      return archive_fault(fault, ARCHIVE_DAMAGED, offset, "%s", u->fault);
    left -= (uint32_t)want;
  }
  if (unpack_end(u, sink, context) != ARCHIVE_OK)
    return archive_fault(fault, ARCHIVE_DAMAGED, offset, "%s", u->fault);
  return ARCHIVE_OK;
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

int load_dictionary(Unpacker* u, int handle, DictionaryPlace place, ArchiveFault* fault) {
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
    rc = unpack_member(u, handle, data_at, place.size, length, append_dictionary, &o, fault);
    if (rc == ARCHIVE_DAMAGED) {
      // The reason of a frame fits with room to spare.
      char text[sizeof u->fault + 16];
      snprintf(text, sizeof text, "dictionary: %s", u->fault);
      fail(u, text);
    }
  } else {
    long long n = file_read_at(handle, bytes, length, data_at);
    if (n < 0 || (size_t)n != length) rc = archive_read_fault(fault, data_at, n < 0 ? errno : 0);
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

static void discard(void*, const uint8_t*, size_t) {}

// One entry: a compressed member unpacked into nothing, or the dictionary
// loaded and used from here on.
static int check_entry(Unpacker* u, int handle, const ArchiveInfo* info, const Entry* e,
                       ArchiveFault* fault) {
  if (e->dictionary) {
    int rc = load_dictionary(u, handle, dictionary_place(info), fault);
    if (rc == ARCHIVE_OK) use_dictionary(u);
    return rc;
  }
  return unpack_member(u, handle, e->data_at, e->data_size, e->length, discard, nullptr, fault);
}

int check_compressed_members(int handle, const ArchiveInfo* info, ArchiveFault* fault) {
  Unpacker* u = unpacker_create();
  uint8_t* buffer = static_cast<uint8_t*>(malloc(CHECK_WINDOW));
  if (!u || !buffer) {
    unpacker_free(u);
    free(buffer);
    return archive_read_fault_as(fault, 0, ENOMEM, "cannot unpack: ");
  }
  ReadAhead window;
  read_ahead_begin(&window, handle, buffer, CHECK_WINDOW);
  EntryReader reader;
  entry_reader_begin(&reader, &window, info->archive_offset, info->file_length);
  int rc;
  Entry e;
  while ((rc = entry_read(&reader, &e, fault)) == ARCHIVE_OK || rc == ARCHIVE_ENTRY_FAILED) {
    if (rc == ARCHIVE_ENTRY_FAILED) break;
    // A copy takes data that are checked as the member it copies.
    if (e.kind != REC_FILE || e.copy || (!e.compressed && !e.dictionary)) continue;
    rc = check_entry(u, handle, info, &e, fault);
    if (rc == ARCHIVE_OK) continue;
    // Named by the member, at its record.
    std::string text = std::string("member \"") + e.name + "\": " +
                       (rc == ARCHIVE_UNREADABLE ? "cannot read: " : "") + fault->text;
    int error = fault->error;
    archive_fault(fault, rc, e.record_at, "%s", text.c_str());
    fault->error = error;
    break;
  }
  if (rc == ARCHIVE_END) rc = ARCHIVE_OK;
  if (rc == ARCHIVE_ENTRY_FAILED) rc = ARCHIVE_UNREADABLE;
  unpacker_free(u);
  free(buffer);
  return rc;
}
