// Packages whose compressed members are pieces of streams, as users meet
// them: built by the real mkinstaller with --compress, listed, verified,
// extracted and installed by real installers in scratch directories, whole
// and damaged.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "archive/format.h"
#include "archive/reader.h"
#include "archive/unpack.h"
#include "platform/file.h"
#include "tests/support.h"

namespace {

const std::vector<std::string> PACKER_ENV = {"TZ=UTC0", "SOURCE_DATE_EPOCH=759638100"};

RunResult mkinstaller(const std::vector<std::string>& args, const std::string& cwd) {
  return run_packer(MKINSTALLER, args, cwd, PACKER_ENV);
}

std::string build(const Scratch& s, const char* out, std::vector<std::string> options) {
  return build_in(MKINSTALLER, s, out, options, PACKER_ENV);
}

std::vector<FoundRecord> records_in(const std::string& bytes) {
  Scratch s;
  write_file(s.path("f"), bytes);
  return records_of(s.path("f"));
}

// A compressed member: its marker's offset and header, and its data.
struct Piece {
  uint64_t marker;
  RecordHeader header;
  uint64_t data;
  uint32_t size;
};

std::map<std::string, Piece> pieces_of(const std::string& bytes) {
  std::map<std::string, Piece> pieces;
  std::vector<FoundRecord> f = records_in(bytes);
  for (size_t i = 1; i < f.size(); i++)
    if (f[i - 1].kind() == REC_ZSTD)
      pieces[f[i].name()] = {f[i - 1].offset, f[i - 1].header, f[i].offset + RECORD_HEADER_SIZE,
                             record_size(&f[i].header)};
  return pieces;
}

// What each member of the package below holds: text members that repeat
// much of the ones before them.
const std::string A = lines_of_text(40000, 1);
const std::string B = A + lines_of_text(1000, 7);
const std::string C = B + "and C\n";
const std::string K1 = lines_of_text(30000, 2);
const std::string K2 = K1 + "K2\n";
const std::string K3 = K2 + "K3\n";
const std::string D = lines_of_text(43000, 3);
const std::string E = D + "and E\n";

// Three groups: A, B, C and B again, which the stream finds (a stored
// member among them); the keep section's K1 to K3; D and E, with a copy of
// K2, a piece of another group, between them.
void write_package(const Scratch& s) {
  const std::map<std::string, std::string> files = {
      {"A.TXT", A},   {"B.TXT", B},   {"C.TXT", C},
      {"K1.TXT", K1}, {"K2.TXT", K2}, {"K3.TXT", K3},
      {"D.TXT", D},   {"E.TXT", E},   {"NOISE.BIN", pattern(50000, 4)}};
  for (const auto& [name, data] : files) write_file(s.path(name), data);
  write_file(s.path("manifest"),
             "dir .\n"
             "file A.TXT\n"
             "file B.TXT\n"
             "file NOISE.BIN\n"
             "file C.TXT\n"
             "file B.TXT B2.TXT\n"
             "keep\n"
             "dir KEPT\n"
             "file K1.TXT\n"
             "file K2.TXT\n"
             "file K3.TXT\n"
             "endkeep\n"
             "dir .\n"
             "file D.TXT\n"
             "file K2.TXT AGAIN.TXT\n"
             "file E.TXT\n"
             "exec touch RAN\n");
}

// What a new installation leaves, by path.
std::map<std::string, std::string> expected_tree() {
  return {{"A.TXT", A},
          {"B.TXT", B},
          {"C.TXT", C},
          {"B2.TXT", B},
          {"KEPT/K1.TXT", K1},
          {"KEPT/K2.TXT", K2},
          {"KEPT/K3.TXT", K3},
          {"D.TXT", D},
          {"E.TXT", E},
          {"AGAIN.TXT", K2},
          {"NOISE.BIN", pattern(50000, 4)}};
}

void expect_files(const Scratch& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [name, data] : files) EXPECT_TRUE(read_file(dir.path(name)) == data) << name;
}

