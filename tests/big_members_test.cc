// Members carried in parts (archive/big.h), made with a tiny part size so
// that a member of a few MiB goes through every path a member of 4 GiB or
// more takes: the installer and extract write the whole member under its
// real name with flat memory, validation reads every part, and an earlier
// installer leaves the member out without writing anything wrong.
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/big.h"
#include "archive/long.h"
#include "archive/meta.h"
#include "tests/support.h"

namespace {

constexpr uint16_t DATE = 0x1C3B, TIME = 0x1460;  // 1994-01-27 02:35:00

// Bytes that differ from part to part, so that a part written at the wrong
// place shows.
std::string contents(size_t length) {
  std::string s(length, '\0');
  for (size_t i = 0; i < length; i++) s[i] = (char)((i * 7 + i / 4093) & 0xff);
  return s;
}

// The records of a member of data carried in parts of part_size, named
// name in the target directory dir (its plain path), as the packer lays
// them out.
void put_big(Records* r, const std::string& dir, const std::string& name, const std::string& data,
             uint32_t part_size) {
  for (size_t i = 0; i < long_piece_count(name.size()); i++) {
    RecordHeader h;
    long_piece_encode(&h, name, i);
    put_u16(h.bytes + KIND_OFFSET, REC_BIG_NAME);
    put_header(r, h);
  }
  const uint64_t parts = big_part_count(data.size(), part_size);
  for (uint64_t part = 0; part < parts; part++) {
    RecordHeader marker;
    BigPart p = {data.size(), part_size, (uint32_t)part};
    big_marker_encode(&marker, &p);
    put_header(r, marker);
    put(r, REC_FILE, BIG_SCRATCH_NAME, TIME, DATE,
        data.substr(part * part_size, big_part_length(data.size(), part_size, part)));
  }
  put(r, REC_DELETE,
      (dir == "." ? std::string(BIG_SCRATCH_NAME) : dir + "\\" + BIG_SCRATCH_NAME).c_str());
}

const std::string BIG = contents(3 * 1024 * 1024 + 123);

// dir ., a member in parts with a mode, DATA\ and a second one there, and
// a plain member behind them.
Records package() {
  Records r;
  put(&r, REC_DIR, ".");
  RecordHeader meta;
  FileMeta m = {META_MODE | META_DATE, 0640, 1700000001, 5};
  meta_marker_encode(&meta, &m);
  put_header(&r, meta);
  put_big(&r, ".", "model-weights.bin", BIG, 16384);
  put(&r, REC_DIR, "DATA");
  put_big(&r, "DATA", "disk.img", BIG.substr(0, 4096 * 3), 4096);
  put(&r, REC_FILE, "AFTER.TXT", TIME, DATE, "after\n");
  return r;
}

TEST(BigMembers, InstallVerifyAndExtractWholeUnderTheirRealNames) {
  Scratch s;
  write_installer(s.path("setup"), package());
  RunResult verify = run_process({MKINSTALLER, "verify", s.path("setup")}, s.dir);
  EXPECT_EQ(verify.status, 0) << verify.err;
  Scratch dir;
  RunResult run = install_bytes(dir, read_file(s.path("setup")));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(read_file(dir.path("model-weights.bin")) == BIG);
  EXPECT_EQ(mode_of(dir.path("model-weights.bin")), 0640u);
  EXPECT_TRUE(read_file(dir.path("DATA/disk.img")) == BIG.substr(0, 4096 * 3));
  EXPECT_EQ(read_file(dir.path("DATA/AFTER.TXT")), "after\n");
  EXPECT_FALSE(path_exists(dir.path(BIG_SCRATCH_NAME).c_str()));
  RunResult extract = run_process({MKINSTALLER, "extract", s.path("setup"), s.path("out")}, s.dir);
  ASSERT_EQ(extract.status, 0) << extract.err;
  EXPECT_TRUE(read_file(s.path("out/model-weights.bin")) == BIG);
  EXPECT_TRUE(read_file(s.path("out/DATA/disk.img")) == BIG.substr(0, 4096 * 3));
  EXPECT_FALSE(path_exists(s.path(std::string("out/") + BIG_SCRATCH_NAME).c_str()));
}

// An earlier installer writes each part to the scratch name, deletes it,
// and installs everything else as it always did.
TEST(BigMembers, AnEarlierInstallerLeavesThemOutAndWritesNothingWrong) {
  Scratch s;
  write_installer(s.path("setup"), package(), EARLIER_STUB);
  Scratch dir;
  RunResult run = install_bytes(dir, read_file(s.path("setup")));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(path_exists(dir.path("model-weights.bin").c_str()));
  EXPECT_FALSE(path_exists(dir.path(BIG_SCRATCH_NAME).c_str()));
  EXPECT_FALSE(path_exists(dir.path(std::string("DATA/") + BIG_SCRATCH_NAME).c_str()));
  EXPECT_EQ(read_file(dir.path("DATA/AFTER.TXT")), "after\n");
}

// Through the packer: a tiny part size (MKINSTALLER_PART_SIZE) carries
// every member longer than it in parts, as members of 4 GiB or more are.
constexpr uint32_t PART = 16384;
const std::vector<std::string> PARTS_ENV = {"MKINSTALLER_PART_SIZE=" + std::to_string(PART)};

// A member in 193 parts (far more records than an entry keeps), its second
// name in DATA\ (a copy of it would be a copy of parts), a member of one
// part's size exactly, which fits a record, and one byte more, which does
// not; all of them compressible, which parts never are.
void write_sources(const Scratch& s) {
  write_file(s.path("weights.bin"), BIG);
  write_file(s.path("exact.bin"), BIG.substr(0, PART));
  write_file(s.path("over.bin"), BIG.substr(0, PART + 1));
  write_file(s.path("note.txt"), "note\n");
  write_file(s.path("manifest"),
             "metadata\nproduct Big\ndir .\nfile weights.bin\nfile exact.bin\nfile over.bin\n"
             "dir DATA\nfile weights.bin model-weights-with-a-long-name.bin\nfile note.txt\n");
}

TEST(BigMembers, ThePackerWritesThemInPartsThatInstallVerifyListAndExtract) {
  Scratch s;
  write_sources(s);
  const std::string setup = build_in(MKINSTALLER, s, "setup", {"--compress"}, PARTS_ENV);
  // Stored: both big members' bytes stand in the file as they are.
  EXPECT_GT(setup.size(), 2 * BIG.size());
  RunResult verify = run_process({MKINSTALLER, "verify", s.path("setup")}, s.dir);
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_NE(verify.out.find(", 5 members (1 compressed)"), std::string::npos) << verify.out;
  RunResult list = run_process({MKINSTALLER, "list", s.path("setup")}, s.dir);
  ASSERT_EQ(list.status, 0) << list.err;
  const std::string parts = "  in 193 parts of 16384 bytes, alias ~BIG~\n";
  EXPECT_NE(list.out.find("weights.bin" + parts), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(std::to_string(BIG.size()) + "  "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("DATA/model-weights-with-a-long-name.bin" + parts), std::string::npos);
  EXPECT_NE(list.out.find("over.bin  in 2 parts of 16384 bytes"), std::string::npos);
  EXPECT_NE(list.out.find("exact.bin  unpacked 16384"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("same"), std::string::npos) << list.out;
  Scratch dir;
  RunResult run = install_bytes(dir, setup);
  ASSERT_EQ(run.status, 0) << run.err;
  RunResult extract = run_process({MKINSTALLER, "extract", s.path("setup"), s.path("out")}, s.dir);
  ASSERT_EQ(extract.status, 0) << extract.err;
  for (const std::string& root : {dir.dir, s.path("out")}) {
    SCOPED_TRACE(root);
    EXPECT_TRUE(read_file(root + "/weights.bin") == BIG);
    EXPECT_TRUE(read_file(root + "/DATA/model-weights-with-a-long-name.bin") == BIG);
    EXPECT_TRUE(read_file(root + "/over.bin") == BIG.substr(0, PART + 1));
    EXPECT_EQ(read_file(root + "/exact.bin"), BIG.substr(0, PART));
    EXPECT_EQ(mtime_of(root + "/weights.bin"), mtime_of(s.path("weights.bin")));
    EXPECT_EQ(names_in(root + "/DATA"),
              (std::set<std::string>{"model-weights-with-a-long-name.bin", "note.txt"}));
  }
}

// An earlier installer given the packer's parts installs the rest and
// leaves no part behind.
TEST(BigMembers, AnEarlierInstallerLeavesThePackersPartsOut) {
  Scratch s;
  write_sources(s);
  RunResult build = run_packer(
      MKINSTALLER, {"build", "-o", "setup", "--stub", EARLIER_STUB, "manifest"}, s.dir, PARTS_ENV);
  ASSERT_EQ(build.status, 0) << build.err;
  Scratch dir;
  RunResult run = install_bytes(dir, read_file(s.path("setup")));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(names_in(dir.dir), (std::set<std::string>{"DATA", "exact.bin"}));
  EXPECT_EQ(names_in(dir.path("DATA")), (std::set<std::string>{"note.txt"}));
}

}  // namespace
