// Packages with a digest, as users meet them: built by the real mkinstaller,
// damaged one byte at a time, then checked by `mkinstaller verify` and run
// as real installers in scratch directories.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/digest.h"
#include "archive/reader.h"
#include "archive/validate.h"
#include "platform/file.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> PACKER_ENV = {"TZ=UTC0", "SOURCE_DATE_EPOCH=759638100"};

RunResult mkinstaller(const std::vector<std::string>& args, const std::string& cwd) {
  return run_packer(MKINSTALLER, args, cwd, PACKER_ENV);
}

// A small package with every part a damage can hit: the image, a member's
// header and data, and a command whose effect shows that it ran.
struct Package {
  Scratch s;
  std::string with_digest, plain;
  Package() {
    write_file(s.path("member.dat"), pattern(40000, 5));
    write_file(s.path("manifest"),
               "dir DATA\n"
               "file member.dat MEMBER.DAT\n"
               "dir .\n"
               "exec touch RAN\n");
    with_digest = build("setup", {});
    plain = build("plain", {"--no-digest"});
  }
  std::string build(const char* out, std::vector<std::string> options) {
    return build_in(MKINSTALLER, s, out, options, PACKER_ENV);
  }
};

// Everything under dir, by its path relative to dir, with a file's contents.
std::map<std::string, std::string> tree_of(const std::string& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    tree[fs::relative(e.path(), dir).string()] = e.is_directory() ? "<dir>" : read_file(e.path());
  return tree;
}

TEST(DigestPackage, ListShowsTheDigestAndVerifyReadsEveryByte) {
  Package p;
  const std::string& file = p.with_digest;
  uint64_t at = file.size() - TRAILER_SIZE - RECORD_HEADER_SIZE;
  std::string hex;
  char two[3];
  for (size_t i = 0; i < DIGEST_SIZE; i++) {
    snprintf(two, sizeof two, "%02x", (unsigned char)file[at + DIGEST_OFFSET + i]);
    hex += two;
  }
  RunResult list = mkinstaller({"list", "setup"}, p.s.dir);
  ASSERT_EQ(list.status, 0) << list.err;
  std::string offset = std::to_string(at);
  EXPECT_EQ(list.out.substr(list.out.rfind('\n', list.out.size() - 2) + 1),
            std::string(10 - offset.size(), ' ') + offset +
                "  digest                                    " + hex + "\n");
  RunResult v = mkinstaller({"verify", "setup"}, p.s.dir);
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, "setup: ok, digest matches: 5 records, 1 member, 40000 bytes of member data\n");
}

// A byte of an ELF image outside everything that is loaded or read to
// find where the image ends: the first byte of section 1's header.
uint64_t image_byte_nobody_runs(const std::string& file) {
  uint64_t shoff = 0;
  for (int i = 7; i >= 0; i--) shoff = (shoff << 8) | (unsigned char)file[0x28 + i];
  return shoff + 64;
}

