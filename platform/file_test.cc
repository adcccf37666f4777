// The file services where the installer's own tests cannot reach them:
// short reads, failed positioning, the created flag, the copy's two ways
// and the PATH-style search.
#include "platform/file.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "tests/support.h"

namespace {

// A socket of packets hands out one packet a read, so a read of many bytes
// comes back short however the test is timed.
struct Packets {
  int reader = -1;
  int writer = -1;
  Packets() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    reader = ends[0];
    writer = ends[1];
  }
  ~Packets() {
    close(reader);
    if (writer >= 0) close(writer);
  }
  void send(const std::string& packet) const {
    EXPECT_EQ(write(writer, packet.data(), packet.size()), (ssize_t)packet.size());
  }
  void end() {
    close(writer);
    writer = -1;
  }
};

TEST(FileRead, RetriesShortReadsUntilTheCountAndStopsShortAtTheEnd) {
  Packets p;
  p.send("ab");
  p.send("cd");
  p.send("ef");
  p.end();
  char buffer[16] = {};
  // Two reads make the count; the third packet stays for the next call.
  EXPECT_EQ(file_read(p.reader, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(file_read(p.reader, buffer, sizeof buffer), 2);
  EXPECT_EQ(std::string(buffer, 2), "ef");
  EXPECT_EQ(file_read(p.reader, buffer, sizeof buffer), 0);
}

// Ten bytes, "0123456789", opened for reading at position at.
int open_digits(const Scratch& s, uint64_t at) {
  write_file(s.path("digits"), "0123456789");
  int h = file_open_read(s.path("digits").c_str());
  EXPECT_GE(h, 0);
  EXPECT_EQ(file_seek_set(h, at), (long long)at);
  return h;
}

TEST(FileRead, ReadAtAnOffsetLeavesThePosition) {
  Scratch s;
  int h = open_digits(s, 2);
  char buffer[8] = {};
  EXPECT_EQ(file_read_at(h, buffer, 4, 6), 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(file_read_at(h, buffer, 4, 8), 2) << "short at the end";
  EXPECT_EQ(file_read_at(h, buffer, 4, 10), 0);
  EXPECT_TRUE(fails_with(file_read_at(h, buffer, 4, UINT64_MAX), EINVAL));
  EXPECT_EQ(file_position(h), 2);
  file_close(h);
}

TEST(FileSeek, FailedPositioningLeavesThePosition) {
  Scratch s;
  int h = open_digits(s, 5);
  EXPECT_TRUE(fails_with(file_seek_set(h, (uint64_t)INT64_MAX + 1), EINVAL));
  EXPECT_EQ(file_position(h), 5);
  EXPECT_TRUE(fails_with(file_seek_cur(h, -6), EINVAL)) << "before the first byte";
  EXPECT_EQ(file_position(h), 5);
  EXPECT_EQ(file_seek_cur(h, -5), 0);
  EXPECT_EQ(file_seek_set(h, 20), 20) << "past the end is a position like any other";
  EXPECT_EQ(file_length(h), 10);
  file_close(h);
}

TEST(FileOpen, KeepCreatesOnlyAMissingFileAndSaysSo) {
  Scratch s;
  bool created = false;
  int h = file_open_keep(s.path("new").c_str(), &created);
  ASSERT_GE(h, 0);
  EXPECT_TRUE(created);
  file_close(h);

  write_file(s.path("old"), "old contents");
  h = file_open_keep(s.path("old").c_str(), &created);
  ASSERT_GE(h, 0);
  EXPECT_FALSE(created);
  EXPECT_EQ(file_position(h), 0);
  EXPECT_EQ(file_write(h, "NEW", 3), 3);
  file_close(h);
  EXPECT_EQ(read_file(s.path("old")), "NEW contents") << "opened unchanged, not emptied";

  EXPECT_TRUE(fails_with(file_open_keep(s.path("no/such").c_str(), &created), ENOENT));

  // The other two ways to open for writing.
  EXPECT_TRUE(fails_with(file_create_new(s.path("old").c_str(), 0600), EEXIST));
  h = file_create_replace(s.path("old").c_str());
  ASSERT_GE(h, 0);
  file_close(h);
  EXPECT_EQ(read_file(s.path("old")), "");
}

// From a regular file the copy runs in the kernel; from a pipe it falls
// back to reading and writing. Both start at the handles' positions and
// stop short at the end of the input.
TEST(FileCopy, CopiesFromTheCurrentPositionsEitherWay) {
  Scratch s;
  write_file(s.path("in"), "0123456789");
  write_file(s.path("out"), "abcdef");
  int in = file_open_read(s.path("in").c_str());
  bool created;
  int out = file_open_keep(s.path("out").c_str(), &created);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  ASSERT_EQ(file_seek_set(in, 3), 3);
  ASSERT_EQ(file_seek_set(out, 2), 2);
  EXPECT_EQ(file_copy(in, out, 4), 4);
  EXPECT_EQ(file_position(in), 7);
  EXPECT_EQ(file_position(out), 6);
  EXPECT_EQ(file_copy(in, out, 100), 3);
  file_close(in);
  file_close(out);
  EXPECT_EQ(read_file(s.path("out")), "ab3456789");

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], "piped", 5), 5);
  close(ends[1]);
  out = file_create_replace(s.path("from-pipe").c_str());
  ASSERT_GE(out, 0);
  EXPECT_EQ(file_copy(ends[0], out, 100), 5);
  close(ends[0]);
  file_close(out);
  EXPECT_EQ(read_file(s.path("from-pipe")), "piped");
}

