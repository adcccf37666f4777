#include "tools/mkinstaller/compress.h"

#include <cerrno>
#include <vector>

#include <zstd.h>
// The fast trainer with fixed parameters is in the library's advanced
// interface.
#define ZDICT_STATIC_LINKING_ONLY
#include <zdict.h>

#include "archive/format.h"
#include "archive/unpack.h"
#include "platform/file.h"
#include "platform/process.h"

// The source is read in steps of this size, with a look at the interrupt
// flag between them; the workers cut their own jobs from what they are
// given, so the step has no part in the output.
constexpr size_t READ_STEP = 1u << 20;

struct Compressor {
  ZSTD_CCtx* cctx;
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
};

int compress_level_max() { return ZSTD_maxCLevel(); }

static bool set(ZSTD_CCtx* cctx, ZSTD_cParameter parameter, int value) {
  return !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, parameter, value));
}

Compressor* compressor_create(int level, unsigned workers) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (!cctx) {
    errno = ENOMEM;
    return nullptr;
  }
  // The window the installer allows for (UNPACK_WINDOW_LOG), the checksum
  // it checks, the length in the frame header as well as in the marker.
  if (!set(cctx, ZSTD_c_compressionLevel, level) ||
      !set(cctx, ZSTD_c_windowLog, UNPACK_WINDOW_LOG) || !set(cctx, ZSTD_c_checksumFlag, 1) ||
      !set(cctx, ZSTD_c_contentSizeFlag, 1) ||
      !set(cctx, ZSTD_c_nbWorkers, (int)(workers < 1 ? 1 : workers))) {
    ZSTD_freeCCtx(cctx);
    errno = EINVAL;
    return nullptr;
  }
  Compressor* c = new Compressor{cctx, std::vector<uint8_t>(READ_STEP),
                                 std::vector<uint8_t>(ZSTD_CStreamOutSize())};
  return c;
}

void compressor_free(Compressor* c) {
  if (!c) return;
  ZSTD_freeCCtx(c->cctx);
  delete c;
}

// Worth it only when the installer comes out smaller by an eighth of the
// member at least, the marker record counted.
static uint64_t saving_needed(uint64_t size) { return size / 8 + RECORD_HEADER_SIZE; }

bool compress_candidate(uint64_t size) { return saving_needed(size) <= size; }

int compress_member(Compressor* c, int in, uint64_t size, std::string* frame) {
  frame->clear();
  if (!compress_candidate(size)) return COMPRESS_STORE;
  const uint64_t limit = size - saving_needed(size);
  ZSTD_CCtx_reset(c->cctx, ZSTD_reset_session_only);
  if (ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(c->cctx, size))) return COMPRESS_FAILED;
  uint64_t left = size;
  for (;;) {
    if (interrupt_signal()) return COMPRESS_INTERRUPTED;
    size_t want = left < READ_STEP ? (size_t)left : READ_STEP;
    long long n = want ? file_read(in, c->input.data(), want) : 0;
    if (n < 0) return -1;
    if ((size_t)n != want) {
      errno = 0;
      return -1;
    }
    left -= want;
    ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer input = {c->input.data(), want, 0};
    for (;;) {
      ZSTD_outBuffer output = {c->output.data(), c->output.size(), 0};
      size_t pending = ZSTD_compressStream2(c->cctx, &output, &input, mode);
      if (ZSTD_isError(pending)) return COMPRESS_FAILED;
      frame->append((const char*)c->output.data(), output.pos);
      if (frame->size() > limit) return COMPRESS_STORE;
      if (mode == ZSTD_e_end ? pending == 0 : input.pos == input.size) break;
    }
    if (left == 0) return COMPRESS_FRAME;
  }
}

bool train_dictionary(const std::string& samples, const std::vector<size_t>& sizes, int level,
                      uint64_t length, std::string* dictionary) {
  if (length > DICTIONARY_LENGTH_MAX) length = DICTIONARY_LENGTH_MAX;
  // Fixed parameters, no search: the trainers that optimise them are not
  // reproducible across thread counts.
  ZDICT_fastCover_params_t p = {};
  p.k = 1998;
  p.d = 8;
  p.f = 20;
  p.steps = 0;
  p.nbThreads = 1;
  p.splitPoint = 1.0;
  p.accel = 1;
  p.zParams.compressionLevel = level;
  dictionary->assign(length, '\0');
  size_t n = ZDICT_trainFromBuffer_fastCover(dictionary->data(), dictionary->size(), samples.data(),
                                             sizes.data(), (unsigned)sizes.size(), p);
  if (ZDICT_isError(n)) {
    dictionary->clear();
    return false;
  }
  dictionary->resize(n);
  return true;
}

