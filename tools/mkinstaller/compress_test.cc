// build --compress: the same bytes whatever the number of worker threads,
// and the level the option takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/format.h"
#include "archive/unpack.h"
#include "archive/validate.h"
#include "platform/file.h"
#include "tests/support.h"
#include "tools/mkinstaller/build.h"

namespace {

// Text that compresses well, and differs from line to line.
std::string text(size_t size) {
  std::string s;
  for (unsigned i = 0; s.size() < size; i++)
    s += "line " + std::to_string(i * 7919 % 100003) + ": the quick brown fox\n";
  s.resize(size);
  return s;
}

int build_with(const Scratch& s, const char* out, int level, unsigned workers) {
  BuildRequest request;
  request.out = s.path(out);
  request.stub = stub_path();
  request.manifest = s.path("manifest");
  request.argv0 = MKINSTALLER;
  request.compress_level = level;
  request.workers = workers;
  return build_installer(request);
}

TEST(Compress, TheSameBytesWhateverTheNumberOfWorkers) {
  Scratch s;
  // The workers take jobs of 4 MiB (four times the window): this member
  // makes three of them.
  write_file(s.path("big.txt"), text(9 << 20));
  write_file(s.path("small.txt"), text(100000));
  // And a copy of a member, which names that member's offset, and enough
  // small members for a dictionary, which every frame then refers to.
  std::string manifest =
      "dir .\nfile big.txt BIG.TXT\nfile small.txt SMALL.TXT\nfile small.txt COPY.TXT\n";
  uint64_t small_bytes = 0;
  for (unsigned i = 0; i < 70; i++) {
    std::string name = "m" + std::to_string(i) + ".txt";
    std::string data = "member " + std::to_string(i) + "\n" + text(6000 + 10 * i);
    write_file(s.path(name), data);
    small_bytes += data.size();
    manifest += "file " + name + "\n";
  }
  write_file(s.path("manifest"), manifest);
  setenv("SOURCE_DATE_EPOCH", "759638100", 1);
  ASSERT_EQ(build_with(s, "one", 3, 1), 0);
  ASSERT_EQ(build_with(s, "four", 3, 4), 0);
  ASSERT_EQ(build_with(s, "default", 3, 0), 0);
  unsetenv("SOURCE_DATE_EPOCH");
  const std::string one = read_file(s.path("one"));
  EXPECT_TRUE(one == read_file(s.path("four")));
  EXPECT_TRUE(one == read_file(s.path("default")));

  int fd = file_open_read(s.path("one").c_str());
  ArchiveInfo info;
  ArchiveFault fault;
  ASSERT_EQ(validate_archive(fd, &info, &fault), 0) << fault.text;
  EXPECT_EQ(check_compressed_members(fd, &info, &fault), 0) << fault.text;
  file_close(fd);
  EXPECT_NE(info.dictionary_offset, 0u);
  EXPECT_EQ(info.compressed, 72u);
  EXPECT_EQ(info.copies, 1u);
  EXPECT_EQ(info.unpacked_bytes, (9u << 20) + 200000 + small_bytes);
  EXPECT_LT(info.member_bytes, info.unpacked_bytes / 4);
}

TEST(Compress, TheLevelIsOneTo22) {
  Scratch s;
  write_file(s.path("a.txt"), text(50000));
  write_file(s.path("manifest"), "dir .\nfile a.txt\n");
  struct Case {
    const char* option;
    const char* error;  // nullptr: built
  };
  const Case cases[] = {
      {"--compress", nullptr},
      {"--compress=1", nullptr},
      {"--compress=22", nullptr},
      {"--compress=0", "build: --compress=LEVEL takes a level from 1 to 22, not \"0\""},
      {"--compress=23", "build: --compress=LEVEL takes a level from 1 to 22, not \"23\""},
      {"--compress=", "build: --compress=LEVEL takes a level from 1 to 22, not \"\""},
      {"--compress=-1", "build: --compress=LEVEL takes a level from 1 to 22, not \"-1\""},
      {"--compress=9x", "build: --compress=LEVEL takes a level from 1 to 22, not \"9x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    RunResult r = run_process({MKINSTALLER, "build", "-o", "out", "--stub", stub_path(), c.option,
                               "manifest"},
                              s.dir);
    if (!c.error) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("mkinstaller: ") + c.error + " (see 'mkinstaller build --help')\n");
  }
}

}  // namespace
