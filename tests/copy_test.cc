// Members stored once: packages built by the real mkinstaller with
// --compress, where members of the same bytes are copies of the first,
// listed, verified, extracted and installed by real installers in scratch
// directories; and copy markers written by hand that validation refuses.
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/same.h"
#include "archive/unpack.h"
#include "platform/file.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

// Dates are packed in local time: the packer runs in UTC, as install_bytes
// runs the installer, so a member gets its source's time back.
const std::vector<std::string> PACKER_ENV = {"TZ=UTC0", "SOURCE_DATE_EPOCH"};

// Relative names in args are taken from cwd: "extract setup out" run in a scratch directory leaves
// its tree in that directory's "out".
RunResult mkinstaller(const std::vector<std::string>& args, const std::string& cwd) {
  return run_packer(MKINSTALLER, args, cwd, PACKER_ENV);
}

// Leaves the package as "setup" in the scratch directory and returns its bytes. A second build
// there replaces the file, so a test that builds twice writes back the bytes it wants to look at.
std::string build(const Scratch& s, std::vector<std::string> options) {
  return build_in(MKINSTALLER, s, "setup", options, PACKER_ENV);
}

// A source file with its own last-write time.
void write_source(const Scratch& s, const std::string& name, const std::string& data,
                  time_t mtime) {
  // The contents go in before the time is set, since writing would move the last-write time to
  // now.
  write_file(s.path(name), data);
  utimbuf times = {mtime, mtime};
  // A fatal failure here returns from this helper alone; the calling test goes on and fails as a
  // whole at its end.
  ASSERT_EQ(utime(s.path(name).c_str(), &times), 0);
}

// A file's contents, mode and time.
std::string file_of(const std::string& path) {
  // One string holds all three, so a single comparison of maps covers them. The mode appears in
  // decimal: 0644 reads as 420 and 0755 as 493.
  return read_file(path) + "|" + std::to_string(mode_of(path)) + "|" +
         std::to_string(mtime_of(path));
}

// Every regular file under dir, by its path relative to dir.
std::map<std::string, std::string> tree_of(const std::string& dir) {
  std::map<std::string, std::string> tree;
  // Directories are left out, so an empty one or a wrong directory mode does not show in a
  // comparison of trees.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) tree[fs::relative(e.path(), dir).string()] = file_of(e.path());
  return tree;
}

// One letter per record, so a position in the string is also the index in f. Directories, keep
// switches, commands and the digest record all come out as a dot.
std::string kinds_of(const std::vector<FoundRecord>& f) {
  std::string kinds;
  for (const FoundRecord& r : f)
    kinds += r.kind() == REC_ZSTD   ? 'Z'
             : r.kind() == REC_SAME ? 'S'
             : r.kind() == REC_FILE ? 'F'
                                    : '.';
  return kinds;
}