TEST(StreamPackage, InstallsExtractsAndUpdatesAsTheSourcesAndListsItsGroups) {
  Scratch s;
  write_package(s);
  const std::string packed = build(s, "setup", {"--compress"});
  EXPECT_TRUE(packed == build(s, "again", {"--compress"})) << "two builds differ";
  const std::string frames = build(s, "frames", {"--compress=19,frames"});

  // Three groups, each beginning where its first piece's marker stands.
  std::map<std::string, Piece> p = pieces_of(packed);
  ASSERT_EQ(p.size(), 9u);
  for (const auto& [name, piece] : p) ASSERT_TRUE(marker_is_piece(&piece.header)) << name;
  auto group = [&](const char* name) { return marker_piece(&p[name].header).group_at; };
  EXPECT_EQ(group("A.TXT"), p["A.TXT"].marker);
  EXPECT_EQ(group("C.TXT"), p["A.TXT"].marker);
  // A member that a piece of its own group holds already is put into the
  // stream again, where it costs a few bytes.
  EXPECT_EQ(group("B2.TXT"), p["A.TXT"].marker);
  EXPECT_LT(p["B2.TXT"].size, 100u);
  EXPECT_EQ(group("K1.TXT"), p["K1.TXT"].marker);
  EXPECT_EQ(group("K3.TXT"), p["K1.TXT"].marker);
  EXPECT_EQ(group("D.TXT"), p["D.TXT"].marker);
  EXPECT_EQ(group("E.TXT"), p["D.TXT"].marker);
  // The default window, 8 MiB: the largest that needs no memory check.
  EXPECT_EQ(marker_piece(&p["E.TXT"].header).window_log, LONG_WINDOW_LOG - 1);
  EXPECT_EQ(marker_piece(&p["B.TXT"].header).hash, piece_hash(B.data(), B.size()));
  // A piece refers to the members before it; a frame of its own cannot.
  std::map<std::string, Piece> f = pieces_of(frames);
  EXPECT_LT(p["B.TXT"].size * 10, f["B.TXT"].size);
  EXPECT_LT(p["K3.TXT"].size * 10, f["K3.TXT"].size);
  EXPECT_LT(packed.size(), frames.size());

  // A reader that knows no marker walks every record to the trailer, each
  // name ended inside its field.
  PlainWalk walk = plain_walk(s.path("setup"));
  for (size_t i = 0; i < walk.headers.size(); i++) {
    char name[NAME_BUFFER_SIZE];
    EXPECT_TRUE(record_name(&walk.headers[i], name)) << "record " << i + 1;
  }
  EXPECT_EQ(walk.stopped_at, (long long)(packed.size() - TRAILER_SIZE));
  EXPECT_EQ(walk.headers.size(), records_in(packed).size());

  RunResult v = mkinstaller({"verify", "setup"}, s.dir);
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.out.find("(9 compressed, 1 copy), 9 of them in 3 streams (window 8192 KiB at most)"),
            std::string::npos)
      << v.out;
  RunResult l = mkinstaller({"list", "setup"}, s.dir);
  EXPECT_EQ(l.status, 0) << l.err;
  const std::string begins = "begins a stream, window 8192 KiB";
  size_t count = 0;
  for (size_t at = l.out.find(begins); at != std::string::npos; at = l.out.find(begins, at + 1))
    count++;
  EXPECT_EQ(count, 3u) << l.out;
  EXPECT_NE(l.out.find("goes on with the stream at " + std::to_string(p["D.TXT"].marker)),
            std::string::npos)
      << l.out;

  {
    SCOPED_TRACE("a new installation");
    Scratch dir;
    RunResult r = install_bytes(dir, packed);
    EXPECT_EQ(r.status, 0) << r.err;
    expect_files(dir, expected_tree());
    EXPECT_TRUE(exists(dir.path("RAN")));
  }
  {
    SCOPED_TRACE("extract");
    Scratch dir;
    RunResult x = mkinstaller({"extract", s.path("setup"), dir.path("out")}, s.dir);
    EXPECT_EQ(x.status, 0) << x.err;
    for (const auto& [name, data] : expected_tree())
      EXPECT_TRUE(read_file(dir.path("out/" + name)) == data) << name;
  }
  {
    // A keep-section file that holds data stays; its piece is unpacked
    // into nothing, and the piece behind it goes on from there.
    SCOPED_TRACE("a kept file in the middle of a group");
    Scratch dir;
    std::filesystem::create_directory(dir.path("KEPT"));
    write_file(dir.path("KEPT/K2.TXT"), "the user's own");
    RunResult r = install_bytes(dir, packed);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> tree = expected_tree();
    tree["KEPT/K2.TXT"] = "the user's own";
    expect_files(dir, tree);
  }
  {
    // An update passes over the keep section, whose group it unpacks into
    // nothing; the copy of one of its pieces is written all the same.
    SCOPED_TRACE("an update");
    Scratch dir;
    write_file(dir.path("CONFIG.DAT"), "settings");
    RunResult r = install_bytes(dir, packed);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> tree = expected_tree();
    for (const char* kept : {"KEPT/K1.TXT", "KEPT/K2.TXT", "KEPT/K3.TXT"}) {
      tree.erase(kept);
      EXPECT_FALSE(exists(dir.path(kept))) << kept;
    }
    expect_files(dir, tree);
  }
}

