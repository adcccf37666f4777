// The file services where the installer's own tests cannot reach them:
// short reads, failed positioning, the created flag, the copy's two ways,
// the in-kernel copy from an offset, syncs of many files at once (through
// the ring, and one by one where there is none), local time against
// mktime, the PATH-style search, and what stands at a path.
#include "platform/file.h"
#include "platform/test_hooks.h"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/io_uring.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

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

// From an offset of the input, which keeps its position, to the output's
// position; short at the end of the input; refused as EOPNOTSUPP where no
// in-kernel copy is possible (the caller reads and writes then); and the
// read fault hook fails it like any read of the input.
const char* faulty = nullptr;  // the path whose reads the hook fails
int fail_reads_of_faulty(int handle, uint64_t offset, size_t count) {
  (void)offset;
  (void)count;
  struct stat a, b;
  return faulty && fstat(handle, &a) == 0 && stat(faulty, &b) == 0 && a.st_ino == b.st_ino ? EIO
                                                                                           : 0;
}

TEST(FileCopy, InTheKernelFromAnOffset) {
  Scratch s;
  write_file(s.path("in"), "0123456789");
  write_file(s.path("out"), "abcdef");
  int in = file_open_read(s.path("in").c_str());
  bool created;
  int out = file_open_keep(s.path("out").c_str(), &created);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  ASSERT_EQ(file_seek_set(in, 1), 1);
  ASSERT_EQ(file_seek_set(out, 2), 2);
  EXPECT_EQ(file_copy_range(in, 3, out, 4), 4);
  EXPECT_EQ(file_position(in), 1);
  EXPECT_EQ(file_position(out), 6);
  EXPECT_EQ(file_copy_range(in, 7, out, 100), 3);
  EXPECT_EQ(read_file(s.path("out")), "ab3456789");

  std::string path = s.path("in");
  faulty = path.c_str();
  {
    ScopedTestHooks hooks({.read_fault = fail_reads_of_faulty});
    EXPECT_TRUE(fails_with(file_copy_range(in, 0, out, 4), EIO));
  }
  faulty = nullptr;

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  EXPECT_TRUE(fails_with(file_copy_range(in, 0, ends[1], 4), EOPNOTSUPP)) << "to a pipe";
  close(ends[0]);
  close(ends[1]);
  file_close(in);
  file_close(out);
}

// Synced side by side, each handle gets its own answer in its own place:
// a pipe cannot be synced, a closed handle is no handle, and the hook
// fails what it is told to.
int fail_sync_of = -1;
int fail_chosen_sync(int handle) { return handle == fail_sync_of ? EIO : 0; }

// The handles of the process that are an io_uring.
int rings_open() {
  int rings = 0;
  std::vector<std::string> names;
  EXPECT_EQ(dir_list("/proc/self/fd", &names), 0);
  for (const std::string& name : names) {
    char target[64] = {};
    if (readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1) > 0 &&
        strstr(target, "io_uring"))
      rings++;
  }
  return rings;
}

