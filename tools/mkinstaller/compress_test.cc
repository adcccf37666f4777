// build --compress: the same bytes whatever the number of worker threads,
// and the level the option takes.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "archive/format.h"
#include "archive/unpack.h"
#include "archive/validate.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/test_hooks.h"
#include "tests/support.h"
#include "tools/mkinstaller/build.h"
#include "tools/mkinstaller/compress.h"
#include "tools/mkinstaller/packer_test_support.h"
#include "tools/mkinstaller/report.h"

namespace {

// Text that compresses well, and differs from line to line.
std::string text(size_t size) {
  std::string s;
  for (unsigned i = 0; s.size() < size; i++)
    s += "line " + std::to_string(i * 7919 % 100003) + ": the quick brown fox\n";
  s.resize(size);
  return s;
}

int build_with(const Scratch& s, const char* out, int level, unsigned workers, bool frames) {
  BuildRequest request;
  request.out = s.path(out);
  request.stub = stub_path();
  request.manifest = s.path("manifest");
  request.argv0 = MKINSTALLER;
  request.compress_level = level;
  request.workers = workers;
  request.frames = frames;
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
  // A frame for each member, and streams, whose trial frames take the
  // workers.
  for (bool frames : {true, false}) {
    SCOPED_TRACE(frames ? "frames" : "streams");
    setenv("SOURCE_DATE_EPOCH", "759638100", 1);
    ASSERT_EQ(build_with(s, "one", 3, 1, frames), 0);
    ASSERT_EQ(build_with(s, "four", 3, 4, frames), 0);
    ASSERT_EQ(build_with(s, "default", 3, 0, frames), 0);
    unsetenv("SOURCE_DATE_EPOCH");
    const std::string one = read_file(s.path("one"));
    EXPECT_TRUE(one == read_file(s.path("four")));
    EXPECT_TRUE(one == read_file(s.path("default")));

    int fd = file_open_read(s.path("one").c_str());
    ArchiveInfo info;
    Archive a;
    archive_open(&a, fd);
    ASSERT_EQ(validate_archive(&a, &info), 0) << a.fault.text;
    EXPECT_EQ(check_compressed_members(&a, &info), 0) << a.fault.text;
    archive_close(&a);
    file_close(fd);
    EXPECT_EQ(info.dictionary_offset != 0, frames);
    // In a stream the copy of SMALL.TXT is a piece again, found in the
    // stream.
    EXPECT_EQ(info.compressed, frames ? 72u : 73u);
    EXPECT_EQ(info.pieces, frames ? 0u : 73u);
    EXPECT_EQ(info.groups, frames ? 0u : 1u);
    EXPECT_EQ(info.copies, frames ? 1u : 0u);
    EXPECT_EQ(info.unpacked_bytes, (9u << 20) + 200000 + small_bytes);
    EXPECT_LT(info.member_bytes, info.unpacked_bytes / 4);
  }
}

TEST(Compress, TheLevelIsOneTo22AndTheWindow1KTo128MLongOrFrames) {
  Scratch s;
  write_file(s.path("a.txt"), text(50000));
  write_file(s.path("manifest"), "dir .\nfile a.txt\n");
  struct Case {
    const char* option;
    const char* error;  // nullptr: built
    int window_log;     // of the stream built; 0: frames
  };
  const char* window_error =
      "build: --compress=LEVEL,WINDOW takes a window of 1K to 128M, a power of two, \"long\" "
      "or \"frames\", not ";
  const Case cases[] = {
      {"--compress", nullptr, 23},
      {"--compress=1", nullptr, 23},
      {"--compress=22", nullptr, 23},
      {"--compress=19,1M", nullptr, 20},
      {"--compress=19,1K", nullptr, 10},
      {"--compress=3,8M", nullptr, 23},
      {"--compress=19,frames", nullptr, 0},
      {"--compress=19,16M", nullptr, 24},
      {"--compress=19,128M", nullptr, 27},
      // As large as the members need, but never below the default.
      {"--compress=19,long", nullptr, 23},
      {"--compress=19,256M", window_error, 0},
      {"--compress=19,Long", window_error, 0},
      {"--compress=19,3M", window_error, 0},
      {"--compress=19,512", window_error, 0},
      {"--compress=19,", window_error, 0},
      {"--compress=,8M", "build: --compress=LEVEL takes a level from 1 to 22, not \"\"", 0},
      {"--compress=0", "build: --compress=LEVEL takes a level from 1 to 22, not \"0\"", 0},
      {"--compress=23", "build: --compress=LEVEL takes a level from 1 to 22, not \"23\"", 0},
      {"--compress=", "build: --compress=LEVEL takes a level from 1 to 22, not \"\"", 0},
      {"--compress=-1", "build: --compress=LEVEL takes a level from 1 to 22, not \"-1\"", 0},
      {"--compress=9x", "build: --compress=LEVEL takes a level from 1 to 22, not \"9x\"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    RunResult r = run_process(
        {MKINSTALLER, "build", "-o", "out", "--stub", stub_path(), c.option, "manifest"}, s.dir);
    if (!c.error) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, no_product_warning("manifest"));
      int fd = file_open_read(s.path("out").c_str());
      ArchiveInfo info;
      ArchiveFault fault;
      ASSERT_EQ(validate_archive(fd, &info, &fault), 0) << fault.text;
      file_close(fd);
      EXPECT_EQ(info.stream_window_log, c.window_log);
      continue;
    }
    EXPECT_EQ(r.status, 2);
    std::string error = c.error;
    if (c.error == window_error)
      error += "\"" + std::string(c.option).substr(std::string(c.option).find(',') + 1) + "\"";
    EXPECT_EQ(r.err, "mkinstaller: " + error + " (see 'mkinstaller build --help')\n");
  }
}