// The package without a digest, with the markers of the pieces whose
// names are given set by change.
std::string with_markers(const std::string& plain, const std::vector<std::string>& names,
                         void (*change)(RecordHeader*)) {
  std::string bytes = plain;
  std::map<std::string, Piece> p = pieces_of(plain);
  for (const std::string& name : names) {
    RecordHeader h = p[name].header;
    change(&h);
    bytes.replace(p[name].marker, RECORD_HEADER_SIZE, (const char*)h.bytes, RECORD_HEADER_SIZE);
  }
  return bytes;
}

TEST(StreamPackage, DamageFailsThePieceAndTheRestOfItsGroupOrRefusesThePackage) {
  Scratch s;
  write_package(s);
  const std::string plain = build(s, "plain", {"--compress", "--no-digest"});
  std::map<std::string, Piece> p = pieces_of(plain);
  std::string flipped = plain;
  flipped[p["B.TXT"].data + p["B.TXT"].size / 2] ^= 0x20;
  const std::vector<std::string> first_group = {"A.TXT", "B.TXT", "C.TXT", "B2.TXT"};
  struct Case {
    const char* what;
    std::string bytes;
    // Refused before anything is done with this reason; or, with nullptr,
    // these members fail, each with the reason beside it (its start), and
    // the rest installs.
    const char* refused;
    std::vector<std::pair<std::string, std::string>> failed;
  };
  const std::string broken =
      "compressed data go on with a stream that was not unpacked in front of them";
  const std::string hash = "compressed data damaged: their hash does not match";
  const std::string window = "compressed data need a window larger than their marker's";
  const Case cases[] = {
      {"a window of 256 MiB",
       with_markers(plain, first_group,
                    [](RecordHeader* h) { h->bytes[MARKER_WINDOW_OFFSET] = 28; }),
       "compressed-member marker: a stream's window of more than 128 MiB",
       {}},
      {"a piece of a group that does not go on there",
       with_markers(plain, {"E.TXT"},
                    [](RecordHeader* h) { put_u32(h->bytes + MARKER_GROUP_OFFSET, 1000); }),
       "compressed-member marker: a piece of a stream that does not go on here",
       {}},
      {"an unknown form",
       with_markers(plain, {"A.TXT"}, [](RecordHeader* h) { h->bytes[MARKER_FORM_OFFSET] = 2; }),
       "compressed-member marker: unknown form of the data",
       {}},
      {"a damaged byte in B's piece",
       flipped,
       nullptr,
       {{"B.TXT", "compressed data damaged: "}, {"C.TXT", broken}, {"B2.TXT", broken}}},
      {"B's hash",
       with_markers(plain, {"B.TXT"}, [](RecordHeader* h) { h->bytes[20] ^= 1; }),
       nullptr,
       {{"B.TXT", hash}, {"C.TXT", broken}, {"B2.TXT", broken}}},
      {"a window smaller than the frame's",
       with_markers(plain, first_group,
                    [](RecordHeader* h) { h->bytes[MARKER_WINDOW_OFFSET] = 10; }),
       nullptr,
       {{"A.TXT", window}, {"B.TXT", broken}, {"C.TXT", broken}, {"B2.TXT", broken}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    write_file(dir.path("B.TXT"), "the old file");
    RunResult r = install_bytes(dir, c.bytes);
    EXPECT_EQ(read_file(dir.path("B.TXT")), "the old file");
    EXPECT_EQ(partial_files_in(dir.dir), "");
    RunResult v = mkinstaller({"verify", "setup"}, dir.dir);
    EXPECT_EQ(v.status, 2) << v.out;
    if (c.refused) {
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(r.err.find(std::string("damaged package at offset ")), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.refused), std::string::npos) << r.err;
      EXPECT_EQ(names_in(dir.dir), (std::set<std::string>{"B.TXT", "setup"}));
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    for (const auto& [name, reason] : c.failed) {
      EXPECT_NE(r.err.find(name + ": " + reason), std::string::npos) << r.err;
      if (name != "B.TXT") {
        EXPECT_FALSE(exists(dir.path(name))) << name;
      }
    }
    EXPECT_NE(r.err.find(std::to_string(c.failed.size()) + " items failed"), std::string::npos)
        << r.err;
    // The other groups are installed.
    std::map<std::string, std::string> tree = expected_tree();
    for (const auto& failed : c.failed) tree.erase(failed.first);
    expect_files(dir, tree);
    EXPECT_TRUE(exists(dir.path("RAN")));
  }
}

// A full disk while held files wait to replace older ones: those are put
// in place and the member is written again from its first byte, its group
// unpacked up to it first. On a 2 MiB tmpfs that holds two old files of
// 600 KiB: B's piece meets the full disk after A, C's after B.
TEST(StreamPackage, APieceWrittenAgainOnAFullDiskUnpacksItsGroupUpToIt) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs takes root";
  const size_t KiB = 1024;
  Scratch s;
  const std::string a = lines_of_text(600 * KiB, 1), b = lines_of_text(600 * KiB, 5),
                    c = lines_of_text(300 * KiB, 9);
  write_file(s.path("A.DAT"), a);
  write_file(s.path("B.DAT"), b);
  write_file(s.path("C.DAT"), c);
  write_file(s.path("manifest"), "dir .\nfile A.DAT\nfile B.DAT\nfile C.DAT\n");
  build(s, "setup", {"--compress"});
  ASSERT_EQ(pieces_of(read_file(s.path("setup"))).size(), 3u);
  std::string small = s.path("small");
  std::filesystem::create_directory(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  write_file(small + "/A.DAT", pattern(600 * KiB, 2));
  write_file(small + "/B.DAT", pattern(600 * KiB, 3));
  RunResult r = run_installer(s.path("setup"), small);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(small + "/A.DAT") == a);
  EXPECT_TRUE(read_file(small + "/B.DAT") == b);
  EXPECT_TRUE(read_file(small + "/C.DAT") == c);
  umount(small.c_str());
}

// Copies of pieces of an earlier group, as the installer's copies' decoder
// meets them: on through the group, or the piece it copied last again;
// one in front of that (A2, then A3) would have it unpack the group again
// from its first piece, and is written as a member of its own instead.
TEST(StreamPackage, NoCopyTakesTheCopiesDecoderBack) {
  Scratch s;
  write_file(s.path("A.TXT"), A);
  write_file(s.path("B.TXT"), D);
  write_file(s.path("K1.TXT"), K1);
  write_file(s.path("manifest"),
             "dir .\n"
             "file A.TXT\n"
             "file B.TXT\n"
             "keep\n"
             "file K1.TXT\n"
             "endkeep\n"
             "dir .\n"
             "file B.TXT B2.TXT\n"
             "file A.TXT A2.TXT\n"
             "file B.TXT B3.TXT\n"
             "file A.TXT A3.TXT\n");
  const std::string packed = build(s, "setup", {"--compress"});
  std::map<std::string, Piece> p = pieces_of(packed);
  for (const char* copy : {"B2.TXT", "B3.TXT"}) EXPECT_EQ(p.count(copy), 0u) << copy;
  for (const char* own : {"A2.TXT", "A3.TXT"}) EXPECT_EQ(p.count(own), 1u) << own;
  RunResult v = mkinstaller({"verify", "setup"}, s.dir);
  EXPECT_NE(v.out.find("(5 compressed, 2 copies)"), std::string::npos) << v.out;
  Scratch dir;
  RunResult run = install_bytes(dir, packed);
  EXPECT_EQ(run.status, 0) << run.err;
  expect_files(dir, {{"A.TXT", A}, {"B2.TXT", D}, {"A2.TXT", A}, {"B3.TXT", D}, {"A3.TXT", A}});
}

// A copy of a frame of its own between two pieces of a group: the frame is
// unpacked with the one decoder, which then takes up the stream again.
// Another packer may write it; build puts no frames beside streams.
TEST(StreamPackage, ACopyOfAFrameBetweenTwoPiecesLeavesTheStreamToGoOn) {
  const std::string x = lines_of_text(30000, 11), p1 = lines_of_text(20000, 3),
                    p2 = p1 + lines_of_text(5000, 40);
  std::vector<std::string> pieces = stream_pieces({p1, p2});
  Records r;
  put(&r, REC_DIR, ".");
  const uint64_t frame_at = next_offset(r);
  put_compressed(&r, "X.TXT", PACKED_TIME, PACKED_DATE, x);
  const uint64_t group = put_piece(&r, "P1.TXT", p1, pieces[0], 0, PACKED_TIME, PACKED_DATE);
  put_copy(&r, frame_at, "XCOPY.TXT", PACKED_TIME, PACKED_DATE);
  put_piece(&r, "P2.TXT", p2, pieces[1], group, PACKED_TIME, PACKED_DATE);
  Scratch s;
  write_installer(s.path("setup"), r);
  RunResult v = mkinstaller({"verify", "setup"}, s.dir);
  EXPECT_EQ(v.status, 0) << v.err;
  {
    Scratch dir;
    RunResult run = install_bytes(dir, read_file(s.path("setup")));
    EXPECT_EQ(run.status, 0) << run.err;
    expect_files(dir, {{"X.TXT", x}, {"P1.TXT", p1}, {"XCOPY.TXT", x}, {"P2.TXT", p2}});
  }
  Scratch out;
  RunResult e = mkinstaller({"extract", s.path("setup"), out.path("x")}, s.dir);
  EXPECT_EQ(e.status, 0) << e.err;
  for (const char* name : {"XCOPY.TXT", "P2.TXT"})
    EXPECT_TRUE(read_file(out.path(std::string("x/") + name)) ==
                (std::string(name) == "P2.TXT" ? p2 : x))
        << name;
}

}  // namespace