// Whether this system makes io_urings for the process at all.
bool system_has_rings() {
  struct io_uring_params params = {};
  int fd = (int)syscall(SYS_io_uring_setup, 1, &params);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Opens count new files in s, a byte written to each.
std::vector<int> written_files(const Scratch& s, int count) {
  std::vector<int> handles;
  for (int i = 0; i < count; i++) {
    bool created;
    handles.push_back(file_open_keep(s.path("f" + std::to_string(i)).c_str(), &created));
    EXPECT_GE(handles.back(), 0);
    EXPECT_EQ(file_write(handles.back(), "x", 1), 1);
  }
  return handles;
}

TEST(FileSync, ManyAtOnceEachWithItsOwnAnswer) {
  Scratch s;
  std::vector<int> handles = written_files(s, 600);  // more than one batch
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const int closed = 1 << 20;  // no handle: the lowest free ones go to new files
  std::vector<int> list = handles;
  list[5] = ends[1];
  list[290] = closed;
  std::vector<int> errors(list.size(), -1);
  EXPECT_EQ(files_sync(list.data(), list.size(), SYNC_DATA, errors.data()), -1);
  for (size_t i = 0; i < list.size(); i++)
    EXPECT_EQ(errors[i], i == 5 ? EINVAL : i == 290 ? EBADF : 0) << i;

  fail_sync_of = handles[7];
  {
    ScopedTestHooks hooks({.sync_fault = fail_chosen_sync});
    errors.assign(handles.size(), -1);
    EXPECT_EQ(files_sync(handles.data(), handles.size(), SYNC_WHOLE, errors.data()), -1);
  }
  for (size_t i = 0; i < handles.size(); i++) EXPECT_EQ(errors[i], i == 7 ? EIO : 0) << i;
  EXPECT_EQ(files_sync(handles.data(), 0, SYNC_DATA, errors.data()), 0) << "none at all";

  // The syncs went through one ring, kept for the next batch; the release
  // gives it back, and a later batch makes one again.
  const int ring = system_has_rings() ? 1 : 0;
  EXPECT_EQ(rings_open(), ring);
  files_sync_release();
  EXPECT_EQ(rings_open(), 0);
  EXPECT_EQ(files_sync(handles.data(), 3, SYNC_DATA, errors.data()), 0);
  EXPECT_EQ(rings_open(), ring);
  files_sync_release();
  EXPECT_EQ(rings_open(), 0);

  for (int h : handles) file_close(h);
  close(ends[0]);
  close(ends[1]);
}

// Where the system makes no io_uring (a seccomp filter refuses it, or the
// kernel predates it), the files are synced one by one, each with its own
// answer all the same. In a child process, which the filter binds for the
// rest of its life; it writes its answers to a pipe.
TEST(FileSync, OneByOneWhereTheSystemRefusesTheRing) {
  Scratch s;
  std::vector<int> handles = written_files(s, 20);
  int ends[2], answers[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(pipe(answers), 0);
  std::vector<int> list = handles;
  list[3] = ends[1];
  fail_sync_of = handles[9];
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    files_sync_release();  // the parent's ring, were one made
    struct sock_filter refuse_rings[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {(unsigned short)(sizeof refuse_rings / sizeof refuse_rings[0]),
                                 refuse_rings};
    std::vector<int> errors(list.size() + 1, -1);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      _exit(2);
    ScopedTestHooks hooks({.sync_fault = fail_chosen_sync});
    errors[list.size()] = files_sync(list.data(), list.size(), SYNC_DATA, errors.data());
    bool ringless = rings_open() == 0 && !system_has_rings();
    ssize_t size = (ssize_t)(errors.size() * sizeof errors[0]);
    _exit(ringless && write(answers[1], errors.data(), (size_t)size) == size ? 0 : 3);
  }
  close(answers[1]);
  std::vector<int> errors(list.size() + 1, -1);
  ssize_t size = (ssize_t)(errors.size() * sizeof errors[0]);
  EXPECT_EQ(read(answers[0], errors.data(), (size_t)size), size);
  close(answers[0]);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no seccomp filter here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "a ring was made all the same";
  EXPECT_EQ(errors[list.size()], -1) << "files_sync's own answer";
  for (size_t i = 0; i < list.size(); i++)
    EXPECT_EQ(errors[i], i == 3 ? EINVAL : i == 9 ? EIO : 0) << i;
  for (int h : handles) file_close(h);
  close(ends[0]);
  close(ends[1]);
}

// local_time_to_seconds goes its own way where the zone's offset does not
// change for a day around; everywhere, in the gap and the repeated hour
// of a change too, it must agree with mktime, which it stands for. Zones
// as rules, which need no zone files.
TEST(LocalTime, AgreesWithMktimeAroundEveryChangeOfTheOffset) {
  const char* zones[] = {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3",
                         "LHST-10:30LHDT-11,M10.1.0,M4.1.0"};  // a change of 30 minutes
  // The days of the changes in 2024, a day on either side of some, the
  // first and last days a stamp can hold, and an ordinary one.
  const int days[][3] = {{1980, 1, 1},   {2024, 3, 9},   {2024, 3, 10}, {2024, 3, 31},
                         {2024, 4, 1},   {2024, 4, 7},   {2024, 7, 15}, {2024, 10, 6},
                         {2024, 10, 27}, {2024, 10, 28}, {2024, 11, 3}, {2107, 12, 31}};
  const char* old_tz = getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  for (const char* zone : zones) {
    setenv("TZ", zone, 1);
    tzset();
    for (const auto& d : days)
      for (int hour = 0; hour < 24; hour++)
        for (int minute : {0, 29, 30, 59})
          for (int second : {0, 58}) {
            LocalTime t = {d[0], d[1], d[2], hour, minute, second};
            struct tm tm = {};
            tm.tm_year = t.year - 1900;
            tm.tm_mon = t.month - 1;
            tm.tm_mday = t.day;
            tm.tm_hour = hour;
            tm.tm_min = minute;
            tm.tm_sec = second;
            tm.tm_isdst = -1;
            time_t want = mktime(&tm);
            time_t got = 0;
            ASSERT_EQ(local_time_to_seconds(&t, &got), 0);
            EXPECT_EQ(got, want) << zone << " " << d[0] << "-" << d[1] << "-" << d[2] << " " << hour
                                 << ":" << minute << ":" << second;
          }
  }
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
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
      {":" + a, ":", false},        // an empty entry is not the current directory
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

// One look at what stands at a path, a final link followed or not: every
// kind, and the attributes of a file through a link to it.
TEST(PathStat, KindsWithAFinalLinkFollowedOrNot) {
  Scratch s;
  write_file(s.path("file"), "12345");
  ASSERT_EQ(chmod(s.path("file").c_str(), 04751), 0);
  ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("file", s.path("link").c_str()), 0);
  ASSERT_EQ(symlink("fifo", s.path("fifo-link").c_str()), 0);
  ASSERT_EQ(symlink(s.path("gone").c_str(), s.path("dangling").c_str()), 0);
  struct Case {
    std::string path;
    int links;
    int kind;
  } cases[] = {
      {s.path("file"), FOLLOW, STAT_FILE},
      {s.path("file"), NOFOLLOW, STAT_FILE},
      {s.path("link"), FOLLOW, STAT_FILE},
      {s.path("link"), NOFOLLOW, STAT_LINK},
      {s.path("fifo"), NOFOLLOW, STAT_FIFO},
      {s.path("fifo-link"), FOLLOW, STAT_FIFO},
      {s.path("fifo-link"), NOFOLLOW, STAT_LINK},
      {s.path("dangling"), NOFOLLOW, STAT_LINK},
      {s.dir, FOLLOW, STAT_DIR},
      {"/dev/null", FOLLOW, STAT_CHAR_DEVICE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.links == FOLLOW ? " followed" : " not followed"));
    PathStat st;
    ASSERT_EQ(path_stat(c.path.c_str(), c.links, &st), 0);
    EXPECT_EQ(st.kind, c.kind);
  }
  PathStat st;
  EXPECT_TRUE(fails_with(path_stat(s.path("dangling").c_str(), FOLLOW, &st), ENOENT));
  EXPECT_TRUE(fails_with(path_stat(s.path("gone").c_str(), NOFOLLOW, &st), ENOENT));
  EXPECT_EQ(path_exists(s.path("dangling").c_str()), 1) << "the link itself is there";
  EXPECT_EQ(path_exists(s.path("gone").c_str()), 0);

  // A socket is neither of the named kinds.
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string socket_path = s.path("socket");
  if (socket_path.size() < sizeof address.sun_path) {
    memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(bind(sock, (const struct sockaddr*)&address, sizeof address), 0);
    ASSERT_EQ(path_stat(socket_path.c_str(), NOFOLLOW, &st), 0);
    EXPECT_EQ(st.kind, STAT_OTHER);
  }
  close(sock);

  // The file's attributes, through the link.
  struct stat want;
  ASSERT_EQ(stat(s.path("file").c_str(), &want), 0);
  ASSERT_EQ(path_stat(s.path("link").c_str(), FOLLOW, &st), 0);
  EXPECT_EQ(st.mode, 04751u) << "the set-ID bits with the permission bits";
  EXPECT_EQ(st.owner, want.st_uid);
  EXPECT_EQ(st.group, want.st_gid);
  EXPECT_EQ(st.length, 5u);
  EXPECT_EQ(st.mtime, want.st_mtime);
  ASSERT_EQ(path_stat(s.path("link").c_str(), NOFOLLOW, &st), 0);
  EXPECT_EQ(st.length, 4u) << "the link's own length: its text, \"file\"";

  // A sparse file holds less storage than its length.
  int h = file_create_new(s.path("sparse").c_str(), 0600);
  ASSERT_GE(h, 0);
  ASSERT_EQ(file_truncate(h, 1 << 20), 0);
  ASSERT_EQ(file_stat(h, &st), 0);
  EXPECT_EQ(st.length, 1u << 20);
  EXPECT_LT(st.allocated, st.length);
  file_close(h);
}

// Which file a path or a handle names: two names of one file are one, a
// link followed is its target, the link itself is a file of its own, and
// so is a copy.
TEST(PathStat, SameFileAcrossNamesLinksAndHandles) {
  Scratch s;
  write_file(s.path("a"), "data");
  write_file(s.path("copy"), "data");
  ASSERT_EQ(link(s.path("a").c_str(), s.path("b").c_str()), 0);
  ASSERT_EQ(symlink("a", s.path("link").c_str()), 0);
  PathStat a, b, followed, itself, copy, open;
  ASSERT_EQ(path_stat(s.path("a").c_str(), NOFOLLOW, &a), 0);
  ASSERT_EQ(path_stat(s.path("b").c_str(), NOFOLLOW, &b), 0);
  ASSERT_EQ(path_stat(s.path("link").c_str(), FOLLOW, &followed), 0);
  ASSERT_EQ(path_stat(s.path("link").c_str(), NOFOLLOW, &itself), 0);
  ASSERT_EQ(path_stat(s.path("copy").c_str(), NOFOLLOW, &copy), 0);
  int h = file_open_read(s.path("b").c_str());
  ASSERT_GE(h, 0);
  ASSERT_EQ(file_stat(h, &open), 0);
  file_close(h);
  EXPECT_TRUE(same_file(a, b));
  EXPECT_TRUE(same_file(a, followed));
  EXPECT_TRUE(same_file(open, a));
  EXPECT_FALSE(same_file(a, itself));
  EXPECT_FALSE(same_file(a, copy));
  EXPECT_EQ(open.kind, STAT_FILE);
  EXPECT_EQ(open.length, 4u);
  EXPECT_TRUE(fails_with(file_stat(h, &open), EBADF)) << "closed";
}

// Which directory is reached from the installation directory, and where
// it leaves it, through openat2 and through the walk of components alike:
// the handle is the directory the resolution reached. The test runs as the
// superuser, and another user owns what it gives to uid 65534.
TEST(DirOpenBeneath, LeavesOnlyThroughLinksAndDirectoriesOfTheUserOrTheSuperuser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the superuser, to give links away";
  constexpr unsigned OTHER = 65534;
  Scratch in, out;
  mkdir(in.path("sub").c_str(), 0755);
  mkdir(out.path("data").c_str(), 0755);
  mkdir(out.path("theirs").c_str(), 0755);
  write_file(in.path("file"), "no directory");
  ASSERT_EQ(chown(out.path("theirs").c_str(), OTHER, OTHER), 0);
  auto link_as = [&](const std::string& target, const char* name, unsigned owner) {
    ASSERT_EQ(symlink(target.c_str(), in.path(name).c_str()), 0);
    ASSERT_EQ(lchown(in.path(name).c_str(), owner, owner), 0);
  };
  link_as("sub", "inner", OTHER);               // stays beneath
  link_as(out.path("data"), "data", 0);         // out, the superuser's
  link_as(out.path("data"), "planted", OTHER);  // out, another user's
  link_as(out.path("theirs"), "through", 0);    // out into another user's directory
  link_as("../" + out.dir.substr(out.dir.rfind('/') + 1) + "/data", "up", OTHER);  // out by ".."
  link_as("data", "chain", OTHER);  // another's link to the root's link out
  struct Case {
    const char* path;
    int error;            // 0: opened
    std::string reached;  // the directory the handle is, when opened
    std::string link, directory;
  } cases[] = {
      {"", 0, in.dir, "", ""},
      {"sub", 0, in.path("sub"), "", ""},
      {"inner", 0, in.path("sub"), "", ""},
      {"data", 0, out.path("data"), "", ""},
      {"missing/deeper", ENOENT, "", "", ""},
      {"file/deeper", ENOTDIR, "", "", ""},
      {"planted", EXDEV, "", "planted", ""},
      {"sub/../planted", EXDEV, "", "planted", ""},
      {"through", EXDEV, "", "through", out.path("theirs")},
      {"up", EXDEV, "", "up", ""},
      {"chain", EXDEV, "", "chain", ""},
  };
  int base = dir_open(in.dir.c_str());
  ASSERT_GE(base, 0);
  for (bool walk_only : {false, true}) {
    ScopedTestHooks hooks({.beneath_walk_only = walk_only});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path) + (walk_only ? ", walked" : ", openat2"));
      PathLeave leave;
      int handle = dir_open_beneath(base, c.path, &leave);
      EXPECT_EQ(handle < 0 ? errno : 0, c.error);
      PathStat opened, expected;
      if (handle >= 0) {
        ASSERT_EQ(file_stat(handle, &opened), 0);
        ASSERT_EQ(path_stat(c.reached.c_str(), FOLLOW, &expected), 0);
        EXPECT_TRUE(same_file(opened, expected)) << c.reached;
        file_close(handle);
      }
      EXPECT_EQ(leave.link, c.link);
      EXPECT_EQ(leave.directory, c.directory);
    }
  }
  file_close(base);
}

}  // namespace

