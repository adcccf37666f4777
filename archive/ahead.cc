#include "archive/ahead.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "archive/entry.h"
#include "platform/threads.h"

namespace {

// One decoded piece of a member, or its end.
struct Slot {
  uint64_t member_at;
  uint64_t step_end;  // the end of the step whose data were fed when it came out
  uint8_t* data;      // UNPACK_PIECE_SIZE bytes
  size_t count;
  bool last;
  int rc;
  int error;
  char text[sizeof(ArchiveFault{}.text)];
};

// A copied piece: how long it is, how many copies are still to come, and
// its bytes once it is kept.
struct Source {
  uint64_t piece_at;
  uint64_t length;
  uint32_t copies;
  bool keep;
  uint8_t* bytes;  // whole and checked when kept is set
  bool kept;
};

}  // namespace

struct Ahead {
  Archive archive;  // the decoder's own handle: its window and its faults
  Unpacker* u;
  size_t step;
  bool copies;
  std::vector<Source> sources;  // in file order
  // The decoder's thread alone: the member it unpacks, and where.
  uint64_t member_at;
  uint64_t step_end;
  bool frame;       // a frame of its own, which may be given up
  bool cut;         // the member is given up: nothing more of it goes out
  Source* filling;  // the piece being kept, or nullptr
  uint64_t filled;
  // Shared, under the gate.
  Gate* gate;
  Thread* thread;
  // The queue: slots, most of them for a member's end alone, and the
  // buffers of the pieces, which the slots of pieces take in turn.
  Slot slots[AHEAD_SLOTS];
  size_t head, count;  // the filled slots, from head on
  size_t ends;         // how many of them end a member
  bool holding;        // the walk reads the head slot
  uint8_t* buffers[AHEAD_PIECES];
  uint8_t* spare[AHEAD_PIECES];
  size_t spares;
  // Which side sleeps on the gate. Each sleeps until the other has gone a
  // good way (a quarter of the queue, or a member's end): a wake for every
  // piece would cost a trip through the scheduler each, and on a busy
  // machine such a trip may take as long as writing several members.
  bool decoder_waits;
  bool walk_waits;
  bool done;        // the decoder has put out everything it will
  bool quit;        // the run wants the thread to end
  uint64_t wanted;  // the member the walk took last: frames in front of it are given up
  uint64_t taken;
};

// Whether the member being unpacked is to go no further: the run ends, or
// the walk is past a frame it did not take. With the gate held.
static bool given_up(const Ahead* h) { return h->quit || (h->frame && h->member_at < h->wanted); }

// A quarter of the queue: how far a sleeping side lets the other go.
constexpr size_t AHEAD_QUARTER = AHEAD_PIECES / 4;
constexpr size_t AHEAD_SLOTS_FREED = AHEAD_SLOTS / 4;

// What a walk that waits is woken for: a quarter of the pieces, or of the
// slots in members' ends (many small members), or the decoder's end.
static bool enough_for_walk(const Ahead* h) {
  return h->count >= AHEAD_QUARTER || h->ends >= AHEAD_SLOTS / 8 || h->done;
}

// With the gate held: the walk waits until the queue holds a quarter of
// its pieces, a member's end, or all there will be.
static void wait_for_pieces(Ahead* h) {
  if (h->count > 0) return;
  h->walk_waits = true;
  while (!enough_for_walk(h)) gate_wait(h->gate);
  h->walk_waits = false;
}

static bool room_for(const Ahead* h, bool data) {
  return h->count < AHEAD_SLOTS && (!data || h->spares > 0);
}

// Room enough for the decoder to be woken.
static bool room_again(const Ahead* h) {
  return h->spares >= AHEAD_QUARTER && h->count + AHEAD_SLOTS_FREED <= AHEAD_SLOTS;
}

