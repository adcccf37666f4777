// Packages with compressed members, as users meet them: built by the real
// mkinstaller with --compress, listed, verified and installed by real
// installers in scratch directories, whole and with damaged frames.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "archive/digest.h"
#include "archive/reader.h"
#include "archive/unpack.h"
#include "archive/validate.h"
#include "platform/file.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

// Builds installer packages whose members are zstd frames, runs the packer's list, verify and
// extract on them and the installers themselves, and compares the outcome with a package that
// stores the same members. Most of the packages come from a manifest through build(), while those
// the packer would not write are put together record by record with Records and write_installer().
// records_in(), frames_of() and split() turn a finished package into offsets, so that a test can
// damage or move an exact byte range and then name the offset a report must give. Two kinds of
// refusal are kept apart: a package found damaged up front exits with 2 and leaves the directory
// as it was, while a member that fails to unpack is counted, the rest is installed and the exit
// status is 1. The environment below fixes time zone and member date, so listings and modification
// times can be compared literally.
const std::vector<std::string> PACKER_ENV = {"TZ=UTC0", "SOURCE_DATE_EPOCH=759638100"};

// File names in args are taken relative to cwd, which is why callers can pass a bare "packed" or
// "setup". The fixed environment matters for list, which prints member dates.
RunResult mkinstaller(const std::vector<std::string>& args, const std::string& cwd) {
  return run_packer(MKINSTALLER, args, cwd, PACKER_ENV);
}

// The manifest and the sources it names must already be in s. The result is the package's bytes,
// and the package also stays in s under the name out, where later list, verify and extract calls
// find it.
std::string build(const Scratch& s, const char* out, std::vector<std::string> options) {
  return build_in(MKINSTALLER, s, out, options, PACKER_ENV);
}

// Everything under dir, by its path relative to dir: a file's contents,
// mode and time.
std::map<std::string, std::string> tree_of(const std::string& dir) {
  // A file becomes "contents|mode|mtime", so one map comparison covers all three. A directory is
  // only "<dir>": its mode and time are not compared, since its time moves whenever something is
  // created in it.
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string p = e.path().string();
    tree[fs::relative(e.path(), dir).string()] =
        e.is_directory()
            ? "<dir>"
            : read_file(p) + "|" + std::to_string(mode_of(p)) + "|" + std::to_string(mtime_of(p));
  }
  return tree;
}

// The records of an installer held in memory.
std::vector<FoundRecord> records_in(const std::string& bytes) {
  // records_of() reads from a path, so the bytes go through a scratch file first. The offsets in
  // the result count from the start of the whole file, installer image included, and not from the
  // first record.
  Scratch s;
  write_file(s.path("f"), bytes);
  return records_of(s.path("f"));
}

// Packs one manifest twice, stored and compressed. The members cover a text that compresses, noise
// that does not, an empty file, a script and a file of six bytes, so both outcomes of the packer's
// choice occur in one package.
TEST(CompressedPackage, InstallsTheSameTreeAsTheStoredOneAndListsBothLengths) {
  // More than the decoder's window, so that the frame refers back across it.
  const uint64_t TEXT_SIZE = (1 << 20) + 4097;
  // 1,048,576 + 4,097 = 1,052,673, the number that list has to print as the unpacked length.
  const std::string length = std::to_string(TEXT_SIZE);
  Scratch s;
  const std::string script = "#!/bin/sh\n" + lines_of_text(20000);
  write_file(s.path("text.txt"), lines_of_text(TEXT_SIZE));
  write_file(s.path("noise.bin"), pattern(300000, 3));
  write_file(s.path("empty.dat"), "");
  write_file(s.path("run.sh"), script);
  write_file(s.path("small.txt"), "hello\n");
  write_file(s.path("manifest"),
             "dir .\n"
             "file text.txt TEXT.TXT\n"
             "file noise.bin NOISE.BIN\n"
             "file empty.dat EMPTY.DAT\n"
             "dir BIN\n"
             "file run.sh RUN.SH\n"
             "file small.txt SMALL.TXT\n");
  const std::string stored = build(s, "stored", {});
  const std::string packed = build(s, "packed", {"--compress=19,frames"});
  // The text must shrink by more than three quarters of its length, 789,504 bytes. The script's
  // saving comes on top and is not needed for the bound.
  EXPECT_LT(packed.size(), stored.size() - TEXT_SIZE * 3 / 4);

  // Markers in front of the members that compress, and of those alone.
  std::vector<FoundRecord> f = records_in(packed);
  // One letter per record, in package order: Z for a compressed-member marker, F for a member, a
  // dot for the others. In ".ZFFF.ZFF." the first two dots are the directories "." and BIN, and
  // the last is the digest record that closes the package.
  std::string kinds;
  for (const FoundRecord& r : f)
    kinds += record_kind(&r.header) == REC_ZSTD   ? "Z"
             : record_kind(&r.header) == REC_FILE ? "F"
                                                  : ".";
  EXPECT_EQ(kinds, ".ZFFF.ZFF.");
  ASSERT_EQ(f.size(), 10u);
  // The two lengths are in different records: the marker f[1] has the unpacked length, and the
  // member record f[2] behind it has the length of the frame as it lies in the package.
  EXPECT_EQ(marker_unpacked_length(&f[1].header), TEXT_SIZE);
  EXPECT_EQ(f[2].name(), "TEXT.TXT");
  EXPECT_EQ(marker_unpacked_length(&f[6].header), script.size());
  EXPECT_EQ(f[7].name(), "RUN.SH");

  RunResult list = mkinstaller({"list", "packed"}, s.dir);
  ASSERT_EQ(list.status, 0) << list.err;
  const uint32_t frame = record_size(&f[2].header);
  char percent[16];
  snprintf(percent, sizeof percent, "%.1f%%", 100.0 * frame / TEXT_SIZE);
  const std::string size = std::to_string(frame);
  EXPECT_NE(list.out.find("  zstd                                      unpacked " + length + "\n"),
            std::string::npos)
      << list.out;
  // The size column is right-aligned in ten places. A uint32_t has at most ten digits, so the
  // count of padding blanks cannot go below zero. The percentage is frame length over unpacked
  // length: a frame of 52,634 bytes would show as 5.0%.
  EXPECT_NE(
      list.out.find("  file     " + std::string(10 - size.size(), ' ') + size +
                    "  1994-01-27 02:35:00  TEXT.TXT  unpacked " + length + ", " + percent + "\n"),
      std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("  NOISE.BIN\n"), std::string::npos) << "a stored line as it was";

  RunResult verify = mkinstaller({"verify", "packed"}, s.dir);
  EXPECT_EQ(verify.status, 0) << verify.err;
  // The five members unpacked: text, noise, script and the 6 bytes of "hello\n"; the empty file
  // adds nothing.
  const uint64_t unpacked = TEXT_SIZE + 300000 + script.size() + 6;
  // Member data are counted as they lie in the package, so a compressed member adds its frame
  // length and a stored one its full length. Markers are records but not members: 10 records, 5
  // members.
  uint64_t member_bytes = 0;
  for (const FoundRecord& r : f)
    if (record_kind(&r.header) == REC_FILE) member_bytes += record_size(&r.header);
  EXPECT_EQ(verify.out, "packed: ok, digest matches: 10 records, 5 members (2 compressed), " +
                            std::to_string(member_bytes) + " bytes of member data, " +
                            std::to_string(unpacked) + " unpacked\n");

  // A reader that knows no marker walks every record to the trailer.
  Scratch walk;
  write_file(walk.path("packed"), packed);
  PlainWalk plain = plain_walk(walk.path("packed"));
  // The walk can pass a compressed member because the member record's own size is that of its
  // frame. Were the unpacked length there instead, the walk would land beyond the next header.
  EXPECT_EQ(plain.stopped_at, (long long)(packed.size() - TRAILER_SIZE));
  EXPECT_EQ(plain.headers.size(), f.size());

  // Contents, modes (the script is known by its unpacked first bytes) and
  // dates: the same either way.
  Scratch a, b;
  RunResult ra = install_bytes(a, stored), rb = install_bytes(b, packed);
  ASSERT_EQ(ra.status, 0) << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.err;
  auto tree = tree_of(b.dir);
  // Compared inside EXPECT_TRUE, so that a mismatch does not print more than a megabyte of text.
  EXPECT_TRUE(tree == tree_of(a.dir));
  // Five files and the directory BIN. The count leaves no room for the installer itself, which is
  // gone after a run without failures.
  EXPECT_EQ(tree.size(), 6u);
  EXPECT_TRUE(read_file(b.path("TEXT.TXT")) == lines_of_text(TEXT_SIZE));
  // The script's source is written like the other files and yet gets 0755, which depends on its
  // first bytes "#!". In the compressed package these exist only once the frame is unpacked.
  EXPECT_EQ(mode_of(b.path("BIN/RUN.SH")), 0755u);
  EXPECT_EQ(mode_of(b.path("TEXT.TXT")), 0644u);
  // The moment set by SOURCE_DATE_EPOCH, which list shows above as 1994-01-27 02:35:00 in UTC.
  EXPECT_EQ(mtime_of(b.path("TEXT.TXT")), 759638100);
  EXPECT_EQ(partial_files_in(b.dir), "");
}