TEST(DigestPackage, OneDamagedByteIsRefusedByVerifyAndByTheInstaller) {
  Package p;
  const std::string& good = p.with_digest;
  std::vector<FoundRecord> f = records_of(p.s.path("setup"));
  // dir, file, dir, exec, digest
  ASSERT_EQ(f.size(), 5u);
  ASSERT_EQ(f[4].kind(), REC_DIGEST);
  const uint64_t member = f[1].offset, exec = f[3].offset, digest = f[4].offset;

  auto flipped = [&](uint64_t at) {
    std::string b = good;
    b[at] = (char)(b[at] ^ 0x20);
    return b;
  };
  // The digest record moved in front of the command, with the digest it holds.
  std::string moved = good.substr(0, exec) + good.substr(digest, RECORD_HEADER_SIZE) +
                      good.substr(exec, RECORD_HEADER_SIZE) + good.substr(good.size() - 4);
  struct Case {
    const char* what;
    std::string bytes;
    const char* verify_says;  // after "mkinstaller: FILE: "
    const char* installer_says;
  };
  const std::string mismatch =
      "damaged package at offset " + std::to_string(digest) + ": the digest does not match";
  const std::string misplaced = "damaged package at offset " + std::to_string(exec) +
                                ": digest record stands in front of another record";
  const Case cases[] = {
      // The name index of the image's section 1: a byte the loader never
      // reads, so the damaged program still starts and checks itself.
      {"a byte of the image", flipped(image_byte_nobody_runs(good)),
       "damaged: the digest does not match", mismatch.c_str()},
      {"a byte of the member data", flipped(member + RECORD_HEADER_SIZE + 20000),
       "damaged: the digest does not match", mismatch.c_str()},
      {"a byte of the member's name", flipped(member + NAME_OFFSET),
       "damaged: the digest does not match", mismatch.c_str()},
      {"a byte of the command text", flipped(exec + NAME_OFFSET + 6),
       "damaged: the digest does not match", mismatch.c_str()},
      {"a byte of the digest", flipped(digest + DIGEST_OFFSET + 15),
       "damaged: the digest does not match", mismatch.c_str()},
      {"the digest record in front of another record", moved, "damaged at offset",
       misplaced.c_str()},
      {"a byte of the digest record's padding", flipped(digest + RECORD_HEADER_SIZE - 1),
       "damaged at offset", "the six bytes after the digest are not zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.bytes.size(), good.size());
    Scratch dir;
    write_file(dir.path("copy"), c.bytes);
    RunResult v = mkinstaller({"verify", "copy"}, dir.dir);
    EXPECT_EQ(v.status, 2);
    EXPECT_EQ(v.out, "");
    EXPECT_EQ(v.err.rfind(std::string("mkinstaller: copy: ") + c.verify_says, 0), 0u) << v.err;

    fs::remove(dir.path("copy"));
    RunResult r = install_bytes(dir, c.bytes);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.installer_says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(tree_of(dir.dir).size(), 1u) << "nothing but the installer, which is kept";
    EXPECT_TRUE(exists(dir.path("setup")));
  }
}

TEST(DigestPackage, APlainPackageAndAReaderThatKnowsNoDigestInstallTheSameTree) {
  Package p;
  // The digest record is the one difference: the plain archive's records
  // and trailer are the same bytes.
  const size_t end = p.plain.size() - TRAILER_SIZE;
  EXPECT_TRUE(p.with_digest.substr(0, end) == p.plain.substr(0, end));
  EXPECT_EQ(p.with_digest.size(), p.plain.size() + RECORD_HEADER_SIZE);
  EXPECT_EQ(p.with_digest.substr(p.with_digest.size() - 4), p.plain.substr(end));
  RunResult v = mkinstaller({"verify", "plain"}, p.s.dir);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("plain: ok, no digest: 4 records", 0), 0u) << v.out;

  // The walk with the reading operations alone, which know no kind: the
  // digest record is one more header of a kind outside the format's own,
  // with a name ended inside its field and no data, and the walk ends
  // with the read of the trailer.
  PlainWalk walk = plain_walk(p.s.path("setup"));
  EXPECT_EQ(walk.stopped_at, (long long)(p.with_digest.size() - TRAILER_SIZE));
  ASSERT_EQ(walk.headers.size(), 5u);
  const RecordHeader& h = walk.headers.back();
  for (uint16_t known :
       {REC_DIR, REC_KEEP_ON, REC_KEEP_OFF, REC_DELETE, REC_FILE, REC_EXEC, REC_STAMP})
    EXPECT_NE(record_kind(&h), known);
  char name[NAME_BUFFER_SIZE];
  EXPECT_TRUE(record_name(&h, name)) << "the digest field ends as a name does";

  // The run dispatches on the format's kinds alone: both install the same.
  Scratch a, b;
  RunResult ra = install_bytes(a, p.with_digest), rb = install_bytes(b, p.plain);
  ASSERT_EQ(ra.status, 0) << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.err;
  auto tree = tree_of(a.dir);
  EXPECT_TRUE(tree == tree_of(b.dir));
  EXPECT_EQ(tree.size(), 3u);  // DATA, DATA/MEMBER.DAT, RAN
  EXPECT_TRUE(tree["DATA/MEMBER.DAT"] == pattern(40000, 5));
  EXPECT_EQ(mtime_of(a.path("DATA/MEMBER.DAT")), mtime_of(b.path("DATA/MEMBER.DAT")));
}

}  // namespace