// A slot filled at the queue's end, once there is room; false when the
// member is given up meanwhile. The bytes are copied outside the gate: the
// slot is the decoder's alone until it is counted.
static bool put_slot(Ahead* h, const uint8_t* data, size_t count, const Slot* end) {
  gate_lock(h->gate);
  if (!room_for(h, count > 0)) {
    h->decoder_waits = true;
    while (!given_up(h) && !(room_for(h, count > 0) && room_again(h))) gate_wait(h->gate);
    h->decoder_waits = false;
  }
  if (given_up(h)) {
    gate_unlock(h->gate);
    return false;
  }
  Slot* s = &h->slots[(h->head + h->count) % AHEAD_SLOTS];
  uint8_t* buffer = count > 0 ? h->spare[--h->spares] : nullptr;
  gate_unlock(h->gate);
  if (end) *s = *end;
  s->data = buffer;
  s->member_at = h->member_at;
  s->step_end = h->step_end;
  s->last = end != nullptr;
  s->count = count;
  if (count) memcpy(s->data, data, count);
  gate_lock(h->gate);
  h->count++;
  if (end) h->ends++;
  if (h->walk_waits && enough_for_walk(h)) gate_wake(h->gate);
  gate_unlock(h->gate);
  return true;
}

static void put_end(Ahead* h, int rc, int error, const char* text) {
  Slot end{};
  end.rc = rc;
  end.error = error;
  snprintf(end.text, sizeof end.text, "%s", text ? text : "");
  if (!h->cut && !put_slot(h, nullptr, 0, &end)) h->cut = true;
}

// The decoder's sink: each piece into the queue, and into the kept piece.
static void to_queue(void* context, const uint8_t* data, size_t count) {
  Ahead* h = static_cast<Ahead*>(context);
  if (h->filling) {
    // The unpacker hands out no more than the marker announced.
    memcpy(h->filling->bytes + h->filled, data, count);
    h->filled += count;
  }
  if (h->cut) return;
  if (!put_slot(h, data, count, nullptr)) {
    h->cut = true;
    // A frame that unpacks to gigabytes from one read stops at its next
    // piece once the run ends; a frame given up is unpacked into nothing.
    gate_lock(h->gate);
    bool quit = h->quit;
    gate_unlock(h->gate);
    if (quit) unpack_stop(h->u);
  }
}

static bool cut_now(Ahead* h) {
  gate_lock(h->gate);
  if (given_up(h)) h->cut = true;
  gate_unlock(h->gate);
  return h->cut;
}

static Source* source_at(Ahead* h, uint64_t piece_at) {
  auto it = std::lower_bound(h->sources.begin(), h->sources.end(), piece_at,
                             [](const Source& s, uint64_t at) { return s.piece_at < at; });
  return it != h->sources.end() && it->piece_at == piece_at ? &*it : nullptr;
}

// The copied pieces, found up front by a walk over the entries, and those
// that are kept: the last ones within AHEAD_KEPT_MAX.
static void find_sources(Ahead* h, Entry* e) {
  EntryReader reader;
  entry_reader_begin(&reader, &h->archive, h->archive.start);
  // A fault found here is met again, and judged, by the walk itself.
  reader.stops = false;
  int rc;
  while ((rc = entry_read(&reader, e)) == ARCHIVE_OK || rc == ARCHIVE_ENTRY_FAILED)
    if (rc == ARCHIVE_OK && e->kind == REC_FILE && e->copy && e->piece)
      h->sources.push_back(Source{e->copy_of, e->length, 1, false, nullptr, false});
  std::sort(h->sources.begin(), h->sources.end(),
            [](const Source& a, const Source& b) { return a.piece_at < b.piece_at; });
  std::vector<Source> merged;
  for (const Source& s : h->sources) {
    if (!merged.empty() && merged.back().piece_at == s.piece_at)
      merged.back().copies++;
    else
      merged.push_back(s);
  }
  h->sources.swap(merged);
  uint64_t budget = AHEAD_KEPT_MAX;
  for (size_t i = h->sources.size(); i-- > 0;) {
    Source& s = h->sources[i];
    if (s.length > budget) continue;
    s.keep = true;
    budget -= s.length;
  }
}

