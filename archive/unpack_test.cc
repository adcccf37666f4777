// Compressed members: the decoder on frames whole and damaged, the
// marker's rules in validation, and the check of every member.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "archive/digest.h"
#include "archive/entry.h"
#include "archive/format.h"
#include "archive/unpack.h"
#include "archive/validate.h"
#include "platform/file.h"
#include "platform/test_hooks.h"
#include "tests/support.h"

namespace {

// Keeps what the decoder hands out: the bytes joined for comparison, and the size of each call,
// since the joined bytes no longer show where one piece ended.
struct Sink {
  std::string data;
  std::vector<size_t> pieces;
};

void collect(void* context, const uint8_t* data, size_t count) {
  Sink* s = static_cast<Sink*>(context);
  s->data.append((const char*)data, count);
  s->pieces.push_back(count);
}

// Feeds frame in steps of step bytes; the result of unpack_end, or -1 at
// the first failed feed.
int unpack(Unpacker* u, const std::string& frame, uint64_t announced, size_t step, Sink* sink) {
  unpack_begin(u, announced);
  for (size_t at = 0; at < frame.size(); at += step)
    if (unpack_feed(u, (const uint8_t*)frame.data() + at, std::min(step, frame.size() - at),
                    collect, sink) < 0)
      return -1;
  return unpack_end(u, collect, sink);
}

struct UnpackTest : ::testing::Test {
  Unpacker* u = unpacker_create();
  ~UnpackTest() override { unpacker_free(u); }
};

TEST_F(UnpackTest, FramesUnpackWholeWhateverPiecesTheyArriveIn) {
  ASSERT_NE(u, nullptr);
  // The lengths sit around the piece size: nothing at all, exactly 24 pieces (3 MiB / 128 KiB),
  // two pieces and 37856 bytes over (300000 - 2 * 131072), and a single byte.
  const std::string inputs[] = {"", lines_of_text(3 << 20), pattern(300000, 7), "x"};
  for (const std::string& data : inputs) {
    std::string frame = zstd_frame(data);
    for (size_t step : {size_t(1), size_t(12574), frame.size() + 1}) {
      SCOPED_TRACE(std::to_string(data.size()) + " bytes in steps of " + std::to_string(step));
      // Feeding single bytes is kept to frames of at most 100000 bytes, which bounds the number of
      // calls.
      if (step == 1 && frame.size() > 100000) continue;
      Sink sink;
      ASSERT_EQ(unpack(u, frame, data.size(), step, &sink), 0) << unpack_fault(u);
      EXPECT_TRUE(sink.data == data);
      EXPECT_STREQ(unpack_fault(u), "");
      // Whole pieces but the last, so the first one shows how the member
      // begins (a program or a script is known by its first bytes).
      for (size_t i = 0; i + 1 < sink.pieces.size(); i++)
        ASSERT_EQ(sink.pieces[i], UNPACK_PIECE_SIZE) << i;
      // An empty member may leave the sink uncalled. Where it was called, the last call must carry
      // bytes, so a length that is a multiple of the piece size must not end with an empty piece.
      if (!sink.pieces.empty()) {
        EXPECT_GT(sink.pieces.back(), 0u);
      }
    }
  }
}

// Changes one bit of a copy, so the byte surely differs and the length stays. The offset must lie
// inside the string.
std::string flipped(std::string s, size_t at) {
  s[at] = (char)(s[at] ^ 0x20);
  return s;
}

// A frame with a chosen window and with or without its checksum. The buffer starts at
// ZSTD_compressBound, which is room enough for any result, and is then cut to the length written.
std::string frame_with(const std::string& data, int window_log, int checksum) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum);
  std::string frame(ZSTD_compressBound(data.size()), '\0');
  frame.resize(ZSTD_compress2(c, frame.data(), frame.size(), data.data(), data.size()));
  ZSTD_freeCCtx(c);
  return frame;
}

