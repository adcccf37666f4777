// The decoder that runs ahead of the walk: a thread of its own walks the
// entries in file order and unpacks every compressed member (a frame of
// its own, a piece of a stream, a copy of a piece) into a bounded queue of
// decoded pieces, while the walk writes the members before them. The walk
// takes each member's pieces as it reaches the member, step by step, and
// meets whatever the decoder met in its data (a damaged frame, a read that
// failed) only there, where it would have met it decoding them itself: the
// thread itself changes nothing and reports nothing.
//
// What the walk does not take is passed over: a frame it does not write is
// given up once the walk has gone past it, a piece is unpacked all the
// same, for the pieces after it in its stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/archive.h"
#include "archive/unpack.h"

struct Ahead;

// The most pieces decoded ahead of the walk (what the queue holds in
// memory), and the most slots, members' ends included.
constexpr size_t AHEAD_PIECES = 32;
constexpr size_t AHEAD_SLOTS = 128;
// The most bytes of copied pieces the decoder keeps from where it unpacks
// them for the copies behind them, instead of unpacking their groups once
// more: those nearest the end of the file first, so that what is left to
// unpack again is the shortest run from a group's start.
constexpr uint64_t AHEAD_KEPT_MAX = 4u << 20;

struct AheadStart {
  const Archive* walk;            // the walk's handle, validated: its file, start and length
  const Unpacker* dictionary_of;  // the decoder that holds the package's dictionary
  bool copies;                    // the package has copies (their sources are looked for)
  size_t step;                    // the walk's step through a member's data
};
// The thread started on its own handle of the same file. nullptr when no
// thread can be started or memory is short: the walk then unpacks each
// member itself, as it always could. dictionary_of must outlive it.
Ahead* ahead_start(const AheadStart& start);
// The thread stopped wherever it is, and everything freed; before the
// file is closed.
void ahead_stop(Ahead* h);

// The member (or copy) whose first record stands at member_at, taken by
// the walk: true when the decoder serves it, and its pieces are the next
// ones ahead_next hands out. What the decoder holds of earlier members is
// passed over. False for a member it does not serve (a copy of a frame) or
// no longer can, and for one taken already: the walk unpacks that one
// itself.
bool ahead_take(Ahead* h, uint64_t member_at);

// What ahead_next hands out.
constexpr int AHEAD_STEP = 0;   // nothing more up to the step's end
constexpr int AHEAD_PIECE = 1;  // the next decoded bytes
constexpr int AHEAD_END = 2;    // the member's end, and what it came to
struct AheadOut {
  const uint8_t* data;  // AHEAD_PIECE: valid until the next call
  size_t count;
  // AHEAD_END: ARCHIVE_OK, ARCHIVE_DAMAGED (the reason in text), or
  // ARCHIVE_UNREADABLE (errno in error; 0 when the file ended first).
  int rc;
  int error;
  const char* text;
};
// The taken member's next piece among those the decoder unpacked while it
// fed the data up to until bytes (the end of the walk's step), as the walk
// itself would have; AHEAD_STEP once none is left there. A read that
// failed ends the member within the step that read it, the member's end
// within its last step.
int ahead_next(Ahead* h, uint64_t until, AheadOut* out);