namespace {

// Long names stand in front of a piece's marker: the group begins at the
// marker, as a copy names it, not at the name's first piece.
TEST(StreamPackage, PiecesWithLongNamesInstallVerifyAndExtract) {
  Scratch s;
  write_file(s.path("a.txt"), A);
  write_file(s.path("b.txt"), B);
  write_file(s.path("d.txt"), D);
  write_file(s.path("manifest"),
             "dir .\n"
             "file a.txt the-first-member-with-a-long-name.txt\n"
             "file b.txt the-second-member-with-a-long-name.txt\n"
             "keep\n"
             "file d.txt a-member-of-another-group-with-a-long-name.txt\n"
             "endkeep\n"
             "file b.txt a-copy-of-the-second-one-under-another-long-name.txt\n");
  const std::string packed = build(s, "setup", {"--compress"});
  std::map<std::string, Piece> p = pieces_of(packed);
  ASSERT_FALSE(p.empty());
  RunResult v = mkinstaller({"verify", "setup"}, s.dir);
  EXPECT_EQ(v.status, 0) << v.err;
  const std::map<std::string, std::string> files = {
      {"the-first-member-with-a-long-name.txt", A},
      {"the-second-member-with-a-long-name.txt", B},
      {"a-member-of-another-group-with-a-long-name.txt", D},
      {"a-copy-of-the-second-one-under-another-long-name.txt", B}};
  Scratch out;
  RunResult x = mkinstaller({"extract", s.path("setup"), out.dir}, s.dir);
  EXPECT_EQ(x.status, 0) << x.err;
  expect_files(out, files);
  Scratch dir;
  write_file(dir.path("setup"), packed);
  chmod(dir.path("setup").c_str(), 0755);
  RunResult i = run_installer(dir.path("setup"), dir.dir);
  EXPECT_EQ(i.status, 0) << i.err;
  expect_files(dir, files);
}

}  // namespace

