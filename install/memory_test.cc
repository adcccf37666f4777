// A package whose streams take a long window, on a machine (or in a control
// group) with less memory than unpacking it needs: refused before anything
// is done, in one line, with the memory the platform layer is made to say.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "archive/paths.h"
#include "install/run.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/test_hooks.h"
#include "screen/screen.h"
#include "tests/support.h"

namespace {

constexpr uint64_t MiB = 1u << 20;

// What the faked platform answers: the room, and -1 for a machine that
// says nothing.
uint64_t room_bytes;
int room_answer;

int fake_memory(MemoryRoom* room) {
  room->bytes = room_bytes;
  snprintf(room->limit, sizeof room->limit, "memory.max of cgroup /build");
  return room_answer;
}

const std::string FIRST = lines_of_text(60000, 1);
const std::string SECOND = FIRST + lines_of_text(20000, 2);

// What a package copies: nothing, a stored member, or a piece.
constexpr int NO_COPY = 0;
constexpr int COPY_OF_STORED = 1;
constexpr int COPY_OF_PIECE = 2;

// Two pieces of one stream whose markers say window_log (their frame takes
// 1 MiB, so that a run that goes ahead unpacks them in little memory), a
// stored member, and the copy asked for.
Records stream_package(int window_log, int copy) {
  Records r;
  put(&r, REC_DIR, ".");
  std::vector<std::string> pieces = stream_pieces({FIRST, SECOND});
  uint64_t first = put_piece(&r, "FIRST.TXT", FIRST, pieces[0], 0, 0, 0, window_log);
  put_piece(&r, "SECOND.TXT", SECOND, pieces[1], first, 0, 0, window_log);
  uint64_t stored = next_offset(r);
  put(&r, REC_FILE, "STORED.DAT", 0, 0, pattern(3000));
  if (copy != NO_COPY) put_copy(&r, copy == COPY_OF_PIECE ? first : stored, "COPY.TXT", 0, 0);
  return r;
}

struct MemoryCase {
  const char* what;
  int window_log;
  int copy;
  uint64_t room;  // in MiB
  int answer;
  const char* refusal;  // what follows "installer: PATH: "; nullptr: installed
};

const MemoryCase CASES[] = {
    {"128 MiB window, 100 MiB left", 27, NO_COPY, 100, 0,
     "needs 145 MiB of memory to unpack (a window of 128 MiB), and only 100 MiB are available "
     "(memory.max of cgroup /build)"},
    {"128 MiB window, 200 MiB left", 27, NO_COPY, 200, 0, nullptr},
    // The copies' decoder holds a window of its own; a stored member is
    // copied without it.
    {"128 MiB window and a copy of a stored member, 200 MiB left", 27, COPY_OF_STORED, 200, 0,
     nullptr},
    {"128 MiB window and a copy of a piece, 200 MiB left", 27, COPY_OF_PIECE, 200, 0,
     "needs 275 MiB of memory to unpack (a window of 128 MiB), and only 200 MiB are available "
     "(memory.max of cgroup /build)"},
    {"16 MiB window, 20 MiB left", 24, NO_COPY, 20, 0,
     "needs 33 MiB of memory to unpack (a window of 16 MiB), and only 20 MiB are available "
     "(memory.max of cgroup /build)"},
    // The windows earlier installers took are never checked.
    {"8 MiB window, 1 MiB left", 23, COPY_OF_PIECE, 1, 0, nullptr},
    {"128 MiB window, the machine says nothing", 27, NO_COPY, 0, -1, nullptr},
};

TEST(MemoryCheck, ALongWindowIsRefusedBeforeAnythingWhereTheMemoryIsNotThere) {
  setenv("TERM", "dumb", 1);
  char* old_dir = getcwd(nullptr, 0);
  for (const MemoryCase& c : CASES) {
    SCOPED_TRACE(c.what);
    Scratch s;
    std::string installer = s.path("setup");
    write_installer(installer, stream_package(c.window_log, c.copy));
    ASSERT_EQ(chdir(s.dir.c_str()), 0);
    init_console();
    room_bytes = c.room * MiB;
    room_answer = c.answer;
    std::string err;
    int status;
    {
      ScopedTestHooks hooks({.memory_source = fake_memory});
      testing::internal::CaptureStderr();
      status = run_installation(installer.c_str(), nullptr);
      err = testing::internal::GetCapturedStderr();
    }
    ASSERT_EQ(chdir(old_dir), 0);
    if (!c.refusal) {
      EXPECT_EQ(status, 0) << err;
      EXPECT_TRUE(read_file(s.path("SECOND.TXT")) == SECOND);
      if (c.copy != NO_COPY) {
        EXPECT_TRUE(read_file(s.path("COPY.TXT")) ==
                    (c.copy == COPY_OF_PIECE ? FIRST : pattern(3000)));
      }
      continue;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "installer: " + installer + ": " + c.refusal + "; " + installer +
                       " is kept for another run\n");
    // Nothing made: not even the marker of a new installation.
    EXPECT_EQ(names_in(s.dir), (std::set<std::string>{"setup"}));
  }
  free(old_dir);
}

}  // namespace
