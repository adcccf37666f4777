// The decoder that runs ahead of the walk on its own thread changes
// nothing the run does: a failed read, damaged data, an interrupt and a
// full disk are met at the same member, with the same words, the same
// files left and the same exit status, whether the decoder is far ahead of
// the walk, behind it, or not running at all (no thread could be started:
// the walk unpacks every member itself, as it always did).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "install/run.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/test_hooks.h"
#include "screen/screen.h"
#include "tests/support.h"

namespace {

constexpr int MEMBERS = 12;
constexpr size_t MEMBER_SIZE = 300000;  // three pieces of the decoder's each

std::string member_name(int i) { return "M" + std::to_string(i) + ".DAT"; }

// Where the data of each member stand: for the read fault, which must be a
// function of the offset alone, the hooks being called on two threads.
std::vector<uint64_t> data_at;

const Scratch* here = nullptr;

// One stream of MEMBERS pieces, a copy of the third behind them and a
// stored member last. damaged: the piece whose data are spoilt, or -1; a
// piece past MEMBERS is spoilt in its marker's hash instead, so that it
// unpacks whole and fails its check at its end.
void package(Records* r, int damaged) {
  std::vector<std::string> members;
  for (int i = 0; i < MEMBERS; i++) members.push_back(lines_of_text(MEMBER_SIZE, i * 7000));
  std::vector<std::string> pieces = stream_pieces(members);
  if (damaged >= 0 && damaged < MEMBERS) pieces[damaged][pieces[damaged].size() / 2] ^= 0x5a;
  put(r, REC_DIR, ".");
  data_at.clear();
  uint64_t group = 0, third = 0;
  for (int i = 0; i < MEMBERS; i++) {
    std::string told = members[i];
    if (i == damaged - MEMBERS) told[0] ^= 1;
    uint64_t at = put_piece(r, member_name(i).c_str(), told, pieces[i], group);
    if (i == 0) group = at;
    if (i == 2) third = at;
    data_at.push_back(next_offset(*r) - pieces[i].size());
  }
  put_copy(r, third, "COPY.DAT", 0, 0);
  put(r, REC_FILE, "AFTER.TXT", 0, 0, "after");
}

// A bad sector in the middle of the sixth member's data.
int bad_sector_in_sixth(int, uint64_t offset, size_t count) {
  uint64_t bad = data_at[5] + 100;
  return offset <= bad && bad < offset + count ? EIO : 0;
}

// Whether handle is open on the member file name (or its temporary).
bool writes_to(int handle, const std::string& name) {
  for (const std::string& n : names_in(here->dir)) {
    PathStat open, at;
    if (n.find(name) != std::string::npos && file_stat(handle, &open) == 0 &&
        path_stat(here->path(n).c_str(), NOFOLLOW, &at) == 0 && same_file(open, at))
      return true;
  }
  return false;
}

// The walk's writes: the fourth member is met with an interrupt, or with a
// full disk. Called on the walk's thread alone.
int interrupt_at_fourth(int handle, size_t) {
  if (writes_to(handle, member_name(3))) raise(SIGINT);
  return 0;
}
int disk_full_at_fourth(int handle, size_t) {
  return writes_to(handle, member_name(3)) ? ENOSPC : 0;
}

struct Case {
  const char* what;
  int damaged;  // the piece spoilt, or -1
  FileReadFault read_fault;
  FileWriteFault write_fault;
  int status;
  const char* shows;  // in what standard error says
};
const Case cases[] = {
    {"a read of the sixth member's data fails", -1, bad_sector_in_sixth, nullptr, EXIT_INCOMPLETE,
     "./M5.DAT: Input/output error"},
    {"the sixth member's data are damaged", 5, nullptr, nullptr, EXIT_INCOMPLETE,
     "./M5.DAT: compressed data damaged"},
    // The copy's source is no piece to keep: the copy fails as it did.
    {"the third member's data are damaged, and so is its copy", 2, nullptr, nullptr,
     EXIT_INCOMPLETE, "./COPY.DAT: compressed data damaged"},
    {"the third member fails its hash, and so does its copy", MEMBERS + 2, nullptr, nullptr,
     EXIT_INCOMPLETE, "./COPY.DAT: compressed data damaged: their hash does not match"},
    {"an interrupt at the fourth member, damaged data behind it", 5, nullptr, interrupt_at_fourth,
     128 + SIGINT, "installer: interrupted by SIGINT"},
    {"a full disk at the fourth member, damaged data behind it", 5, nullptr, disk_full_at_fourth,
     EXIT_INCOMPLETE, "./M3.DAT: No space left on device"},
};

// How the decoder stands to the walk.
constexpr int NO_THREAD = 0, DECODER_BEHIND = 1, DECODER_AHEAD = 2;
const char* const mode_names[] = {"no thread", "the decoder behind the walk",
                                  "the decoder ahead of the walk"};

int no_thread() { return 1; }
// Each read of the decoder waits: the walk always waits for it.
int slow_decoder(uint64_t) {
  usleep(2000);
  return 0;
}
// The walk waits at its first write, while the decoder fills its queue and
// meets what lies ahead.
const Case* running = nullptr;
std::atomic<bool> walk_started{false};
int slow_walk_then(int handle, size_t count) {
  if (!walk_started.exchange(true)) usleep(100000);
  return running->write_fault ? running->write_fault(handle, count) : 0;
}

struct Outcome {
  int status;
  std::string err;
  std::string files;  // each file left: its name and contents' length and hash
};

std::string files_in(const Scratch& s) {
  std::string files;
  for (const std::string& name : names_in(s.dir)) {
    std::string data = read_file(s.path(name));
    files += name + " " + std::to_string(data.size()) + " " +
             std::to_string(std::hash<std::string>()(data)) + "\n";
  }
  return files;
}

Outcome run_case(const Case& c, int mode) {
  Scratch s;
  here = &s;
  running = &c;
  walk_started = false;
  Records r;
  package(&r, c.damaged);
  std::string installer = s.path("setup");
  write_installer(installer, r);
  char* old_dir = getcwd(nullptr, 0);
  EXPECT_EQ(chdir(s.dir.c_str()), 0);
  init_console();
  Outcome o;
  {
    TestHooks hooks;
    hooks.read_fault = c.read_fault;
    hooks.write_fault = mode == DECODER_AHEAD ? slow_walk_then : c.write_fault;
    if (mode == NO_THREAD) hooks.thread_start_fault = no_thread;
    if (mode == DECODER_BEHIND) hooks.decoder_read = slow_decoder;
    ScopedTestHooks guard(hooks);
    testing::internal::CaptureStderr();
    o.status = run_installation(installer.c_str(), nullptr);
    o.err = testing::internal::GetCapturedStderr();
  }
  interrupts_reset();
  EXPECT_EQ(chdir(old_dir), 0);
  free(old_dir);
  // The scratch directory's own name aside.
  for (size_t at; (at = o.err.find(s.dir)) != std::string::npos;)
    o.err.replace(at, s.dir.size(), "DIR");
  o.files = files_in(s);
  here = nullptr;
  return o;
}

TEST(AheadFault, TheDecodersThreadMeetsNoFaultAndNoInterruptElsewhereThanTheWalk) {
  setenv("TERM", "dumb", 1);
  unsetenv("COMSPEC");
  interrupts_install();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome alone = run_case(c, NO_THREAD);
    EXPECT_EQ(alone.status, c.status) << alone.err;
    EXPECT_NE(alone.err.find(c.shows), std::string::npos) << alone.err;
    // The members in front of the fault are whole in every case.
    EXPECT_NE(alone.files.find(member_name(1) + " " + std::to_string(MEMBER_SIZE)),
              std::string::npos)
        << alone.files;
    for (int mode : {DECODER_BEHIND, DECODER_AHEAD}) {
      SCOPED_TRACE(mode_names[mode]);
      Outcome o = run_case(c, mode);
      EXPECT_EQ(o.status, alone.status);
      EXPECT_EQ(o.err, alone.err);
      EXPECT_EQ(o.files, alone.files);
    }
  }
  signal(SIGINT, SIG_DFL);
}