TEST(Copies, StoredAndCompressedCopiesInstallAsTheirSourcesWithTheirOwnDates) {
  Scratch s;
  // Member i is dated i hours later, which keeps the seconds even and gives every source a date of
  // its own. A copy that took over the date of its first member would be noticed.
  const time_t day = 759638100;  // 1994-01-27 02:35:00 UTC: even seconds
  // The interpreter line matters: a file beginning with it is expected to be installed executable,
  // and its copy must come out executable too.
  const std::string script = "#!/bin/sh\n" + lines_of_text(5000, 7);
  struct Source {
    const char* file;
    const char* member;  // where it is installed
    std::string data;
  };
  // The order of this table carries meaning: it sets the dates, the place of "dir SUB" and the
  // record indexes used further down. Equal helper arguments give equal bytes. The tiny and small
  // pairs stand on the two sides of the limit, at RECORD_HEADER_SIZE bytes and one more.
  const std::vector<Source> sources = {
      {"text.txt", "TEXT.TXT", lines_of_text(300000)},
      {"noise.bin", "NOISE.BIN", pattern(200000, 3)},
      {"tiny", "TINY.DAT", pattern(RECORD_HEADER_SIZE, 4)},  // no longer than a marker
      {"small", "SMALL.DAT", pattern(RECORD_HEADER_SIZE + 1, 5)},
      {"empty", "EMPTY.DAT", ""},
      {"text-copy.txt", "SUB/COPY.TXT", lines_of_text(300000)},
      {"noise-copy.bin", "SUB/COPY.BIN", pattern(200000, 3)},
      {"tiny-copy", "SUB/TINY.DAT", pattern(RECORD_HEADER_SIZE, 4)},
      {"small-copy", "SUB/SMALL.DAT", pattern(RECORD_HEADER_SIZE + 1, 5)},
      {"empty-copy", "SUB/EMPTY.DAT", ""},
      {"run.sh", "SUB/RUN.SH", script},
      {"run-copy.sh", "SUB/RUN2.SH", script},
      {"other.txt", "SUB/OTHER.TXT", lines_of_text(300000, 1)},  // the same length, other bytes
      {"text-again.txt", "SUB/AGAIN.TXT", lines_of_text(300000)},
  };
  std::string manifest = "dir .\n";
  for (size_t i = 0; i < sources.size(); i++) {
    const Source& src = sources[i];
    write_source(s, src.file, src.data, day + 3600 * (time_t)i);
    // Entry 5 is the first to be installed under SUB. The directory line stays in force for the
    // file lines after it, so those give only the last part of the member's path.
    if (i == 5) manifest += "dir SUB\n";
    manifest +=
        "file " + std::string(src.file) + " " + fs::path(src.member).filename().string() + "\n";
  }
  write_file(s.path("manifest"), manifest);
  const std::string packed = build(s, {"--compress=19,frames"});
  const std::string stored = build(s, {});
  // Written out in full, the four texts and two noise files alone take 1600000 bytes. The packed
  // form needs one noise file of 200000 bytes and some compressed text, so the margin leaves ample
  // room.
  EXPECT_LT(packed.size() + 800000, stored.size());

  // The later members of the same bytes are copies of the first one, a
  // compressed member's marker or a stored one's record, unless they are
  // no longer than a marker; an empty one is never a copy.
  write_file(s.path("setup"), packed);
  std::vector<FoundRecord> f = records_of(s.path("setup"));
  // Fatal, because the indexes below rest on this layout: 1 is the marker of TEXT.TXT, 3
  // NOISE.BIN, 5 the first SMALL.DAT and 16 the marker of RUN.SH. The last dot is the digest
  // record.
  ASSERT_EQ(kinds_of(f), ".ZFFFFF.SFSFFSFFZFSFZFSF.");
  // Returns the offset named by the copy marker in front of the member. Record names carry no
  // directory, so SMALL.DAT occurs twice; the first has no copy marker before it and is passed
  // over.
  auto copied = [&](const char* name) {
    for (size_t i = 1; i < f.size(); i++)
      if (f[i].name() == name && f[i - 1].kind() == REC_SAME) {
        // The copy's own record must hold no data, or the bytes would be stored twice after all.
        EXPECT_EQ(record_size(&f[i].header), 0u);
        return (uint64_t)copy_marker_member(&f[i - 1].header);
      }
    // The lambda returns a value, so a fatal assertion cannot be used in it. The 0 returned here
    // then fails the caller's comparison as well, as no record starts at offset 0 of an installer.
    ADD_FAILURE() << name << " is no copy";
    return (uint64_t)0;
  };
  // A copy of a compressed member names the marker, not the file record behind it. AGAIN.TXT must
  // name the first member too, not the nearer COPY.TXT, so copies never form a chain.
  EXPECT_EQ(copied("COPY.TXT"), f[1].offset);
  EXPECT_EQ(copied("AGAIN.TXT"), f[1].offset);
  // A stored member has no marker, so here the offset is that of its file record.
  EXPECT_EQ(copied("COPY.BIN"), f[3].offset);
  EXPECT_EQ(copied("SMALL.DAT"), f[5].offset);
  EXPECT_EQ(copied("RUN2.SH"), f[16].offset);

  RunResult list = mkinstaller({"list", "setup"}, s.dir);
  ASSERT_EQ(list.status, 0) << list.err;
  const std::string marker_at = std::to_string(f[1].offset);
  const std::string same_line = "  same                                      copy of " + marker_at;
  // The line break is part of the search, so a longer number that merely begins with the right
  // digits does not pass.
  EXPECT_NE(list.out.find(same_line + "\n"), std::string::npos) << list.out;
  // COPY.TXT is entry 5 of the table, so its date is 02:35 plus five hours. The size column shows
  // the 0 bytes of its own record; the unpacked size follows at the end of the line.
  const std::string copy_line =
      "  file              0  1994-01-27 07:35:00  SUB/COPY.TXT  copy of ";
  EXPECT_NE(list.out.find(copy_line + "TEXT.TXT at " + marker_at + ", 300000 bytes\n"),
            std::string::npos)
      << list.out;

  RunResult verify = mkinstaller({"verify", "setup"}, s.dir);
  EXPECT_EQ(verify.status, 0) << verify.err;
  // The two sums differ on purpose: member_bytes counts data as it lies in the package, where a
  // copy adds 0, while unpacked counts every source in full, copies included.
  uint64_t member_bytes = 0, unpacked = 0;
  for (const FoundRecord& r : f)
    if (r.kind() == REC_FILE) member_bytes += record_size(&r.header);
  for (const Source& src : sources) unpacked += src.data.size();
  EXPECT_EQ(verify.out,
            "setup: ok, digest matches: 25 records, 14 members (3 compressed, 5 copies), " +
                std::to_string(member_bytes) + " bytes of member data, " +
                std::to_string(unpacked) + " unpacked\n");

  // Each file as its source: contents, date, and the mode its bytes give.
  std::map<std::string, std::string> expected;
  for (size_t i = 0; i < sources.size(); i++)
    expected[sources[i].member] = sources[i].data + "|" +
                                  (sources[i].data == script ? "493" : "420") + "|" +
                                  std::to_string(day + 3600 * (time_t)i);
  Scratch into;
  RunResult run = install_bytes(into, packed);
  ASSERT_EQ(run.status, 0) << run.err;
  // After a successful run the installer itself is gone, so the whole tree can be compared.
  // EXPECT_TRUE reports a difference without printing more than a megabyte of contents.
  EXPECT_TRUE(tree_of(into.dir) == expected);
  EXPECT_EQ(partial_files_in(into.dir), "");

  RunResult x = mkinstaller({"extract", "setup", "out"}, s.dir);
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_TRUE(tree_of(s.path("out")) == expected);
}