TEST_F(UnpackTest, DamagedDataFailWithTheirReasonAndNothingPastTheAnnouncedLength) {
  ASSERT_NE(u, nullptr);
  const std::string data = lines_of_text(400000);
  const std::string good = zstd_frame(data);
  const uint64_t n = data.size();
  // The length 8 is given because the literal holds zero bytes, at the first of which a plain C
  // string would end.
  const std::string skippable = std::string("\x50\x2a\x4d\x18\x04\x00\x00\x00", 8) + "abcd";
  // reason is only the start of the expected fault, as some faults go on with further detail.
  // announced is what unpack_begin is told, whatever the frame really holds.
  struct Case {
    const char* what;
    std::string frame;
    uint64_t announced;
    const char* reason;
  };
  // Each case breaks one rule and keeps the others: the frame without a checksum has an allowed
  // window (log 20, 1 MiB), and "hello, world" is announced with its true 12 bytes. The window
  // case asks for log 23, but zstd cuts the window to the 2 MiB of input, still above the limit.
  const Case cases[] = {
      {"a byte of the data", flipped(good, good.size() / 2), n, "compressed data damaged: "},
      {"a byte of the checksum", flipped(good, good.size() - 1), n,
       "compressed data damaged: their checksum does not match"},
      {"one byte more than announced", good, n - 1,
       "compressed data unpack to more than the 399999 bytes announced"},
      {"one byte less than announced", good, n + 1,
       "compressed data unpack to 400000 bytes, not the 400001 announced"},
      {"cut short", good.substr(0, good.size() - 10), n, "compressed data end inside their frame"},
      {"a byte after the frame", good + "x", n, "compressed data go on after their frame"},
      {"two frames", good + zstd_frame(""), n, "compressed data go on after their frame"},
      {"no checksum", frame_with(data, 20, 0), n, "compressed data carry no checksum"},
      {"a window of 2 MiB", frame_with(lines_of_text(2 << 20), 23, 1), 2 << 20,
       "compressed data need a window larger than 1 MiB"},
      {"no frame at all", "hello, world", 12, "compressed data are no zstd frame"},
      {"no data at all", "", 0, "compressed data are no zstd frame"},
      {"four bytes", good.substr(0, 4), n, "compressed data are no zstd frame"},
      {"a skippable frame", skippable, 0, "compressed data are no zstd frame"},
      // The magic number of the library's format 0.7, which it would unpack.
      {"an older format's frame", "\x27\xb5\x2f\xfd" + good.substr(4), n,
       "compressed data are no zstd frame"},
  };
  for (const Case& c : cases) {
    // Steps of one byte too for the short ones: the head arrives in pieces.
    for (size_t step : {size_t(1), size_t(12574), c.frame.size() + 1}) {
      if (step == 1 && c.frame.size() > 100) continue;
      SCOPED_TRACE(std::string(c.what) + " in steps of " + std::to_string(step));
      Sink sink;
      // The helper gives -1 for a failed feed and a failed end alike, so the test does not fix
      // when the damage is noticed.
      EXPECT_EQ(unpack(u, c.frame, c.announced, step, &sink), -1);
      // rfind from position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(std::string(unpack_fault(u)).rfind(c.reason, 0), 0u) << unpack_fault(u);
      EXPECT_LE(sink.data.size(), c.announced);
      // If a feed failed, this is the first call of unpack_end for the member; otherwise it is the
      // second. Both must fail.
      EXPECT_EQ(unpack_end(u, collect, &sink), -1) << "a failed member stays failed";
    }
  }
  // The same decoder takes the next member afresh.
  Sink sink;
  EXPECT_EQ(unpack(u, good, n, 12574, &sink), 0) << unpack_fault(u);
  EXPECT_TRUE(sink.data == data);
}

// poke is the offset of a byte to set to 1. Offset 0 means none, so the first byte of the kind
// cannot be changed this way.
std::string marker_with(uint64_t length, size_t poke = 0) {
  RecordHeader h;
  marker_encode(&h, length);
  if (poke) h.bytes[poke] = 1;
  return std::string((const char*)h.bytes, RECORD_HEADER_SIZE);
}