// Many small members, each a frame of its own: the walk takes one member
// after another, and the decoder is mostly waiting for room ahead of it.
// Each wake of a thread that waits puts it on a processor, most often the
// waker's own, where it takes that processor from the walk: the two sides
// are to wake each other once for a good part of the queue, not once for
// every member the walk takes. Only the walk's wakes of the decoder are
// counted (this thread's): how often the decoder wakes a waiting walk
// depends on how the two are scheduled, which a loaded machine changes.
std::atomic<int> wakes{0};
std::thread::id walk_thread;
void count_wake() {
  if (std::this_thread::get_id() == walk_thread) wakes++;
}
// The walk's writes slowed, so that the decoder is ahead of it at every
// pace the machine gives the two: it waits for room, and the walk is the
// one to wake it.
int slow_write(int, size_t) {
  usleep(300);
  return 0;
}

TEST(AheadFault, TheWalkWakesTheDecoderForAGoodPartOfTheQueueNotForEachMember) {
  setenv("TERM", "dumb", 1);
  unsetenv("COMSPEC");
  constexpr int SMALL = 200;
  Scratch s;
  Records r;
  put(&r, REC_DIR, ".");
  for (int i = 0; i < SMALL; i++)
    put_compressed(&r, member_name(i).c_str(), 0, 0, lines_of_text(3000, i * 50));
  std::string installer = s.path("setup");
  write_installer(installer, r);
  char* old_dir = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(s.dir.c_str()), 0);
  init_console();
  wakes = 0;
  walk_thread = std::this_thread::get_id();
  int status;
  {
    TestHooks hooks;
    hooks.gate_wake = count_wake;
    hooks.write_fault = slow_write;
    ScopedTestHooks guard(hooks);
    testing::internal::CaptureStderr();
    status = run_installation(installer.c_str(), nullptr);
    testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(chdir(old_dir), 0);
  free(old_dir);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(s.path(member_name(SMALL - 1))), lines_of_text(3000, (SMALL - 1) * 50));
  EXPECT_LT(wakes.load(), SMALL / 2);
}

}  // namespace