// Copies of members inside keep sections and outside them, into a new
// installation and an update: a copy takes the package's bytes, never the
// file a keep section kept or a command changed, and is kept or passed
// over itself like any member.
// With a dictionary the first compressed member stands behind the
// dictionary's records: a copy names that member's marker, never the
// dictionary's, and the packer compares it with its frame unpacked with
// the dictionary.
TEST(Copies, ACopyInAPackageWithADictionaryNamesTheMemberBehindIt) {
  Scratch s;
  std::string manifest = "dir .\n";
  std::map<std::string, std::string> expected;
  for (unsigned i = 0; i < 70; i++) {
    std::string name = "M" + std::to_string(i) + ".TXT";
    // The first line holds the member's number, so no two of the 70 are the same and none becomes
    // a copy. The remaining text comes from five seeds and has much in common, which gives a
    // dictionary something to hold.
    std::string data = "member " + std::to_string(i) + "\n" + lines_of_text(9000 + 10 * i, i % 5);
    write_file(s.path(name), data);
    manifest += "file " + name + "\n";
    expected[name] = data;
  }
  // The same source files are packed again under other names; these two are the only copies in the
  // package.
  manifest += "file M0.TXT FIRST.TXT\nfile M9.TXT NINTH.TXT\n";
  expected["FIRST.TXT"] = expected["M0.TXT"];
  expected["NINTH.TXT"] = expected["M9.TXT"];
  write_file(s.path("manifest"), manifest);
  write_file(s.path("setup"), build(s, {"--compress=19,frames"}));

  std::vector<FoundRecord> f = records_of(s.path("setup"));
  ASSERT_GE(f.size(), 5u);
  ASSERT_EQ(f[1].kind(), REC_ZDICT);
  // The first file record is the dictionary's own member, which also stands in front of the first
  // compressed one. A copy of M0.TXT must not name it by mistake.
  size_t first = 2;
  while (first < f.size() && f[first].kind() != REC_FILE) first++;
  ASSERT_EQ(f[first].name(), "~ZDICT~.DIC");
  ASSERT_EQ(f[first + 1].kind(), REC_ZSTD);
  ASSERT_EQ(f[first + 2].name(), "M0.TXT");
  std::vector<uint64_t> named;
  for (size_t i = 0; i + 1 < f.size(); i++)
    if (f[i].kind() == REC_SAME) named.push_back(copy_marker_member(&f[i].header));
  // The markers were gathered in package order, so the first belongs to FIRST.TXT, the copy of
  // M0.TXT.
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0], f[first + 1].offset);

  RunResult verify = mkinstaller({"verify", "setup"}, s.dir);
  EXPECT_EQ(verify.status, 0) << verify.err;
  Scratch into;
  RunResult run = install_bytes(into, read_file(s.path("setup")));
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<std::string, std::string> got;
  for (const auto& e : fs::directory_iterator(into.dir))
    if (e.is_regular_file()) got[e.path().filename().string()] = read_file(e.path());
  // Equality also shows that the dictionary's member is not left behind as a file, since expected
  // has no such name.
  EXPECT_EQ(got, expected);
}