namespace {

// A piece whose directory is reached through another user's link is not
// written, but still unpacked into nothing: the pieces after it in its
// stream install, and extract lays them out.
TEST(StreamPackage, APieceRefusedForALinkStillCarriesItsStreamOn) {
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
  Scratch s;
  write_file(s.path("a.txt"), A);
  write_file(s.path("b.txt"), B);
  write_file(s.path("c.txt"), C);
  write_file(s.path("manifest"),
             "dir .\n"
             "file a.txt A.TXT\n"
             "dir DATA\n"
             "file b.txt B.TXT\n"
             "dir .\n"
             "file c.txt C.TXT\n");
  const std::string packed = build(s, "setup", {"--compress"});
  std::map<std::string, Piece> p = pieces_of(packed);
  ASSERT_EQ(p.size(), 3u);
  ASSERT_EQ(marker_piece(&p["C.TXT"].header).group_at, p["A.TXT"].marker) << "one stream";

  Scratch dir, outside;
  ASSERT_EQ(symlink(outside.dir.c_str(), dir.path("DATA").c_str()), 0);
  ASSERT_EQ(lchown(dir.path("DATA").c_str(), 65534, 65534), 0);
  RunResult r = install_bytes(dir, packed);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("DATA/B.TXT: the link DATA leads out"), std::string::npos) << r.err;
  EXPECT_TRUE(read_file(dir.path("A.TXT")) == A);
  EXPECT_TRUE(read_file(dir.path("C.TXT")) == C) << r.err;
  EXPECT_TRUE(names_in(outside.dir).empty());