// The member's data fed to the decoder in the walk's steps, each step in
// reads of the window's size. ARCHIVE_OK, or ARCHIVE_UNREADABLE once a
// read failed (the member's end put out), or -1 when it is given up.
static int feed_steps(Ahead* h, const Entry* e) {
  const uint64_t size = e->data_size;
  for (uint64_t done = 0; done < size;) {
    const uint64_t step = std::min<uint64_t>(size - done, h->step);
    h->step_end = done + step;
    for (uint64_t x = 0; x < step;) {
      if (cut_now(h)) return -1;
      const size_t want = (size_t)std::min<uint64_t>(step - x, ARCHIVE_WINDOW_SIZE);
      const uint64_t at = e->data_at + done + x;
      const int error = decoder_read_point(at);
      if (error) archive_read_fault(&h->archive.fault, at, error);
      // Through the window, which the next entry's records then share.
      const uint8_t* bytes = error ? nullptr : archive_view(&h->archive, at, want);
      if (!bytes) {
        put_end(h, ARCHIVE_UNREADABLE, h->archive.fault.error, h->archive.fault.text);
        return ARCHIVE_UNREADABLE;
      }
      // Fed whatever came before, as the walk does: a member found damaged
      // is still read to its end, where a read may fail.
      unpack_feed(h->u, bytes, want, to_queue, h);
      x += want;
    }
    done += step;
  }
  return ARCHIVE_OK;
}

// Room for the piece at piece_at when it is one to keep.
static Source* start_keeping(Ahead* h, const Entry* e) {
  Source* s = e->piece ? source_at(h, e->member_at) : nullptr;
  if (!s || !s->keep || s->kept) return nullptr;
  s->bytes = static_cast<uint8_t*>(malloc(s->length ? s->length : 1));
  return s->bytes ? s : nullptr;
}

static void serve_member(Ahead* h, const Entry* e) {
  if (e->piece)
    unpack_begin_piece(h->u, e->length, e->stream, e->member_at);
  else
    unpack_begin(h->u, e->length);
  h->frame = !e->piece;
  h->filling = start_keeping(h, e);
  h->filled = 0;
  int rc = feed_steps(h, e);
  if (rc == ARCHIVE_OK) {
    rc = unpack_end(h->u, to_queue, h);
    put_end(h, rc == ARCHIVE_OK ? ARCHIVE_OK : ARCHIVE_DAMAGED, 0, unpack_fault(h->u));
  }
  if (Source* s = h->filling) {
    s->kept = rc == ARCHIVE_OK && h->filled == s->length;
    if (!s->kept) {
      free(s->bytes);
      s->bytes = nullptr;
    }
  }
  h->filling = nullptr;
}

// A copy of a piece: the piece kept, or its group unpacked by the copier.
static void serve_copy(Ahead* h, const Entry* e) {
  h->frame = false;
  h->step_end = 0;
  Source* s = source_at(h, e->copy_of);
  if (!s || !s->kept) {
    int rc = unpack_copy(h->u, &h->archive, e, to_queue, h);
    put_end(h, rc, h->archive.fault.error, h->archive.fault.text);
  } else {
    for (uint64_t done = 0; done < s->length && !h->cut;) {
      size_t count = (size_t)std::min<uint64_t>(s->length - done, UNPACK_PIECE_SIZE);
      to_queue(h, s->bytes + done, count);
      done += count;
    }
    put_end(h, ARCHIVE_OK, 0, "");
  }
  if (s && s->copies > 0 && --s->copies == 0) {
    free(s->bytes);
    s->bytes = nullptr;
    s->kept = false;
  }
}

// The walk over the entries, each compressed member unpacked into the
// queue in file order; copies of frames the walk unpacks itself.
static void serve_entries(Ahead* h, Entry* e) {
  EntryReader reader;
  entry_reader_begin(&reader, &h->archive, h->archive.start);
  int rc;
  while ((rc = entry_read(&reader, e)) == ARCHIVE_OK || rc == ARCHIVE_ENTRY_FAILED) {
    gate_lock(h->gate);
    const bool quit = h->quit;
    gate_unlock(h->gate);
    if (quit) return;
    if (rc != ARCHIVE_OK) continue;
    if (e->dictionary) use_dictionary(h->u);
    if (e->kind != REC_FILE || !e->compressed || (e->copy && !e->piece)) continue;
    h->member_at = e->member_at;
    h->cut = false;
    if (e->copy)
      serve_copy(h, e);
    else
      serve_member(h, e);
  }
}