TEST(Copies, KeepSectionsKeepACopyOrItsSourceAsAnyMember) {
  Scratch s;
  write_source(s, "user.txt", lines_of_text(50000), 759638100);
  write_source(s, "noise.bin", pattern(50000, 2), 759638100 + 7200);
  // The command stands between USER.TXT and its copies. A copy read back from the installed file
  // instead of from the package would hold "x" and a line break.
  write_file(s.path("manifest"),
             "dir .\n"
             "keep\n"
             "file user.txt USER.TXT\n"
             "file noise.bin NOISE.BIN\n"
             "endkeep\n"
             "exec echo x >USER.TXT\n"
             "file user.txt COPY.TXT\n"
             "file noise.bin COPY.BIN\n"
             "keep\n"
             "file user.txt KEPT.TXT\n"
             "file noise.bin KEPT.BIN\n"
             "endkeep\n");
  const std::string packed = build(s, {"--compress=19,frames"});
  write_file(s.path("setup"), packed);
  // The sources lie in the first keep section, at 2 to 4. The second section's members are copies
  // as well, at 12 to 15, so a marker must be kept or passed over together with its member.
  EXPECT_EQ(kinds_of(records_of(s.path("setup"))), "..ZFF..SFSF.SFSF..");
  const std::string user = lines_of_text(50000), noise = pattern(50000, 2);
  struct Case {
    const char* what;
    std::map<std::string, std::string> before, after;
  };
  // In the update NOISE.BIN and KEPT.BIN stay absent although nothing stands in their place, yet
  // COPY.BIN still gets the noise. In the new installation the empty NOISE.BIN is filled, while
  // KEPT.BIN keeps its contents.
  const Case cases[] = {
      {"update: keep sections passed over",
       {{"CONFIG.DAT", "settings"}, {"USER.TXT", "the user's"}, {"KEPT.TXT", "kept"}},
       {{"CONFIG.DAT", "settings"},
        {"USER.TXT", "x\n"},
        {"COPY.TXT", user},
        {"COPY.BIN", noise},
        {"KEPT.TXT", "kept"}}},
      {"new installation: only missing or empty files written",
       {{"USER.TXT", "the user's"}, {"NOISE.BIN", ""}, {"KEPT.BIN", "kept"}},
       {{"USER.TXT", "x\n"},
        {"NOISE.BIN", noise},
        {"COPY.TXT", user},
        {"COPY.BIN", noise},
        {"KEPT.TXT", user},
        {"KEPT.BIN", "kept"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    for (const auto& [name, data] : c.before) write_file(dir.path(name), data);
    RunResult r = install_bytes(dir, packed);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> after;
    for (const auto& e : fs::directory_iterator(dir.dir))
      after[e.path().filename().string()] = read_file(e.path().string());
    EXPECT_TRUE(after == c.after);
    // Each copy has its own source's date, two hours apart, even where the member it names was
    // passed over.
    EXPECT_EQ(mtime_of(dir.path("COPY.TXT")), 759638100);
    EXPECT_EQ(mtime_of(dir.path("COPY.BIN")), 759638100 + 7200);
  }
}

TEST(Copies, AMalformedCopyMarkerIsADamagedPackage) {
  // The members a copy may name, and one copy.
  Records base;
  put(&base, REC_DIR, ".");
  // Each offset is taken before its record is appended, so it is where that record starts. For the
  // compressed member and the copy this is the marker, with the file record one header further on.
  const uint64_t stored = next_offset(base);
  put(&base, REC_FILE, "A.TXT", PACKED_TIME, PACKED_DATE, "a stored member's data");
  const uint64_t packed = next_offset(base);
  put_compressed(&base, "B.TXT", PACKED_TIME, PACKED_DATE, lines_of_text(1000));
  const uint64_t copy = next_offset(base);
  put_copy(&base, stored, "C.TXT", PACKED_TIME, PACKED_DATE);
  const uint64_t at = next_offset(base);  // where each case's records begin

  // A poke of 0 means no change, so byte 0 cannot be altered this way. Any other value sets the
  // byte at that index to 1 after a well-formed marker was encoded.
  auto marker = [](uint64_t member_at, size_t poke = 0) {
    RecordHeader h;
    copy_marker_encode(&h, (uint32_t)member_at);
    if (poke) h.bytes[poke] = 1;
    return h;
  };
  RecordHeader zstd;
  marker_encode(&zstd, 1000);
  struct Case {
    const char* what;
    std::vector<RecordHeader> headers;  // after the base, each record without data
    uint64_t fault_at;
    std::string reason;     // "": installed
    std::string data = "";  // after the last header
  };
  RecordHeader member, holding;
  record_encode(&member, REC_FILE, "D.TXT", PACKED_TIME, PACKED_DATE, 0);
  // The size of 5 matches the "hello" its case appends, so the data itself is well placed and only
  // its presence behind a copy marker is wrong.
  record_encode(&holding, REC_FILE, "D.TXT", PACKED_TIME, PACKED_DATE, 5);
  RecordHeader exec;
  // Should the command run in spite of the damage, the file RAN would give it away.
  record_encode(&exec, REC_EXEC, "touch RAN");
  const std::string not_start = "copy marker: offset ";
  // The fault lies at the first added record, at, except where the member record itself is wrong,
  // one header later. The offsets refused are near misses: in "naming a later member" the marker
  // is at at, one member follows, and at + 2 * RECORD_HEADER_SIZE is a real member, but not an
  // earlier one.
  const Case cases[] = {
      {"copies of a stored and a compressed member",
       {marker(stored), member, marker(packed), member},
       0,
       ""},
      {"at the end of the archive",
       {marker(stored)},
       at,
       "copy marker not followed by a member record"},
      {"its member record holding data",
       {marker(stored), holding},
       at + RECORD_HEADER_SIZE,
       "copy marker: the member after it holds 5 bytes of data, not 0",
       "hello"},
      {"in front of a command",
       {marker(stored), exec, member},
       at,
       "copy marker not followed by a member record"},
      {"in front of a compressed-member marker",
       {marker(stored), zstd, member},
       at,
       "copy marker not followed by a member record"},
      {"in front of another copy marker",
       {marker(stored), marker(stored), member},
       at,
       "copy marker not followed by a member record"},
      {"behind a compressed-member marker",
       {zstd, marker(stored), member},
       at,
       "compressed-member marker not followed by a member record"},
      {"naming a later member",
       {marker(at + 2 * RECORD_HEADER_SIZE), member, member},
       at,
       not_start + std::to_string(at + 2 * RECORD_HEADER_SIZE) +
           " is not the start of an earlier member"},
      {"naming itself",
       {marker(at), member},
       at,
       not_start + std::to_string(at) + " is not the start of an earlier member"},
      {"naming a compressed member's record, behind its marker",
       {marker(packed + RECORD_HEADER_SIZE), member},
       at,
       not_start + std::to_string(packed + RECORD_HEADER_SIZE) +
           " is not the start of an earlier member"},
      {"naming a copy's marker",
       {marker(copy), member},
       at,
       not_start + std::to_string(copy) + " is not the start of an earlier member"},
      {"naming a copy's member record",
       {marker(copy + RECORD_HEADER_SIZE), member},
       at,
       not_start + std::to_string(copy + RECORD_HEADER_SIZE) +
           " is not the start of an earlier member"},
      {"naming the middle of member data",
       {marker(stored + RECORD_HEADER_SIZE + 2), member},
       at,
       not_start + std::to_string(stored + RECORD_HEADER_SIZE + 2) +
           " is not the start of an earlier member"},
      {"naming a directory record",
       {marker(stored - RECORD_HEADER_SIZE), member},
       at,
       not_start + std::to_string(stored - RECORD_HEADER_SIZE) +
           " is not the start of an earlier member"},
      {"a padding byte that is not zero",
       {marker(stored, RECORD_HEADER_SIZE - 1), member},
       at,
       "copy marker: the bytes after the offset are not zero"},
      {"a reserved field that is not zero",
       {marker(stored, RESERVED_OFFSET), member},
       at,
       "copy marker: reserved field is not zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a fresh copy of the base, so records of one case never reach the
    // next.
    Records r = base;
    for (const RecordHeader& h : c.headers) put_header(&r, h);
    r.bytes += c.data;
    Scratch dir;
    write_installer(dir.path("setup"), r);
    RunResult v = mkinstaller({"verify", "setup"}, dir.dir);
    RunResult i = run_installer(dir.path("setup"), dir.dir);
    if (c.reason.empty()) {
      EXPECT_EQ(v.status, 0) << v.err;
      EXPECT_EQ(i.status, 0) << i.err;
      // C.TXT comes from the copy in the base. D.TXT is written twice, first from the stored
      // member and then from the compressed one, so both kinds of source are used.
      EXPECT_EQ(read_file(dir.path("C.TXT")), "a stored member's data");
      EXPECT_EQ(read_file(dir.path("D.TXT")), lines_of_text(1000)) << "the later copy wins";
      continue;
    }
    // Verify and the installer must agree on offset and reason; only the words around them differ.
    const std::string damaged = "damaged at offset " + std::to_string(c.fault_at) + ": " + c.reason;
    EXPECT_EQ(v.status, 2);
    EXPECT_EQ(v.err, "mkinstaller: setup: " + damaged + "\n");
    EXPECT_EQ(i.status, 2);
    EXPECT_EQ(i.err, "installer: " + dir.path("setup") + ": damaged package at offset " +
                         std::to_string(c.fault_at) + ": " + c.reason + "\n");
    // The good records of the base come before the fault, so A.TXT would be here if installing
    // began before the whole archive was validated.
    EXPECT_EQ(names_in(dir.dir), (std::set<std::string>{"setup"})) << "nothing run or made";
  }
}

TEST(Copies, ADamagedFrameFailsItsMemberAndEveryCopyOfIt) {
  Scratch s;
  write_file(s.path("a.txt"), lines_of_text(200000, 1));
  write_file(s.path("next.txt"), lines_of_text(200000, 3));
  write_file(s.path("manifest"),
             "dir .\n"
             "file a.txt OLD.TXT\n"
             "file a.txt COPY.TXT\n"
             "file next.txt NEXT.TXT\n"
             "file a.txt AGAIN.TXT\n");
  const std::string with_digest = build(s, {"--compress=19,frames"});
  const std::string plain = build(s, {"--compress=19,frames", "--no-digest"});
  write_file(s.path("setup"), plain);
  std::vector<FoundRecord> f = records_of(s.path("setup"));
  // OLD.TXT has its frame at 2, with copies at 4 and 8. NEXT.TXT at 6 has a frame of its own
  // between them.
  ASSERT_EQ(kinds_of(f), ".ZFSFZFSF");
  // The last byte of the frame: its checksum.
  const uint64_t checksum = f[2].offset + RECORD_HEADER_SIZE + record_size(&f[2].header) - 1;
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  };
  // Flipping one bit always changes the byte and keeps the length, so the records still fit
  // together. The offset found in the plain package also holds for the other, where the digest
  // record comes after the members.
  auto damaged = [&](std::string bytes) {
    bytes[checksum] = (char)(bytes[checksum] ^ 0x20);
    return bytes;
  };
  // Status 1 means that the run went through and some items failed; status 2 means that the
  // package was refused.
  const Case cases[] = {
      {"no digest: found as the frames are unpacked", damaged(plain), 1},
      {"with the digest: refused before anything is done", damaged(with_digest), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    // Two of the three members have an older file in place and AGAIN.TXT has none, so a failure
    // must neither replace a file nor create one.
    write_file(dir.path("OLD.TXT"), "the old file");
    write_file(dir.path("COPY.TXT"), "the old copy");
    RunResult r = install_bytes(dir, c.bytes);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(read_file(dir.path("OLD.TXT")), "the old file");
    EXPECT_EQ(read_file(dir.path("COPY.TXT")), "the old copy");
    EXPECT_FALSE(exists(dir.path("AGAIN.TXT")));
    EXPECT_TRUE(exists(dir.path("setup"))) << "kept for another run";
    EXPECT_EQ(partial_files_in(dir.dir), "");
    // The digest covers the whole package, so here even the undamaged NEXT.TXT must not be
    // written.
    if (c.status == 2) {
      EXPECT_NE(r.err.find(": the digest does not match"), std::string::npos) << r.err;
      EXPECT_FALSE(exists(dir.path("NEXT.TXT")));
      continue;
    }
    for (const char* name : {"OLD.TXT", "COPY.TXT", "AGAIN.TXT"})
      EXPECT_NE(r.err.find(std::string(name) +
                           ": compressed data damaged: their checksum does not match"),
                std::string::npos)
          << r.err;
    // One damaged frame counts once for each member that needs it: the first and its two copies.
    EXPECT_NE(r.err.find("3 items failed"), std::string::npos) << r.err;
    // NEXT.TXT comes after two failed members and before the third, so the run must go on past a
    // failure.
    EXPECT_TRUE(read_file(dir.path("NEXT.TXT")) == lines_of_text(200000, 3));
  }
}

}  // namespace