TEST(Marker, StandsRightInFrontOfAMemberWithALengthBelow4GiB) {
  Scratch s;
  // The records begin where the stub image ends, so fault offsets, which count from the file's
  // start, are this plus a place in the records.
  const uint64_t image = read_file(stub_path()).size();
  const std::string frame = zstd_frame("hello");
  RecordHeader member, dir, digest;
  record_encode(&member, REC_FILE, "A.TXT", 0, 0x21, (uint32_t)frame.size());
  record_encode(&dir, REC_DIR, ".");
  uint8_t zeros[DIGEST_SIZE] = {};
  digest_record_encode(&digest, zeros);
  auto bytes = [](const RecordHeader& h) { return std::string((const char*)h.bytes, 26); };
  const std::string file = bytes(member) + frame;
  struct Case {
    const char* what;
    std::string records;
    uint64_t fault_at;  // from the image's end; accepted: the unpacked length
    const char* fault;  // nullptr: accepted
  };
  // A misplaced marker is reported at the marker itself, not at the record after it: at the end,
  // that is past the directory's 26 bytes and the whole member. Validation does not unpack, so the
  // frame of "hello" passes even with UINT32_MAX announced.
  const Case cases[] = {
      {"in front of a member", bytes(dir) + marker_with(5) + file, 5, nullptr},
      {"the largest length", marker_with(UINT32_MAX) + file, UINT32_MAX, nullptr},
      {"at the end", bytes(dir) + file + marker_with(5), 26 + file.size(),
       "compressed-member marker not followed by a member record"},
      {"in front of a directory", marker_with(5) + bytes(dir) + file, 0,
       "compressed-member marker not followed by a member record"},
      {"in front of another marker", marker_with(5) + marker_with(5) + file, 0,
       "compressed-member marker not followed by a member record"},
      {"in front of the digest", file + marker_with(5) + bytes(digest), file.size(),
       "compressed-member marker not followed by a member record"},
      {"a length of 4 GiB", bytes(dir) + marker_with(1ull << 32) + file, 26,
       "compressed-member marker: unpacked length of 4 GiB or more"},
      {"a byte of padding", marker_with(5, RECORD_HEADER_SIZE - 1) + file, 0,
       "compressed-member marker: the bytes after the length are not zero"},
      {"the reserved field", marker_with(5, RESERVED_OFFSET) + file, 0,
       "compressed-member marker: reserved field is not zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Records r;
    r.bytes = c.records;
    write_installer(s.path("setup"), r);
    int fd = file_open_read(s.path("setup").c_str());
    ArchiveInfo info;
    ArchiveFault fault;
    int rc = validate_archive(fd, &info, &fault);
    file_close(fd);
    if (!c.fault) {
      EXPECT_EQ(rc, 0) << fault.text;
      EXPECT_EQ(info.members, 1u);
      EXPECT_EQ(info.compressed, 1u);
      // member_bytes counts the data as stored, while unpacked_bytes comes from the marker's
      // length.
      EXPECT_EQ(info.member_bytes, frame.size());
      EXPECT_EQ(info.unpacked_bytes, c.fault_at);
      continue;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(fault.text, c.fault);
    EXPECT_EQ(fault.offset, image + c.fault_at);
  }
}

TEST(Marker, EveryCompressedMemberIsUnpackedAndTheFirstDamagedOneNamed) {
  Scratch s;
  const uint64_t image = read_file(stub_path()).size();
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "STORED.DAT", 0, 0x21, "stored as it is");
  put_compressed(&r, "GOOD.DAT", 0, 0x21, lines_of_text(200000));
  const uint64_t bad_at = image + r.bytes.size() + RECORD_HEADER_SIZE;
  put_compressed(&r, "BAD.DAT", 0, 0x21, lines_of_text(100000));
  put_compressed(&r, "WORSE.DAT", 0, 0x21, lines_of_text(100000));
  write_installer(s.path("good"), r);
  // The last byte of each damaged frame is its checksum's.
  const size_t trailer = TRAILER_SIZE;
  std::string bad = read_file(s.path("good"));
  Records tail;
  put_compressed(&tail, "WORSE.DAT", 0, 0x21, lines_of_text(100000));
  size_t worse_end = bad.size() - trailer, bad_end = worse_end - tail.bytes.size();
  bad = flipped(flipped(bad, bad_end - 1), worse_end - 1);
  write_file(s.path("bad"), bad);

  for (const char* name : {"good", "bad"}) {
    SCOPED_TRACE(name);
    int fd = file_open_read(s.path(name).c_str());
    ArchiveInfo info;
    Archive a;
    archive_open(&a, fd);
    ASSERT_EQ(validate_archive(&a, &info), 0) << a.fault.text;
    EXPECT_EQ(info.unpacked_bytes, 15u + 400000);
    int rc = check_compressed_members(&a, &info);
    const ArchiveFault fault = a.fault;
    EXPECT_EQ(file_position(fd), 0);
    archive_close(&a);
    file_close(fd);
    if (std::string(name) == "good") {
      EXPECT_EQ(rc, 0) << fault.text;
      continue;
    }
    EXPECT_EQ(rc, ARCHIVE_DAMAGED);
    EXPECT_STREQ(fault.text,
                 "member \"BAD.DAT\": compressed data damaged: their checksum does not match");
    EXPECT_EQ(fault.offset, bad_at);
  }
}

// Reads of the installer file, by the offset they start at: the hook
// counts them and lets every one through.
std::map<uint64_t, int> reads_at;
int count_read(int, uint64_t offset, size_t) {
  reads_at[offset]++;
  return 0;
}

// Copies of pieces of an earlier group between the pieces of the walk's
// group: each copy goes to the copier, so the walk's stream is unpacked
// once; a run of copies in their group's order unpacks that group once, a
// copy of the piece copied last is handed out again from memory, and only
// a copy of an earlier piece than the last one copied starts the group
// again.
TEST(Copies, CopiesOfPiecesUnpackTheirGroupOnceAndLeaveTheWalksStreamAlone) {
  std::vector<std::string> p, q;
  for (unsigned i = 0; i < 4; i++) p.push_back(lines_of_text(60000 + 1000 * i, 10 * i + 1));
  for (unsigned i = 0; i < 3; i++) q.push_back(lines_of_text(50000 + 1000 * i, 10 * i + 5));
  std::vector<std::string> p_pieces = stream_pieces(p), q_pieces = stream_pieces(q);
  Records r;
  put(&r, REC_DIR, ".");
  std::vector<uint64_t> p_at;
  for (size_t i = 0; i < p.size(); i++)
    p_at.push_back(
        put_piece(&r, ("P" + std::to_string(i)).c_str(), p[i], p_pieces[i], i ? p_at[0] : 0));
  // The walk's group, with the copies between its pieces, in this order.
  const uint64_t q_at = put_piece(&r, "Q0", q[0], q_pieces[0], 0);
  const size_t copied[] = {1, 1, 2, 0, 3};
  std::vector<std::string> expected = p;
  expected.push_back(q[0]);
  for (size_t i = 0; i < std::size(copied); i++) {
    put_copy(&r, p_at[copied[i]], ("C" + std::to_string(i)).c_str(), 0, 0);
    expected.push_back(p[copied[i]]);
    if (i == 1 || i == 3) {
      size_t n = i == 1 ? 1 : 2;
      put_piece(&r, ("Q" + std::to_string(n)).c_str(), q[n], q_pieces[n], q_at);
      expected.push_back(q[n]);
    }
  }
  Scratch s;
  write_installer(s.path("setup"), r);
  int fd = file_open_read(s.path("setup").c_str());
  Archive a;
  archive_open(&a, fd);
  ArchiveInfo info;
  ASSERT_EQ(validate_archive(&a, &info), 0) << a.fault.text;
  Unpacker* u = unpacker_create();
  std::vector<std::string> got;
  std::map<uint64_t, uint64_t> data_of;  // each piece's data, by its marker
  {
    reads_at.clear();
    ScopedTestHooks hooks({.read_fault = count_read});
    EntryReader reader;
    entry_reader_begin(&reader, &a, info.archive_offset);
    Entry e;
    while (entry_read(&reader, &e) == ARCHIVE_OK) {
      if (e.kind != REC_FILE) continue;
      Sink sink;
      int rc =
          e.copy ? unpack_copy(u, &a, &e, collect, &sink) : unpack_entry(u, &a, &e, collect, &sink);
      ASSERT_EQ(rc, ARCHIVE_OK) << e.name << ": " << a.fault.text;
      got.push_back(sink.data);
      if (!e.copy) data_of[e.member_at] = e.data_at;
    }
  }
  unpacker_free(u);
  archive_close(&a);
  file_close(fd);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_TRUE(got[i] == expected[i]) << i;
  // The walk's group is read by the walk alone. The earlier one: P0 by the
  // walk, the first copy and the copy of P0 (which comes after P2's); P1
  // and P2 by the walk, their first copy and the copy of P3, which goes on
  // from P0; P3 by the walk and its copy. The second copy of P1 reads
  // nothing.
  const int expected_reads[] = {3, 3, 3, 2};
  EXPECT_EQ(reads_at[data_of[q_at]], 1);
  for (size_t i = 0; i < p_at.size(); i++)
    EXPECT_EQ(reads_at[data_of[p_at[i]]], expected_reads[i]) << "P" << i;
}

// The walk's decoder, stopped by the sink at the first piece it is handed:
// an interrupt that comes while a copy is written.
struct Stopping {
  Unpacker* walk;
  size_t pieces = 0;
};
void stop_walk(void* context, const uint8_t*, size_t) {
  Stopping* s = static_cast<Stopping*>(context);
  if (s->pieces++ == 0) unpack_stop(s->walk);
}

// An interrupt in a copy, unpacked or handed out again from memory, stops
// the copy as an interrupted read (nothing more reaches the sink), and the
// next copy of the same piece is whole: nothing half-unpacked is kept.
TEST(Copies, AnInterruptStopsTheCopyAloneAndTheNextCopyIsWhole) {
  const std::string p0 = lines_of_text(100000, 3), p1 = lines_of_text(700000, 4);
  std::vector<std::string> pieces = stream_pieces({p0, p1});
  Records r;
  put(&r, REC_DIR, ".");
  const uint64_t group = put_piece(&r, "P0", p0, pieces[0], 0);
  const uint64_t p1_at = put_piece(&r, "P1", p1, pieces[1], group);
  for (int i = 0; i < 4; i++) put_copy(&r, p1_at, ("C" + std::to_string(i)).c_str(), 0, 0);
  Scratch s;
  write_installer(s.path("setup"), r);
  int fd = file_open_read(s.path("setup").c_str());
  Archive a;
  archive_open(&a, fd);
  ArchiveInfo info;
  ASSERT_EQ(validate_archive(&a, &info), 0) << a.fault.text;
  Unpacker* u = unpacker_create();
  EntryReader reader;
  entry_reader_begin(&reader, &a, info.archive_offset);
  Entry e;
  // Each copy: stopped (unpacked), whole, stopped (from memory), whole.
  int copy = 0;
  while (entry_read(&reader, &e) == ARCHIVE_OK) {
    if (e.kind != REC_FILE) continue;
    Sink sink;
    if (!e.copy) {
      ASSERT_EQ(unpack_entry(u, &a, &e, collect, &sink), ARCHIVE_OK) << a.fault.text;
      continue;
    }
    SCOPED_TRACE(copy);
    if (copy++ % 2 == 0) {
      Stopping stopping{u};
      EXPECT_EQ(unpack_copy(u, &a, &e, stop_walk, &stopping), ARCHIVE_UNREADABLE);
      EXPECT_EQ(a.fault.error, EINTR);
      EXPECT_EQ(stopping.pieces, 1u);
      unpack_begin(u, 0);  // the walk's next member, as the run would begin it
    } else {
      ASSERT_EQ(unpack_copy(u, &a, &e, collect, &sink), ARCHIVE_OK) << a.fault.text;
      EXPECT_TRUE(sink.data == p1);
    }
  }
  EXPECT_EQ(copy, 4);
  unpacker_free(u);
  archive_close(&a);
  file_close(fd);
}

}  // namespace