static void ahead_main(void* context) {
  Ahead* h = static_cast<Ahead*>(context);
  Entry* e = static_cast<Entry*>(malloc(sizeof(Entry)));
  // Memory short on this thread ends what it serves: the walk unpacks the
  // rest itself.
  try {
    if (e && h->copies) find_sources(h, e);
    if (e) serve_entries(h, e);
  } catch (const std::bad_alloc&) {
  }
  free(e);
  gate_lock(h->gate);
  h->done = true;
  gate_wake(h->gate);
  gate_unlock(h->gate);
}

static void free_ahead(Ahead* h) {
  for (Source& s : h->sources) free(s.bytes);
  for (uint8_t* buffer : h->buffers) free(buffer);
  unpack_return_dictionary(h->u);
  unpacker_free(h->u);
  archive_close(&h->archive);
  gate_free(h->gate);
  delete h;
}

Ahead* ahead_start(const AheadStart& start) {
  Ahead* h = new (std::nothrow) Ahead();
  if (!h) return nullptr;
  bool ready = archive_open(&h->archive, start.walk->handle) == ARCHIVE_OK;
  h->archive.file_length = start.walk->file_length;
  h->archive.start = start.walk->start;
  h->u = unpacker_create();
  h->gate = gate_create();
  h->step = start.step ? start.step : ARCHIVE_WINDOW_SIZE;
  h->copies = start.copies;
  for (uint8_t*& buffer : h->buffers) {
    buffer = static_cast<uint8_t*>(malloc(UNPACK_PIECE_SIZE));
    ready = ready && buffer;
    h->spare[h->spares++] = buffer;
  }
  if (ready && h->u && h->gate) {
    unpack_borrow_dictionary(h->u, start.dictionary_of);
    h->thread = thread_start(ahead_main, h);
  }
  if (!h->thread) {
    free_ahead(h);
    return nullptr;
  }
  return h;
}

void ahead_stop(Ahead* h) {
  if (!h) return;
  gate_lock(h->gate);
  h->quit = true;
  gate_wake(h->gate);
  gate_unlock(h->gate);
  thread_join(h->thread);
  free_ahead(h);
}

// The slot the walk read handed back, with the gate held.
static void let_go(Ahead* h) {
  if (!h->holding) return;
  h->holding = false;
  Slot* s = &h->slots[h->head];
  if (s->last) h->ends--;
  if (s->data) h->spare[h->spares++] = s->data;
  s->data = nullptr;
  h->head = (h->head + 1) % AHEAD_SLOTS;
  h->count--;
  if (h->decoder_waits && room_again(h)) gate_wake(h->gate);
}

bool ahead_take(Ahead* h, uint64_t member_at) {
  gate_lock(h->gate);
  let_go(h);
  bool served = false;
  if (member_at > h->taken) {
    h->wanted = member_at;
    // The decoder is woken only when it waits for room in a frame that this
    // step gives up. Waking it for every member taken would bring it onto
    // the walk's processor for nothing, a trip through the scheduler for
    // each, and there it takes the processor from the walk: the two would
    // run by turns instead of side by side. While it waits, the member it
    // unpacks stands still, and the gate makes its fields safe to read.
    if (h->decoder_waits && given_up(h)) gate_wake(h->gate);
    for (;;) {
      wait_for_pieces(h);
      if (h->count == 0) break;
      const Slot& s = h->slots[h->head];
      if (s.member_at >= member_at) {
        served = s.member_at == member_at;
        break;
      }
      h->holding = true;
      let_go(h);
    }
    if (served) h->taken = member_at;
  }
  gate_unlock(h->gate);
  return served;
}

int ahead_next(Ahead* h, uint64_t until, AheadOut* out) {
  gate_lock(h->gate);
  let_go(h);
  wait_for_pieces(h);
  const Slot* s = h->count ? &h->slots[h->head] : nullptr;
  if (s && s->step_end > until) {
    gate_unlock(h->gate);
    return AHEAD_STEP;
  }
  if (s) h->holding = true;
  gate_unlock(h->gate);
  // The decoder ended without the member's end: it can read no further.
  if (!s || s->member_at != h->taken) {
    *out = AheadOut{nullptr, 0, ARCHIVE_UNREADABLE, EIO, ""};
    return AHEAD_END;
  }
  *out = AheadOut{s->data, s->count, s->rc, s->error, s->text};
  return s->last ? AHEAD_END : AHEAD_PIECE;
}