  // extract the same.
  Scratch out;
  ASSERT_EQ(symlink(outside.dir.c_str(), out.path("DATA").c_str()), 0);
  ASSERT_EQ(lchown(out.path("DATA").c_str(), 65534, 65534), 0);
  RunResult x = mkinstaller({"extract", s.path("setup"), out.dir}, s.dir);
  EXPECT_EQ(x.status, 1) << x.err;
  EXPECT_NE(x.err.find("DATA/B.TXT: the link DATA leads out"), std::string::npos) << x.err;
  EXPECT_TRUE(read_file(out.path("A.TXT")) == A);
  EXPECT_TRUE(read_file(out.path("C.TXT")) == C) << x.err;
  EXPECT_TRUE(names_in(outside.dir).empty());
}

}  // namespace

namespace {

// Bytes that a frame of their own shrinks by about a quarter (six bits of
// chance in each byte) and that nothing but an earlier copy of them
// shrinks further.
std::string six_bit_noise(size_t size, unsigned seed) {
  static const char SYMBOLS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(size, '\0');
  uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (char& c : out) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    c = SYMBOLS[(state >> 58) & 63];
  }
  return out;
}

// A member repeated, one byte changed, 33 MiB behind it, past a text that
// the stream compresses: only a window and a group longer than 32 MiB find
// it. The long window is the smallest that holds every member (42 MiB:
// 64 MiB), and the package installs, verifies and extracts as any other.
TEST(StreamPackage, ALongWindowFindsAMemberRepeatedFurtherBackThanTheDefaultWindow) {
  Scratch s;
  const std::string noise = six_bit_noise(9 << 20, 1);
  std::string again = noise;
  again[again.size() / 2] ^= 1;
  const std::string text = lines_of_text(24 << 20, 5);
  write_file(s.path("NOISE.TXT"), noise);
  write_file(s.path("AGAIN.TXT"), again);
  write_file(s.path("TEXT.TXT"), text);
  write_file(s.path("manifest"), "dir .\nfile NOISE.TXT\nfile TEXT.TXT\nfile AGAIN.TXT\n");
  const std::string plain = build(s, "plain", {"--compress=1"});
  const std::string packed = build(s, "long", {"--compress=1,long"});

  std::map<std::string, Piece> p = pieces_of(packed);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(marker_piece(&p["AGAIN.TXT"].header).window_log, 26);
  EXPECT_EQ(marker_piece(&p["AGAIN.TXT"].header).group_at, p["NOISE.TXT"].marker);
  EXPECT_LT(p["AGAIN.TXT"].size, 64u << 10);
  std::map<std::string, Piece> q = pieces_of(plain);
  EXPECT_GT(q["AGAIN.TXT"].size, 6u << 20) << "the default window found the repeat";
  EXPECT_LT(packed.size() + (6u << 20), plain.size());

  RunResult v = mkinstaller({"verify", "long"}, s.dir);
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_NE(v.out.find("3 of them in 1 stream (window 65536 KiB at most)"), std::string::npos)
      << v.out;
  Scratch dir;
  RunResult r = install_bytes(dir, packed);
  EXPECT_EQ(r.status, 0) << r.err;
  expect_files(dir, {{"NOISE.TXT", noise}, {"TEXT.TXT", text}, {"AGAIN.TXT", again}});
  RunResult x = mkinstaller({"extract", s.path("long"), dir.path("out")}, s.dir);
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_TRUE(read_file(dir.path("out/AGAIN.TXT")) == again);
}

}  // namespace