// The member data of the compressed members, by name: offset and length.
struct Frame {
  // marker is the offset of the marker's header, data that of the frame's first byte, behind the
  // member's own header. Both count from the start of the file; size is the frame's length.
  uint64_t marker, data;
  uint32_t size;
};
std::map<std::string, Frame> frames_of(const std::string& bytes) {
  std::map<std::string, Frame> frames;
  std::vector<FoundRecord> f = records_in(bytes);
  // Starts at 1 because each record is judged by the one in front of it. Stored members are left
  // out, and of two compressed members with the same name the later one would remain.
  for (size_t i = 1; i < f.size(); i++)
    if (record_kind(&f[i - 1].header) == REC_ZSTD)
      frames[f[i].name()] = {f[i - 1].offset, f[i].offset + RECORD_HEADER_SIZE,
                             record_size(&f[i].header)};
  return frames;
}

// The digest record made again over what the file now holds.
std::string redigested(std::string bytes) {
  Scratch s;
  write_file(s.path("f"), bytes);
  int fd = file_open_read(s.path("f").c_str());
  // The digest record is a bare header directly in front of the trailer, and the digest covers all
  // bytes before that header. A package built with --no-digest must not be passed in: the bytes
  // replaced would then belong to some other record.
  uint64_t at = bytes.size() - TRAILER_SIZE - RECORD_HEADER_SIZE;
  uint8_t digest[DIGEST_SIZE];
  EXPECT_EQ(digest_range(fd, 0, at, digest), 0);
  file_close(fd);
  bytes.replace(at + DIGEST_OFFSET, DIGEST_SIZE, (const char*)digest, DIGEST_SIZE);
  return bytes;
}