int compressor_use_dictionary(Compressor* c, const std::string& dictionary) {
  // Copied by the library, and kept for every frame after.
  if (ZSTD_isError(ZSTD_CCtx_loadDictionary(c->cctx, dictionary.data(), dictionary.size())))
    return COMPRESS_FAILED;
  return 0;
}

int compress_bytes(Compressor* c, const std::string& data, std::string* frame) {
  frame->clear();
  if (!compress_candidate(data.size())) return COMPRESS_STORE;
  // A frame of its own, with data.size() in its header.
  frame->assign(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress2(c->cctx, frame->data(), frame->size(), data.data(), data.size());
  if (ZSTD_isError(n)) return COMPRESS_FAILED;
  frame->resize(n);
  if (n > data.size() - saving_needed(data.size())) return COMPRESS_STORE;
  return COMPRESS_FRAME;
}

int long_window_log(uint64_t content) {
  int log = STREAM_WINDOW_LOG_DEFAULT;
  while (log < STREAM_WINDOW_LOG_MAX && ((uint64_t)1 << log) < content) log++;
  return log;
}

struct Stream {
  ZSTD_CCtx* cctx;
  int window_log;
  uint64_t group_max;  // what a group holds at most
  uint64_t group_at;   // 0: the next piece begins a group
  uint64_t content;    // what has gone into the group
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
};

Stream* stream_create(int level, int window_log) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (!cctx) {
    errno = ENOMEM;
    return nullptr;
  }
  // No checksum and no content size: the pieces carry their hashes and
  // lengths in their markers, and the frame has no end that a reader waits
  // for. A long window is searched by long-distance matching too: the
  // match finders of the levels keep too few positions to find a member
  // repeated tens of MiB back, past other members.
  if (!set(cctx, ZSTD_c_compressionLevel, level) || !set(cctx, ZSTD_c_windowLog, window_log) ||
      !set(cctx, ZSTD_c_checksumFlag, 0) || !set(cctx, ZSTD_c_contentSizeFlag, 0) ||
      !set(cctx, ZSTD_c_nbWorkers, 0) ||
      (window_log >= LONG_WINDOW_LOG && !set(cctx, ZSTD_c_enableLongDistanceMatching, 1))) {
    ZSTD_freeCCtx(cctx);
    errno = EINVAL;
    return nullptr;
  }
  uint64_t group_max = (uint64_t)STREAM_GROUP_WINDOWS << window_log;
  if (group_max < STREAM_GROUP_CONTENT_MAX) group_max = STREAM_GROUP_CONTENT_MAX;
  return new Stream{cctx,
                    window_log,
                    group_max,
                    0,
                    0,
                    std::vector<uint8_t>(READ_STEP),
                    std::vector<uint8_t>(ZSTD_CStreamOutSize())};
}

void stream_free(Stream* s) {
  if (!s) return;
  ZSTD_freeCCtx(s->cctx);
  delete s;
}

void stream_end_group(Stream* s) {
  s->group_at = 0;
  s->content = 0;
}

uint64_t stream_group(const Stream* s) { return s->group_at; }
uint64_t stream_next_group(const Stream* s) { return s->content >= s->group_max ? 0 : s->group_at; }
int stream_window_log(const Stream* s) { return s->window_log; }

int stream_member(Stream* s, int in, uint64_t size, uint64_t group_at, std::string* piece,
                  uint64_t* hash) {
  piece->clear();
  if (s->group_at == 0) {
    // A new frame: nothing of the last group is referred to.
    ZSTD_CCtx_reset(s->cctx, ZSTD_reset_session_only);
    s->group_at = group_at;
  }
  PieceHash state;
  piece_hash_begin(&state);
  uint64_t left = size;
  do {
    if (interrupt_signal()) return COMPRESS_INTERRUPTED;
    size_t want = left < READ_STEP ? (size_t)left : READ_STEP;
    long long n = want ? file_read(in, s->input.data(), want) : 0;
    if (n < 0) return -1;
    if ((size_t)n != want) {
      errno = 0;
      return -1;
    }
    piece_hash_add(&state, s->input.data(), want);
    left -= want;
    // The member's last bytes end at a flush point: all of it can be
    // unpacked from its piece and those before it.
    ZSTD_EndDirective mode = left == 0 ? ZSTD_e_flush : ZSTD_e_continue;
    ZSTD_inBuffer input = {s->input.data(), want, 0};
    for (;;) {
      ZSTD_outBuffer output = {s->output.data(), s->output.size(), 0};
      size_t pending = ZSTD_compressStream2(s->cctx, &output, &input, mode);
      if (ZSTD_isError(pending)) return COMPRESS_FAILED;
      piece->append((const char*)s->output.data(), output.pos);
      if (mode == ZSTD_e_flush ? pending == 0 : input.pos == input.size) break;
    }
  } while (left > 0);
  s->content += size;
  *hash = piece_hash_end(&state);
  return COMPRESS_FRAME;
}