// The long window holds every member that may go into a stream, and is
// never below the default nor above what the installer allows.
TEST(Compress, ALongWindowIsTheSmallestThatHoldsTheMembersFrom8MTo128M) {
  const std::pair<uint64_t, int> cases[] = {
      {0, 23},          {8u << 20, 23},         {(8u << 20) + 1, 24}, {100u << 20, 27},
      {128u << 20, 27}, {(128u << 20) + 1, 27}, {5ull << 30, 27},
  };
  for (const auto& [content, log] : cases) EXPECT_EQ(long_window_log(content), log) << content;
}

}  // namespace

// An interrupt while the written file's members are unpacked for the check
// stops the check as an interrupted read does: the packer then reports the
// interrupt, not a fault of the file it wrote.
TEST(Compress, AnInterruptDuringTheCheckIsNoFaultOfTheFile) {
  Scratch s;
  write_file(s.path("big.txt"), text(2 << 20));
  write_file(s.path("manifest"), "dir .\nfile big.txt BIG.TXT\n");
  for (bool frames : {true, false}) {
    SCOPED_TRACE(frames ? "frames" : "streams");
    ASSERT_EQ(build_with(s, "out", 3, 1, frames), 0);
    int fd = file_open_read(s.path("out").c_str());
    ASSERT_GE(fd, 0);
    ArchiveInfo info;
    Archive a;
    archive_open(&a, fd);
    ASSERT_EQ(validate_archive(&a, &info), 0) << a.fault.text;
    interrupts_install();
    raise(SIGINT);
    EXPECT_EQ(check_compressed_members(&a, &info), ARCHIVE_UNREADABLE) << a.fault.text;
    EXPECT_EQ(a.fault.error, EINTR) << a.fault.text;
    interrupts_reset();
    archive_close(&a);
    file_close(fd);
  }
}

// The look past a source's size, for a file that reads more than its size
// says, can fail like any read: that is reported as the read it is.
int look_past_1000_fails(int, uint64_t offset, size_t count) {
  return offset == 1000 && count == 1 ? EIO : 0;
}

TEST(Compress, AFailedReadPastASourcesSizeIsReportedAsARead) {
  Scratch s;
  write_file(s.path("a.txt"), text(1000));
  write_file(s.path("manifest"), "dir .\nfile a.txt A.TXT\n");
  std::string err;
  int status;
  {
    ScopedTestHooks hooks({.read_fault = look_past_1000_fails});
    testing::internal::CaptureStderr();
    status = build_with(s, "out", 3, 1, false);
    err = testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(status, EXIT_SYSTEM_ERROR) << err;
  EXPECT_NE(err.find("a.txt: cannot read: Input/output error"), std::string::npos) << err;
}