// Damages two compressed members, one over an existing file and one new in a keep section, and
// leaves the third whole. What the run does with NEXT.TXT and the command shows that it goes on
// after a failure.
TEST(CompressedPackage, ADamagedFrameIsACountedFailureThatKeepsTheOldFile) {
  Scratch s;
  write_file(s.path("old.txt"), lines_of_text(200000, 1));
  write_file(s.path("kept.txt"), lines_of_text(200000, 2));
  write_file(s.path("next.txt"), lines_of_text(200000, 3));
  write_file(s.path("manifest"),
             "dir .\n"
             "file old.txt OLD.TXT\n"
             "keep\n"
             "file kept.txt KEPT.TXT\n"
             "endkeep\n"
             "file next.txt NEXT.TXT\n"
             "exec touch RAN\n");
  // The two builds differ in the digest record, which stands behind the members. Offsets found in
  // the plain package therefore hold in the other as well, as the assertion on KEPT.TXT confirms,
  // and one frames map serves both.
  const std::string with_digest = build(s, "setup", {"--compress=19,frames"});
  const std::string plain = build(s, "plain", {"--compress=19,frames", "--no-digest"});
  std::map<std::string, Frame> frames = frames_of(plain);
  ASSERT_EQ(frames.size(), 3u);
  ASSERT_EQ(frames_of(with_digest)["KEPT.TXT"].data, frames["KEPT.TXT"].data);

  // The same damage to the frames of OLD.TXT and KEPT.TXT.
  enum Damage { DATA, CHECKSUM, LENGTH };
  // Takes the package by value and changes it without altering its length, so the offsets in
  // frames stay right for the second name and for redigested() afterwards.
  auto damaged = [&](std::string bytes, Damage d) {
    for (const char* name : {"OLD.TXT", "KEPT.TXT"}) {
      const Frame& f = frames[name];
      if (d == LENGTH) {
        RecordHeader h;
        // The members unpack to 200,000 bytes, so this marker announces one too many while the
        // frame itself stays intact. Only a comparison of the two lengths can find it.
        marker_encode(&h, 200001);
        bytes.replace(f.marker, RECORD_HEADER_SIZE, (const char*)h.bytes, RECORD_HEADER_SIZE);
        continue;
      }
      // A zstd frame with a content checksum ends in the four checksum bytes, so its last byte
      // damages the checksum and leaves the data alone. The middle of the frame lies in the
      // compressed blocks.
      uint64_t at = d == DATA ? f.data + f.size / 2 : f.data + f.size - 1;
      bytes[at] = (char)(bytes[at] ^ 0x20);
    }
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;  // nullptr: refused before anything is done
  };
  // A damaged block can fail in more than one way, so the first case gives only the start of the
  // message. With the digest made again over the damage, the package passes the digest check and
  // the frame's own checksum has to catch it; with the old digest the run is refused before that.
  const Case cases[] = {
      {"a byte of the data, no digest", damaged(plain, DATA), "compressed data damaged: "},
      {"the checksum, no digest", damaged(plain, CHECKSUM),
       "compressed data damaged: their checksum does not match"},
      {"a length one more than the data, no digest", damaged(plain, LENGTH),
       "compressed data unpack to 200000 bytes, not the 200001 announced"},
      {"the checksum, and a digest made over the damage",
       redigested(damaged(with_digest, CHECKSUM)),
       "compressed data damaged: their checksum does not match"},
      {"the checksum, and the digest", damaged(with_digest, CHECKSUM), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    write_file(dir.path("OLD.TXT"), "the old file");
    RunResult r = install_bytes(dir, c.bytes);
    // True in all cases: a failed member must not replace, shorten or remove the file that was
    // there, and its partly written output must not stay behind either.
    EXPECT_EQ(read_file(dir.path("OLD.TXT")), "the old file");
    EXPECT_TRUE(exists(dir.path("setup"))) << "kept for another run";
    EXPECT_EQ(partial_files_in(dir.dir), "");
    if (!c.reason) {
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(r.err.find(": the digest does not match"), std::string::npos) << r.err;
      // Neither NEXT.TXT nor RAN is there, so the digest was checked before the first member was
      // written or the command run.
      EXPECT_EQ(names_in(dir.dir), (std::set<std::string>{"OLD.TXT", "setup"}));
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    for (const char* name : {"OLD.TXT", "KEPT.TXT"})
      EXPECT_NE(r.err.find(std::string(name) + ": " + c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 items failed"), std::string::npos) << r.err;
    // A keep-section file written new is whole or absent.
    EXPECT_FALSE(exists(dir.path("KEPT.TXT")));
    // The rest of the package is installed.
    EXPECT_TRUE(read_file(dir.path("NEXT.TXT")) == lines_of_text(200000, 3));
    EXPECT_TRUE(exists(dir.path("RAN")));

    // verify finds the same, at the first damaged member.
    RunResult v = mkinstaller({"verify", "setup"}, dir.dir);
    EXPECT_EQ(v.status, 2);
    // The reported offset is that of the member record's header, which is why the header size is
    // taken off the offset of the data. This holds for the wrong length too, although the changed
    // bytes are in the marker in front.
    const Frame& first = frames["OLD.TXT"];
    const std::string start = "mkinstaller: setup: damaged at offset " +
                              std::to_string(first.data - RECORD_HEADER_SIZE) +
                              ": member \"OLD.TXT\": " + c.reason;
    // rfind with position 0 tests for a prefix. Together with the next two checks it demands a
    // single line, so verify stops at OLD.TXT and does not go on to KEPT.TXT.
    EXPECT_EQ(v.err.rfind(start, 0), 0u) << v.err;
    EXPECT_EQ(v.err.back(), '\n');
    EXPECT_EQ(std::count(v.err.begin(), v.err.end(), '\n'), 1) << v.err;
  }
}

// A marker announces the record directly behind it, so it must be followed by a member. Both
// packages also have a command, which must not have run when the marker is found.
TEST(CompressedPackage, AMarkerWithoutItsMemberIsADamagedPackage) {
  const uint64_t image = read_file(stub_path()).size();
  RecordHeader marker;
  marker_encode(&marker, 5);
  struct Case {
    const char* what;
    void (*records)(Records*, const RecordHeader&);
    // A record without member data takes 26 bytes, its header. With a directory and a command in
    // front, the marker is at 2 * 26 = 52; with the directory alone it is at 26.
    uint64_t marker_at;  // behind the image
  };
  const Case cases[] = {
      {"at the end of the archive",
       [](Records* r, const RecordHeader& m) {
         put(r, REC_DIR, ".");
         put(r, REC_EXEC, "touch RAN");
         put_header(r, m);
       },
       52},
      {"in front of a command",
       [](Records* r, const RecordHeader& m) {
         put(r, REC_DIR, ".");
         put_header(r, m);
         // The member further on does not make the marker good, since the command stands between
         // them.
         put(r, REC_EXEC, "touch RAN");
         put(r, REC_FILE, "A.TXT", 0, 0x21, zstd_frame("hello"));
       },
       26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    Records r;
    c.records(&r, marker);
    write_installer(dir.path("setup"), r);
    std::string at = "damaged at offset " + std::to_string(image + c.marker_at) +
                     ": compressed-member marker not followed by a member record";
    RunResult v = mkinstaller({"verify", "setup"}, dir.dir);
    EXPECT_EQ(v.status, 2);
    EXPECT_EQ(v.err, "mkinstaller: setup: " + at + "\n");
    // The installer and verify name the same offset and the same reason but word the front of the
    // message differently, so each is compared in full.
    RunResult i = run_installer(dir.path("setup"), dir.dir);
    EXPECT_EQ(i.status, 2);
    EXPECT_EQ(i.err, "installer: " + dir.path("setup") + ": damaged package at offset " +
                         std::to_string(image + c.marker_at) +
                         ": compressed-member marker not followed by a member record\n");
    // In the first package the command stands in front of the bad marker and still does not run:
    // the records are all checked before any is carried out.
    EXPECT_EQ(names_in(dir.dir), (std::set<std::string>{"setup"})) << "nothing run or made";
  }
}

// Frames the packer would not write (it stores members that do not
// compress) install all the same.
TEST(CompressedPackage, AnUpdatePassesOverACompressedMemberAndStoresTheNextAsItIs) {
  Scratch dir;
  // Having this file makes the run an update, in which the keep section is passed over.
  write_file(dir.path("CONFIG.DAT"), "the user's");
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_KEEP_ON);
  put_compressed(&r, "CONFIG.DAT", PACKED_TIME, PACKED_DATE, lines_of_text(50000));
  put(&r, REC_KEEP_OFF);
  // A stored member directly after a compressed one that was passed over. If the skipped marker's
  // announcement were still in force here, this text would be taken for a frame and fail.
  put(&r, REC_FILE, "PLAIN.TXT", PACKED_TIME, PACKED_DATE, lines_of_text(50000));
  // Another text than PLAIN.TXT's, so a mix-up of the two members would show in the contents.
  put_compressed(&r, "PACKED.TXT", PACKED_TIME, PACKED_DATE, lines_of_text(50000, 9));
  put_compressed(&r, "NOISE.BIN", PACKED_TIME, PACKED_DATE, pattern(200000, 4));
  put_compressed(&r, "EMPTY.DAT", PACKED_TIME, PACKED_DATE, "");
  write_installer(dir.path("setup"), r);
  RunResult i = run_installer(dir.path("setup"), dir.dir);
  ASSERT_EQ(i.status, 0) << i.err;
  EXPECT_EQ(read_file(dir.path("CONFIG.DAT")), "the user's");
  EXPECT_TRUE(read_file(dir.path("PLAIN.TXT")) == lines_of_text(50000));
  EXPECT_TRUE(read_file(dir.path("PACKED.TXT")) == lines_of_text(50000, 9));
  EXPECT_TRUE(read_file(dir.path("NOISE.BIN")) == pattern(200000, 4));
  EXPECT_EQ(read_file(dir.path("EMPTY.DAT")), "");
  for (const char* name : {"PACKED.TXT", "NOISE.BIN", "EMPTY.DAT"})
    EXPECT_EQ(mtime_of(dir.path(name)), packed_moment()) << name;
}

// ---- the shared dictionary ----------------------------------------------

constexpr char DICTIONARY_NAME[] = "~ZDICT~.DIC";

// A member of a family of texts alike in their words: what a dictionary
// is for.
std::string similar(unsigned i, size_t size = 7000) {
  std::string s = "[member " + std::to_string(i) + "]\n";
  // Whole lines are added until size is reached, so the text ends up to 59 bytes longer than
  // asked, a line having at most 60. For i = 2 and line = 3 the key is (21 + 2) % 50 = 23 and the
  // value 6, giving "setting_23 = 6".
  for (unsigned line = 0; s.size() < size; line++)
    s += "setting_" + std::to_string((line * 7 + i) % 50) + " = " +
         std::to_string(line * i % 1000) + "  # the value the installer leaves in place\n";
  return s;
}

// count such members M0.TXT... in DOCS, each from its own source, after
// the lines in head; 80 make a package big enough for a dictionary.
void write_family(const Scratch& s, unsigned count, const std::string& head = "dir .\n",
                  size_t size = 7000) {
  // head must bring the "dir ." line itself, and ends before DOCS, so files named in it stay
  // outside that directory. At the default size 80 members hold at least 560,000 bytes, above the
  // 512 KiB (524,288) from which the packer makes a dictionary.
  std::string manifest = head + "dir DOCS\n";
  for (unsigned i = 0; i < count; i++) {
    std::string source = "m" + std::to_string(i) + ".txt";
    write_file(s.path(source), similar(i, size));
    manifest += "file " + source + " M" + std::to_string(i) + ".TXT\n";
  }
  write_file(s.path("manifest"), manifest);
}

// The index of the first record of kind, or -1.
int first_of(const std::vector<FoundRecord>& f, uint16_t kind) {
  for (size_t i = 0; i < f.size(); i++)
    if (f[i].kind() == kind) return (int)i;
  return -1;
}

TEST(DictionaryPackage, InstallsExtractsAndUpdatesLikeTheStoredOneAndListsTheDictionary) {
  Scratch s;
  // Numbers outside the 0 to 79 of the family, so these two texts differ from all of DOCS.
  write_file(s.path("conf.txt"), similar(1000));
  write_file(s.path("keep.txt"), similar(1001));
  // The first compressed member stands in a keep section: so does the
  // dictionary, which an update passes over no less than loads.
  write_family(s, 80, "dir .\nkeep\nfile conf.txt CONFIG.DAT\nfile keep.txt KEEP.TXT\nendkeep\n");
  const std::string stored = build(s, "stored", {});
  const std::string packed = build(s, "packed", {"--compress=19,frames"});
  // Two builds of the same input must agree byte for byte, the trained dictionary included.
  EXPECT_TRUE(packed == build(s, "again", {"--compress=19,frames"}));

  std::vector<FoundRecord> f = records_in(packed);
  int at = first_of(f, REC_ZDICT);
  ASSERT_EQ(at, 2) << "behind the keep marker, in front of the first compressed member";
  EXPECT_EQ(f[at - 1].kind(), REC_KEEP_ON);
  // The dictionary may itself be stored or compressed, and a compressed one has a marker of its
  // own. Added to an index, the flag steps over it: compressed, the dictionary is record 4 and
  // CONFIG.DAT record 6; stored, they are records 3 and 5.
  const bool packed_dictionary = f[at + 1].kind() == REC_ZSTD;
  const FoundRecord& dictionary = f[at + 1 + packed_dictionary];
  EXPECT_EQ(dictionary.name(), DICTIONARY_NAME);
  EXPECT_EQ(f[at + 2 + packed_dictionary].kind(), REC_ZSTD);
  EXPECT_EQ(f[at + 3 + packed_dictionary].name(), "CONFIG.DAT");
  EXPECT_EQ(
      std::count_if(f.begin(), f.end(), [](const FoundRecord& r) { return r.kind() == REC_ZDICT; }),
      1);
  ArchiveInfo info;
  records_of(s.path("packed"), &info);
  EXPECT_EQ(info.dictionary_member, dictionary.offset);
  EXPECT_GT(info.dictionary_length, 4000u);
  EXPECT_LE(info.dictionary_length, 6000u) << "a hundredth of the samples";
  // The 80 members of DOCS and the two in the keep section. The dictionary has a member record too
  // but is not counted.
  EXPECT_EQ(info.members, 82u);
  EXPECT_EQ(info.compressed, 82u);
  // Each member's frame comes out far smaller than it would alone.
  uint64_t alone = 0;
  for (unsigned i = 0; i < 80; i++) alone += zstd_frame(similar(i), 19).size();
  uint64_t frames = 0;
  // The letter M picks the members of DOCS and leaves out CONFIG.DAT, KEEP.TXT and the dictionary,
  // to match the 80 texts summed in alone.
  for (const auto& [name, frame] : frames_of(packed))
    if (name[0] == 'M') frames += frame.size;
  // dictionary_size is what the dictionary takes up in the package, dictionary_length what it
  // unpacks to. The first is added here, so the saving of a quarter is net of the dictionary's
  // cost.
  EXPECT_LT(frames + info.dictionary_size, alone * 3 / 4);

  const std::string length = std::to_string(info.dictionary_length);
  RunResult list = mkinstaller({"list", "packed"}, s.dir);
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find(std::to_string(f[at].offset) + "  zdict\n"), std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find(std::string("  ") + DICTIONARY_NAME + "  " +
                          (packed_dictionary ? "unpacked " + length + ", " : std::string())),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("  dictionary of " + length + " bytes\n"), std::string::npos) << list.out;
  RunResult verify = mkinstaller({"verify", "packed"}, s.dir);
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_NE(verify.out.find(" 82 members (82 compressed), "), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find(" unpacked, a dictionary of " + length + " bytes\n"), std::string::npos)
      << verify.out;

  // A new installation, an update and an extraction: the same tree from
  // both packages, and the dictionary nowhere.
  auto update_of = [&](const std::string& bytes) {
    Scratch dir;
    write_file(dir.path("CONFIG.DAT"), "the user's");
    RunResult r = install_bytes(dir, bytes);
    EXPECT_EQ(r.status, 0) << r.err;
    return tree_of(dir.dir);
  };
  auto install_of = [&](const std::string& bytes) {
    Scratch dir;
    RunResult r = install_bytes(dir, bytes);
    EXPECT_EQ(r.status, 0) << r.err;
    return tree_of(dir.dir);
  };
  // Takes the package's name instead of its bytes, because extract is the packer's work on a file
  // and does not run the installer.
  auto extract_of = [&](const char* installer) {
    Scratch dir;
    RunResult r = mkinstaller({"extract", s.path(installer), dir.path("out")}, s.dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return tree_of(dir.path("out"));
  };
  auto installed = install_of(packed);
  EXPECT_TRUE(installed == install_of(stored));
  EXPECT_EQ(installed.size(), 83u) << "82 members and DOCS";
  EXPECT_EQ(installed.count(DICTIONARY_NAME), 0u);
  // Tree entries go on with mode and time behind the contents, so only the front is compared.
  EXPECT_EQ(installed["DOCS/M79.TXT"].substr(0, similar(79).size()), similar(79));
  auto updated = update_of(packed), updated_stored = update_of(stored);
  // Ten characters of text and the separator: the bar shows that the file ends there and nothing
  // was appended.
  EXPECT_EQ(updated["CONFIG.DAT"].substr(0, 11), "the user's|");
  // The user's file, dated when the test wrote it.
  updated.erase("CONFIG.DAT");
  // Its time is that of each run's own write_file() and could differ between the two trees by a
  // second.
  updated_stored.erase("CONFIG.DAT");
  EXPECT_TRUE(updated == updated_stored);
  EXPECT_EQ(updated.count("KEEP.TXT"), 0u) << "passed over in an update";
  EXPECT_EQ(updated["DOCS/M0.TXT"].substr(0, similar(0).size()), similar(0));
  auto extracted = extract_of("packed");
  EXPECT_TRUE(extracted == extract_of("stored"));
  EXPECT_EQ(extracted.count(DICTIONARY_NAME), 0u);
}

// Each limit is missed alone: 63 members have enough bytes but are one too few, and 64 of 8,000
// bytes are enough members but too few bytes. Even with the overshoot of similar() the latter come
// to at most 64 * 8,059 = 515,776, below 524,288.
TEST(DictionaryPackage, ASmallPackageGetsNone) {
  // Below 64 members or 512 KiB of them, a dictionary would cost more than
  // it saves.
  struct Case {
    const char* what;
    unsigned members;
    size_t size;
    bool dictionary;
  };
  const Case cases[] = {
      {"63 members of 567,000 bytes", 63, 9000, false},
      {"64 members of 512,000 bytes", 64, 8000, false},
      {"64 members of 576,000 bytes", 64, 9000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    write_family(s, c.members, "dir .\n", c.size);
    std::vector<FoundRecord> f = records_in(build(s, "packed", {"--compress=19,frames"}));
    EXPECT_EQ(first_of(f, REC_ZDICT) >= 0, c.dictionary);
    // The members are compressed with or without a dictionary, so the limits decide about the
    // dictionary alone.
    EXPECT_EQ(first_of(f, REC_ZSTD) >= 0, true);
  }
}

// The records of an installer from its first one to the trailer, and the
// image in front of them.
struct Split {
  // image + records + trailer is the whole file. Since the trailer depends on the image's length
  // and not on that of the records, records can be cut, moved or added to freely between split()
  // and joined().
  std::string image, records;
};
Split split(const std::string& bytes) {
  // The trailer begins with the offset of the first record, which is also the length of the image.
  uint64_t start = get_u32((const uint8_t*)bytes.data() + bytes.size() - TRAILER_SIZE);
  return {bytes.substr(0, start), bytes.substr(start, bytes.size() - TRAILER_SIZE - start)};
}
std::string joined(const Split& s) {
  // Apart from the offset of the first record the trailer is left zero. A digest record is not
  // made again, so packages edited this way are built with --no-digest.
  std::string trailer(TRAILER_SIZE, '\0');
  put_u32((uint8_t*)trailer.data(), (uint32_t)s.image.size());
  return s.image + s.records + trailer;
}

// Takes the dictionary's records out of a real package and leaves them out, replaces them or puts
// them at the end. The members' frames stay untouched, so what fails is the search for their
// dictionary.
TEST(DictionaryPackage, AFrameWithoutItsDictionaryIsACountedFailureThatKeepsTheOldFile) {
  Scratch s;
  write_family(s, 80);
  const std::string packed = build(s, "setup", {"--compress=19,frames", "--no-digest"});
  std::vector<FoundRecord> f = records_in(packed);
  const int at = first_of(f, REC_ZDICT);
  ASSERT_GE(at, 0);
  const size_t group_at = f[at].offset;
  // The group is the dictionary marker, perhaps a compressed-member marker, and the dictionary's
  // member record with its data. It ends where the next record begins, three records on if the
  // dictionary is compressed and two if not.
  const size_t group_end =
      f[first_of(f, REC_ZDICT) + 1].kind() == REC_ZSTD ? f[at + 3].offset : f[at + 2].offset;
  Split parts = split(packed);
  const size_t start = parts.image.size();
  // Offsets in f count from the start of the file, those in parts.records from the first record,
  // hence the subtraction of start.
  const std::string group = parts.records.substr(group_at - start, group_end - group_at);
  std::string without = parts.records;
  without.erase(group_at - start, group_end - group_at);

  // Another family's dictionary in its place.
  Scratch other;
  write_family(other, 80);
  for (unsigned i = 0; i < 80; i++)
    write_file(other.path("m" + std::to_string(i) + ".txt"), lines_of_text(7000, i * 131));
  std::vector<FoundRecord> g =
      records_in(build(other, "setup", {"--compress=19,frames", "--no-digest"}));
  Split other_parts = split(read_file(other.path("setup")));
  const int other_at = first_of(g, REC_ZDICT);
  ASSERT_GE(other_at, 0);
  const size_t other_end =
      g[other_at + 1].kind() == REC_ZSTD ? g[other_at + 3].offset : g[other_at + 2].offset;
  // start comes from the first package, so this needs both images to be of equal length, as they
  // are when the same mkinstaller builds both with the same options.
  const std::string other_group =
      other_parts.records.substr(g[other_at].offset - start, other_end - g[other_at].offset);

  struct Case {
    const char* what;
    std::string records;
    const char* reason;
    // All 80 members of DOCS fail, as each frame was made with the dictionary. A case that adds a
    // member overrides this.
    const char* failed = "80 items failed";
  };
  std::string another = without;
  another.insert(group_at - start, other_group);
  // The frames in front of it, then the dictionary: a reader front to back
  // has not met it yet.
  std::string behind = without + group;
  // And behind the dictionary a copy of M3.TXT, which fails as M3.TXT does.
  size_t m3 = 0;
  for (size_t i = 1; i < f.size(); i++)
    if (f[i].name() == "M3.TXT") m3 = f[i - 1].offset;
  // The copy's source offset is lowered by the length of the group, which is right only if M3.TXT
  // stands behind the group. The check also catches a member that was not found, which leaves m3
  // at 0.
  ASSERT_GT(m3, group_end);
  Records copy;
  // The source offset is that of the marker in front of M3.TXT, not of its member record. Although
  // the copy itself stands behind the dictionary, its source does not, so it counts as the 81st
  // failure.
  put_copy(&copy, m3 - (group_end - group_at), "COPY.TXT", PACKED_TIME, PACKED_DATE);
  const Case cases[] = {
      {"no dictionary", without,
       "compressed data need a dictionary that the package does not give in front of them"},
      {"another dictionary", another, "compressed data need another dictionary than the package's"},
      {"the dictionary behind them", behind,
       "compressed data need a dictionary that the package does not give in front of them"},
      {"the dictionary behind them, and a copy behind it", behind + copy.bytes,
       "compressed data need a dictionary that the package does not give in front of them",
       "81 items failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    // Made beforehand so that M3.TXT has an old file to keep; the package's own DOCS record then
    // meets an existing directory.
    ASSERT_EQ(mkdir(dir.path("DOCS").c_str(), 0755), 0);
    write_file(dir.path("DOCS/M3.TXT"), "the old file");
    RunResult r = install_bytes(dir, joined({parts.image, c.records}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(read_file(dir.path("DOCS/M3.TXT")), "the old file");
    EXPECT_NE(r.err.find("DOCS/M3.TXT: " + std::string(c.reason)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.failed), std::string::npos) << r.err;
    EXPECT_TRUE(exists(dir.path("setup"))) << "kept for another run";
    if (std::string(c.failed) == "81 items failed") {
      EXPECT_NE(r.err.find("DOCS/COPY.TXT: " + std::string(c.reason)), std::string::npos) << r.err;
    }
    EXPECT_EQ(partial_files_in(dir.path("DOCS")), "");
    // None of the other 79 members may leave a file, not even an empty one.
    EXPECT_EQ(names_in(dir.path("DOCS")), (std::set<std::string>{"M3.TXT"}));
    RunResult v = mkinstaller({"verify", "setup"}, dir.dir);
    EXPECT_EQ(v.status, 2);
    EXPECT_NE(v.err.find(": member \"M0.TXT\": " + std::string(c.reason)), std::string::npos)
        << v.err;
  }
}

// A dictionary record group of the given records, a compressed member
// behind it, then a command.
std::string dictionary_archive(const std::function<void(Records*)>& group) {
  // The command at the end tells whether a run got that far, and A.TXT whether members unpack
  // behind the group. Only the bytes are returned, so a caller has to write them out and make the
  // file executable again.
  Records r;
  put(&r, REC_DIR, ".");
  group(&r);
  put_compressed(&r, "A.TXT", PACKED_TIME, PACKED_DATE, "hello, hello, hello");
  put(&r, REC_EXEC, "touch RAN");
  Scratch s;
  write_installer(s.path("setup"), r);
  return read_file(s.path("setup"));
}

// Puts one malformed dictionary group at a time in front of a good member and a command. Each must
// be refused with the exact offset and reason before anything is done; at the end the same frame
// around a real dictionary has to install.
TEST(DictionaryPackage, AMalformedDictionaryIsADamagedPackage) {
  const uint64_t image = read_file(stub_path()).size();
  // A real dictionary, made by the packer.
  Scratch made;
  write_family(made, 80);
  const std::string built = build(made, "setup", {"--compress=19,frames"});
  std::vector<FoundRecord> f = records_in(built);
  ArchiveInfo info;
  records_of(made.path("setup"), &info);
  ASSERT_TRUE(info.dictionary_offset);
  // The dictionary as it lies in the package, a frame or plain bytes. Which of the two is settled
  // further down by dictionary_compressed.
  std::string frame =
      built.substr(info.dictionary_member + RECORD_HEADER_SIZE, info.dictionary_size);
  RecordHeader zdict;
  record_encode(&zdict, REC_ZDICT, "");
  // Copies of a good dictionary marker that differ from it in a single byte each.
  RecordHeader padded = zdict, reserved = zdict, long_marker;
  padded.bytes[RECORD_HEADER_SIZE - 1] = 1;
  reserved.bytes[RESERVED_OFFSET] = 1;
  marker_encode(&long_marker, DICTIONARY_LENGTH_MAX + 1);
  const std::string big(DICTIONARY_LENGTH_MAX + 1, 'd');
  // 64 bytes of member data that are well within the length limit but no dictionary. In the cases
  // about markers the fault is found without a look at them.
  const std::string exact_text(64, 'x');

  struct Case {
    const char* what;
    std::function<void(Records*)> group;
    uint64_t at;  // behind the image
    std::string reason;
  };
  // Faults in the order of records are reported at the dictionary marker, G itself, and faults of
  // the dictionary's length or contents at its member record: G + 26 behind one marker, G + 52
  // behind two.
  const uint64_t G = 26;  // the group's first record, behind "dir ."
  const Case cases[] = {
      {"a marker in front of a command",
       [&](Records* r) {
         put_header(r, zdict);
         put(r, REC_EXEC, "true");
       },
       G,
       "dictionary marker not followed by a member record (or a compressed-member marker and one)"},
      {"a marker and a compressed-member marker in front of a command",
       [&](Records* r) {
         put_header(r, zdict);
         RecordHeader m;
         marker_encode(&m, 5);
         put_header(r, m);
         put(r, REC_EXEC, "true");
       },
       G,
       "dictionary marker not followed by a member record (or a compressed-member marker and one)"},
      {"two markers",
       [&](Records* r) {
         put_header(r, zdict);
         put_header(r, zdict);
       },
       G,
       "dictionary marker not followed by a member record (or a compressed-member marker and one)"},
      {"a second dictionary",
       [&](Records* r) {
         // The second marker is at fault here. In front of it are the first marker, a member
         // header and 64 bytes of data: 26 + 26 + 26 + 64 = 142 behind the image.
         put_header(r, zdict);
         put(r, REC_FILE, DICTIONARY_NAME, 0, 0, exact_text);
         put_header(r, zdict);
         put(r, REC_FILE, DICTIONARY_NAME, 0, 0, exact_text);
       },
       G + 2 * 26 + 64, "a second dictionary marker; a package has at most one"},
      {"a padding byte",
       [&](Records* r) {
         put_header(r, padded);
         put(r, REC_FILE, DICTIONARY_NAME, 0, 0, exact_text);
       },
       G, "dictionary marker: the bytes after its kind are not zero"},
      {"the reserved field",
       [&](Records* r) {
         put_header(r, reserved);
         put(r, REC_FILE, DICTIONARY_NAME, 0, 0, exact_text);
       },
       G, "dictionary marker: reserved field is not zero"},
      {"stored, over 1 MiB",
       [&](Records* r) {
         put_header(r, zdict);
         put(r, REC_FILE, DICTIONARY_NAME, 0, 0, big);
       },
       G + 26,
       std::string("dictionary \"") + DICTIONARY_NAME +
           "\" of 1048577 bytes; a dictionary has at most 1048576"},
      {"compressed, over 1 MiB unpacked",
       [&](Records* r) {
         // The data are one letter repeated, so the frame is tiny. It is the unpacked length
         // announced by the marker that breaks the limit, not the space taken in the package.
         put_header(r, zdict);
         put_header(r, long_marker);
         put(r, REC_FILE, DICTIONARY_NAME, 0, 0, zstd_frame(big));
       },
       G + 52,
       std::string("dictionary \"") + DICTIONARY_NAME +
           "\" of 1048577 bytes; a dictionary has at most 1048576"},
      // Found once validation has passed, before anything is done.
      {"no zstd dictionary",
       [&](Records* r) {
         put_header(r, zdict);
         put(r, REC_FILE, DICTIONARY_NAME, 0, 0, exact_text);
       },
       G + 26, "the dictionary is no zstd dictionary"},
      {"its frame damaged",
       [&](Records* r) {
         put_header(r, zdict);
         // The marker gives the right length of 64 and the last byte of the frame belongs to its
         // checksum, so the checksum is the one thing wrong.
         std::string damaged = zstd_frame(exact_text);
         damaged[damaged.size() - 1] ^= 1;
         RecordHeader m;
         marker_encode(&m, exact_text.size());
         put_header(r, m);
         put(r, REC_FILE, DICTIONARY_NAME, 0, 0, damaged);
       },
       G + 52, "dictionary: compressed data damaged: their checksum does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    write_file(dir.path("setup"), dictionary_archive(c.group));
    // The archive was written as plain bytes, and the installer is run as a program.
    chmod(dir.path("setup").c_str(), 0755);
    const std::string at = std::to_string(image + c.at);
    RunResult i = run_installer(dir.path("setup"), dir.dir);
    EXPECT_EQ(i.status, 2);
    EXPECT_EQ(i.err, "installer: " + dir.path("setup") + ": damaged package at offset " + at +
                         ": " + c.reason + "\n");
    EXPECT_EQ(names_in(dir.dir), (std::set<std::string>{"setup"})) << "nothing run or made";
    RunResult v = mkinstaller({"verify", "setup"}, dir.dir);
    EXPECT_EQ(v.status, 2);
    EXPECT_NE(v.err.find("damaged at offset " + at + ": "), std::string::npos) << v.err;
    EXPECT_NE(v.err.find(c.reason), std::string::npos) << v.err;
  }

  // The packer's dictionary, stored and compressed, in groups made by hand.
  std::string dictionary(info.dictionary_length, '\0');
  // On failure ZSTD_decompress returns an error code, which as a size_t is a huge number and so
  // cannot equal the dictionary's length.
  if (info.dictionary_compressed)
    ASSERT_EQ(ZSTD_decompress(dictionary.data(), dictionary.size(), frame.data(), frame.size()),
              dictionary.size());
  else
    dictionary = frame;
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "stored");
    Scratch dir;
    write_file(dir.path("setup"), dictionary_archive([&](Records* r) {
                 put_header(r, zdict);
                 if (compressed)
                   put_compressed(r, DICTIONARY_NAME, 0, 0, dictionary);
                 else
                   put(r, REC_FILE, DICTIONARY_NAME, 0, 0, dictionary);
               }));
    chmod(dir.path("setup").c_str(), 0755);
    RunResult i = run_installer(dir.path("setup"), dir.dir);
    EXPECT_EQ(i.status, 0) << i.err;
    // This member's frame was made without the dictionary, so a dictionary in the package must not
    // get in the way of frames that do not use it.
    EXPECT_EQ(read_file(dir.path("A.TXT")), "hello, hello, hello") << "a frame without an ID";
    // The dictionary's name is missing here although its record was in the package, and setup is
    // gone as after any run without failures.
    EXPECT_EQ(names_in(dir.dir), (std::set<std::string>{"A.TXT", "RAN"}));
  }
}

// A frame made with the package's dictionary but written without its ID
// cannot be unpacked: the member fails, and the reason says what is
// missing rather than the library's "Dictionary is corrupted".
TEST(DictionaryPackage, AFrameMadeWithTheDictionaryButWithoutItsIdSaysSo) {
  Scratch made;
  write_family(made, 80);
  const std::string built = build(made, "setup", {"--compress=19,frames"});
  ArchiveInfo info;
  records_of(made.path("setup"), &info);
  ASSERT_TRUE(info.dictionary_offset);
  std::string dictionary =
      built.substr(info.dictionary_member + RECORD_HEADER_SIZE, info.dictionary_size);
  // The compressor needs the dictionary's plain bytes, so a compressed one is unpacked first.
  if (info.dictionary_compressed) {
    std::string unpacked(info.dictionary_length, '\0');
    size_t n =
        ZSTD_decompress(unpacked.data(), unpacked.size(), dictionary.data(), dictionary.size());
    ASSERT_EQ(n, unpacked.size());
    dictionary = unpacked;
  }
  // Compresses data with the package's dictionary. with_id decides whether the frame header names
  // the dictionary, the single difference between the two members' settings. The window log is set
  // to the unpacker's own, so that the window is not what makes a frame fail.
  auto frame_with = [&](const std::string& data, int with_id) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, UNPACK_WINDOW_LOG);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, with_id);
    ZSTD_CCtx_loadDictionary(cctx, dictionary.data(), dictionary.size());
    // ZSTD_compressBound gives the worst-case length, so one call suffices; the frame is cut to
    // its real length below. An error gives an empty string.
    std::string frame(ZSTD_compressBound(data.size()), '\0');
    size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), data.data(), data.size());
    ZSTD_freeCCtx(cctx);
    frame.resize(ZSTD_isError(n) ? 0 : n);
    return frame;
  };
  Records r;
  put(&r, REC_DIR, ".");
  RecordHeader zdict, marker;
  record_encode(&zdict, REC_ZDICT, "");
  put_header(&r, zdict);
  put(&r, REC_FILE, DICTIONARY_NAME, 0, 0, dictionary);
  for (const char* name : {"WITH.TXT", "WITHOUT.TXT"}) {
    // Index 4 is the dot in "WITH.TXT" and the letter O in "WITHOUT.TXT", so the first member gets
    // text 1 and a dictionary ID, the second text 2 and none.
    const std::string data = similar(name[4] == '.' ? 1 : 2);
    marker_encode(&marker, data.size());
    put_header(&r, marker);
    put(&r, REC_FILE, name, PACKED_TIME, PACKED_DATE, frame_with(data, name[4] == '.'));
  }
  Scratch dir;
  write_installer(dir.path("setup"), r);
  RunResult i = run_installer(dir.path("setup"), dir.dir);
  // One member failed and the other was installed, so this is a counted failure and not a damaged
  // package. WITH.TXT also proves that the dictionary itself was good.
  EXPECT_EQ(i.status, 1) << i.err;
  EXPECT_EQ(read_file(dir.path("WITH.TXT")), similar(1));
  EXPECT_FALSE(exists(dir.path("WITHOUT.TXT")));
  const std::string reason =
      "compressed data were made with a dictionary but do not name it (the frame carries no "
      "dictionary ID)";
  EXPECT_NE(i.err.find("WITHOUT.TXT: " + reason), std::string::npos) << i.err;
  // The installer stays in place after a run with failures, so verify can read the same file.
  RunResult v = mkinstaller({"verify", "setup"}, dir.dir);
  EXPECT_EQ(v.status, 2);
  EXPECT_NE(v.err.find("member \"WITHOUT.TXT\": " + reason), std::string::npos) << v.err;
}

}  // namespace