TEST(PathSearch, FirstDirectoryWithARegularFileOfThatName) {
  Scratch s;
  for (const char* d : {"a", "b", "c", "c/TOOL"}) mkdir(s.path(d).c_str(), 0755);
  write_file(s.path("b/TOOL"), "");
  write_file(s.path("TOOL"), "");  // in the current directory
  ASSERT_EQ(symlink(s.path("b").c_str(), s.path("link").c_str()), 0);
  std::string a = s.path("a"), b = s.path("b"), c = s.path("c");
  std::string resolved;
  ASSERT_EQ(path_resolve(s.path("b/TOOL").c_str(), &resolved), 0);
  char* old_dir = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(s.dir.c_str()), 0);
  struct Case {
    std::string list;
    const char* separators;
    bool found;
  } cases[] = {
      {a + ":" + b, ":", true},
      {a + ";" + b, ";", true},
      {a + ";" + c + ":" + b, ";:", true},  // any of the separators; a directory TOOL is no match
      {a + ":" + b, ";", false},            // one entry, which names no directory
      {"::" + a + "::" + b + ":", ":", true},
      {":" + a, ":", false},  // an empty entry is not the current directory
      {s.path("link"), ":", true},  // the result has its links resolved
      {"", ":", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.list + " split at " + k.separators);
    std::string found = "unchanged";
    int rc = path_search(k.list.c_str(), k.separators, "TOOL", &found);
    if (k.found) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(found, resolved);
    } else {
      EXPECT_TRUE(fails_with(rc, ENOENT));
      EXPECT_EQ(found, "unchanged");
    }
  }
  std::string found;
  EXPECT_TRUE(fails_with(path_search(nullptr, ":", "TOOL", &found), ENOENT));
  // Nor is an empty entry the root directory.
  EXPECT_TRUE(fails_with(path_search(":", ":", "etc/passwd", &found), ENOENT));
  EXPECT_EQ(chdir(old_dir), 0);
  free(old_dir);
}

TEST(PathInfo, KindsAndADanglingLink) {
  Scratch s;
  write_file(s.path("file"), "12345");
  ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(s.path("gone").c_str(), s.path("dangling").c_str()), 0);
  PathInfo info;
  ASSERT_EQ(path_info(s.path("file").c_str(), &info), 0);
  EXPECT_EQ(info.kind, PATH_FILE);
  EXPECT_EQ(info.length, 5u);
  EXPECT_EQ(path_kind(s.dir.c_str()), PATH_DIR);
  EXPECT_EQ(path_kind(s.path("fifo").c_str()), PATH_OTHER);
  EXPECT_TRUE(fails_with(path_kind(s.path("dangling").c_str()), ENOENT));
  EXPECT_EQ(path_exists(s.path("dangling").c_str()), 1) << "the link itself is there";
  EXPECT_EQ(path_exists(s.path("gone").c_str()), 0);
}

}  // namespace