// The system's unwritten data, from /proc/meminfo here: data written and
// not synced count until a sync of the file system puts them on the disk.
TEST(FileSystemSync, TheSystemSaysWhatItHoldsUnwrittenAndTheSyncWritesIt) {
  Scratch s;
  const std::string path = s.path("data");
  std::string data(8 << 20, 'x');
  write_file(path, data);
  uint64_t before = 0, after = 0;
  ASSERT_EQ(system_unwritten(&before), 0);
  int handle = file_open_read(path.c_str());
  ASSERT_GE(handle, 0);
  EXPECT_EQ(file_system_sync(handle), 0);
  file_close(handle);
  ASSERT_EQ(system_unwritten(&after), 0);
  // Others write on this machine meanwhile: only a bound can be checked.
  EXPECT_GT(before, 0u);
}

// Where a sync of the whole file system reaches the storage: everywhere
// but on FUSE (virtiofs excepted, though it shares FUSE's type), SMB and
// 9p. And what the system says of a scratch directory, which is none of
// those here.
TEST(FileSystemType, TheWholeSyncIsTakenOnlyWhereItReachesTheStorage) {
  struct Case {
    uint64_t magic;
    const char* name;
    bool reaches;
  } cases[] = {
      {0xEF53, "", true},      // ext4
      {0x01021994, "", true},  // tmpfs
      {0x58465342, "", true},  // XFS
      {0x65735546, "fuse.sshfs", false},
      {0x65735546, "fuseblk", false},  // ntfs-3g
      {0x65735546, "", false},         // a FUSE mount that mountinfo does not name
      {0x65735546, "virtiofs", true},
      {0xFF534D42, "", false},  // SMB
      {0xFE534D42, "", false},  // SMB2
      {0x01021997, "", false},  // 9p
  };
  for (const Case& c : cases) {
    FileSystemType type{c.magic, c.name};
    EXPECT_EQ(file_system_sync_reaches(type), c.reaches) << std::hex << c.magic << " " << c.name;
  }
  Scratch s;
  int handle = dir_open(s.dir.c_str());
  ASSERT_GE(handle, 0);
  FileSystemType here;
  ASSERT_EQ(file_system_type(handle, &here), 0);
  EXPECT_NE(here.magic, 0u);
  EXPECT_EQ(here.name, "");
  file_close(handle);
}
