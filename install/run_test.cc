// The installation run in this process, on an in-memory screen: where the
// progress bar is redrawn, and what the screen shows at the start and end.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "archive/identity.h"
#include "install/member.h"
#include "install/run.h"
#include "platform/process.h"
#include "platform/video_memory.h"
#include "screen/screen.h"
#include "tests/memory_console.h"
#include "tests/support.h"

namespace {

class RunTest : public MemoryConsoleTest {
 protected:
  void SetUp() override {
    MemoryConsoleTest::SetUp();
    old_dir = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.dir.c_str()), 0);
    m.stdout_is_console = true;
    interrupts_reset();
  }
  void TearDown() override {
    MemoryConsoleTest::TearDown();
    interrupts_reset();
    EXPECT_EQ(chdir(old_dir), 0);
    free(old_dir);
  }

  int install(const Records& r) {
    installer = dir.path("setup");
    write_installer(installer, r);
    start();
    return run_installation(installer.c_str(), nullptr);
  }

  // Each redraw of the bar puts the cursor at (3, 14) once; so does
  // drawing the screen, where the track is written.
  int progress_redraws() const {
    int n = 0;
    for (const MemoryCall& c : m.calls)
      n += c.kind == MEMORY_SET_CURSOR && c.row == 13 && c.column == 2;
    return n - 1;
  }

  Scratch dir;
  char* old_dir = nullptr;
  std::string installer;
};

TEST_F(RunTest, ProgressIsRedrawnAfterEveryStepAndEveryPassedOverDirectoryOrMember) {
  struct Case {
    const char* what;
    bool update;
    void (*records)(Records*);
    int redraws;
  } cases[] = {
      {"members: one redraw per step (the smallest, in a small package), an empty member one",
       false,
       [](Records* r) {
         put(r, REC_DIR, ".");
         put(r, REC_FILE, "ZERO.DAT", 0, 0x21, "");                                 // 1
         put(r, REC_FILE, "SMALL.DAT", 0, 0x21, pattern(1000));                     // 1
         put(r, REC_FILE, "EXACT.DAT", 0, 0x21, pattern(MEMBER_STEP_MIN));          // 1
         put(r, REC_FILE, "MORE.DAT", 0, 0x21, pattern(MEMBER_STEP_MIN + 1));       // 2
         put(r, REC_FILE, "THREE.DAT", 0, 0x21, pattern(2 * MEMBER_STEP_MIN + 1));  // 3
       },
       8},
      {"compressed members: one redraw per step of the archive, not of the unpacked data", false,
       [](Records* r) {
         put(r, REC_DIR, ".");
         put_compressed(r, "ZEROS.DAT", 0, 0x21, std::string(4 << 20, '\0'));           // 1
         put_compressed(r, "NOISE.DAT", 0, 0x21, pattern(2 * MEMBER_STEP_MIN + 1000));  // 3: stored
       },
       4},
      {"update: passed-over dirs and members redraw, stamps, markers and unknown kinds do not",
       true,
       [](Records* r) {
         put(r, REC_DIR, ".");
         put(r, REC_KEEP_ON);
         put(r, REC_KEEP_ON);
         put(r, REC_DIR, "DATA");                               // 1
         put(r, REC_FILE, "BIG.DAT", 0, 0x21, pattern(40000));  // 1
         put(r, REC_STAMP, "STAMP.DAT", 0, 0x21);
         put(r, 3, "ODD");
         put(r, REC_KEEP_OFF);
         put(r, REC_KEEP_OFF);
         put(r, REC_EXEC, "true");
         put(r, REC_DELETE, "NOTHING");
       },
       2},
      {"keep section, file with data: one redraw for the skipped data", false,
       [](Records* r) {
         put(r, REC_KEEP_ON);
         put(r, REC_DIR, ".");
         put(r, REC_FILE, "HELD.DAT", 0, 0x21, pattern(40000));  // 1
       },
       1},
      {"member with its directory missing: its data still passed step by step", false,
       [](Records* r) {
         put(r, REC_DIR, "NO\\SUCH");
         put(r, REC_FILE, "LOST.DAT", 0, 0x21, pattern(2 * MEMBER_STEP_MIN + 1));  // 3
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink("CONFIG.DAT");
    if (c.update) write_file("CONFIG.DAT", "");
    write_file("HELD.DAT", "user data");
    Records r;
    c.records(&r);
    install(r);
    EXPECT_EQ(progress_redraws(), c.redraws);
  }
}

// Each drawing of the bar: the status text shown then and the cells drawn,
// as the bar's text written at (3, 14). The screen never takes cells back,
// so a bar drawn shorter would not show; it is the drawing that must not
// go back.
struct Shown {
  std::string status;
  size_t bar;
};
std::vector<Shown> shown;
void note_shown(MemoryScreen* screen) {
  const MemoryCall& c = screen->calls.back();
  if (c.kind != MEMORY_WRITE_CHARS || c.row != 13 || c.column != 2) return;
  if (c.text.find_first_not_of('\xDB') != std::string::npos) return;  // the track
  std::string status = memory_screen_row(screen, 24);
  shown.push_back({status.substr(0, status.find_last_not_of(' ') + 1), c.text.size()});
}

// A copy reads the data of a member far before it, a step at a time; the
// bar stays where the walk is, neither back at that member nor ahead.
TEST_F(RunTest, ACopyLeavesTheBarWhereTheWalkIs) {
  Records r;
  put(&r, REC_DIR, ".");
  const uint64_t big = next_offset(r);
  put(&r, REC_FILE, "BIG.DAT", 0, 0x21, pattern(3 * MEMBER_STEP, 2));
  const uint64_t zeros = next_offset(r);
  put_compressed(&r, "ZEROS.DAT", 0, 0x21, std::string(3 * MEMBER_STEP, '\0'));
  put_copy(&r, big, "COPY.DAT", 0, 0x21);
  put_copy(&r, zeros, "ZCOPY.DAT", 0, 0x21);
  put(&r, REC_FILE, "LAST.DAT", 0, 0x21, pattern(1000));
  shown.clear();
  m.after_call = note_shown;
  ASSERT_EQ(install(r), EXIT_DONE);
  EXPECT_TRUE(read_file("COPY.DAT") == pattern(3 * MEMBER_STEP, 2));
  EXPECT_TRUE(read_file("ZCOPY.DAT") == std::string(3 * MEMBER_STEP, '\0'));
  ASSERT_GT(shown.size(), 2u);
  EXPECT_EQ(shown.back().status, "Unpacking: LAST.DAT");
  size_t before_copies = 0;
  std::set<size_t> during_copies;
  for (size_t i = 1; i < shown.size(); i++) {
    EXPECT_GE(shown[i].bar, shown[i - 1].bar) << "drawn shorter at drawing " << i;
    if (shown[i].status == "Unpacking: ZEROS.DAT") before_copies = shown[i].bar;
    if (shown[i].status == "Unpacking: COPY.DAT" || shown[i].status == "Unpacking: ZCOPY.DAT")
      during_copies.insert(shown[i].bar);
  }
  EXPECT_GT(before_copies, 0u);
  EXPECT_EQ(during_copies, (std::set<size_t>{before_copies}));
}

// The bar moves cell by cell through a package of 2.2 MB (the shaped
// payload of bench/run) whose largest member holds a third of it: no step
// of the copy is larger than one cell's share. A package of 1 GiB keeps
// steps of 1 MiB.
TEST_F(RunTest, TheBarMovesCellByCellThroughASmallPackage) {
  std::vector<uint32_t> sizes = {48000, 36000, 22000,  9000,   5000,  1200, 2400,
                                 31000, 3800,  720000, 350000, 21000, 14000};
  for (uint32_t i = 0; i < 12; i++) sizes.push_back(16000 + i * 1500);
  for (uint32_t i = 0; i < 20; i++) sizes.push_back(4000 + i * 2500);
  for (uint32_t i = 0; i < 19; i++) sizes.push_back(2000 + i * 300);
  Records r;
  put(&r, REC_DIR, ".");
  int n = 0;
  for (uint32_t size : sizes)
    put(&r, REC_FILE, ("F" + std::to_string(n++) + ".DAT").c_str(), 0, 0x21, pattern(size));
  shown.clear();
  m.after_call = note_shown;
  ASSERT_EQ(install(r), EXIT_DONE);
  // The bar starts empty, and an empty bar is not written.
  size_t moves = 0, jump = 0, before = 0;
  for (const Shown& now : shown) {
    moves += now.bar != before;
    jump = std::max(jump, now.bar - before);
    before = now.bar;
  }
  std::printf("2.2 MB package: %d redraws, %zu of them moved the bar, by %zu cells at most\n",
              progress_redraws(), moves, jump);
  EXPECT_LE(jump, 1u);
  EXPECT_GE(moves, (size_t)PROGRESS_CELLS - 2);

  // In line mode, a line at each tenth.
  m.line_mode = true;
  m.err.clear();
  ASSERT_EQ(install(r), EXIT_DONE);
  std::string lines, want;
  for (size_t at = 0; (at = m.err.find("progress: ", at)) != std::string::npos;) {
    size_t end = m.err.find('\n', at) + 1;
    lines += m.err.substr(at, end - at);
    at = end;
  }
  for (int tenth = 1; tenth <= 10; tenth++)
    want += "progress: " + std::to_string(tenth * 10) + "%\n";
  EXPECT_EQ(lines, want);

  struct Step {
    uint64_t package;
    size_t step;
  } steps[] = {
      {0, MEMBER_STEP_MIN},
      {PROGRESS_CELLS * MEMBER_STEP_MIN + PROGRESS_CELLS - 1, MEMBER_STEP_MIN},
      {2200000, 2200000 / PROGRESS_CELLS},
      {(uint64_t)PROGRESS_CELLS * MEMBER_STEP, MEMBER_STEP},
      {1ull << 30, MEMBER_STEP},
  };
  for (const Step& s : steps) EXPECT_EQ(member_step(s.package), s.step) << s.package;
}

TEST_F(RunTest, ScreenFollowsTheRunAndEndsWithTheCompletionMessage) {
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "A.DAT", 0, 0x21, pattern(1000));
  ASSERT_EQ(install(r), EXIT_DONE);
  // The status texts, in order, each at (1, 25).
  std::string statuses;
  for (size_t i = 0; i + 1 < m.calls.size(); i++)
    if (m.calls[i].kind == MEMORY_SET_CURSOR && m.calls[i].row == 24 && m.calls[i].column == 0)
      for (size_t j = i + 1; j < m.calls.size() && m.calls[j].kind != MEMORY_SET_CURSOR; j++)
        if (m.calls[j].kind == MEMORY_WRITE_CHARS) statuses += m.calls[j].text.substr(0, 20) + "|";
  EXPECT_EQ(statuses, "Creating directory: |Unpacking: A.DAT    |");
  // The end: a blank screen, the message at (1, 12), the cursor shown at (1, 24).
  EXPECT_EQ(row(12).substr(0, COMPLETION_CP437.size()), COMPLETION_CP437);
  EXPECT_EQ(row(14), std::string(80, ' '));
  EXPECT_EQ(m.cursor_row, 23);
  EXPECT_EQ(m.cursor_column, 0);
  EXPECT_NE(m.cursor_attr, -1);
  EXPECT_FALSE(exists(installer));
}

// A package's own texts, read from its word records before the screen is
// drawn: rows 1 and 2 and the completion message.
TEST_F(RunTest, ThePackagesOwnTextsStandOnTheScreenFromTheStart) {
  Records r;
  put_word(&r, WORD_PRODUCT, "Pager");
  put_word(&r, WORD_VERSION, "5.90");
  put_word(&r, WORD_TAGLINE, "a pager with its documentation");
  put_word(&r, WORD_NOTICE, "Installs the pager and its manual pages.");
  put_word(&r, WORD_START, "pager");
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "A.DAT", 0, 0x21, pattern(1000));
  installer = dir.path("setup");
  write_installer(installer, r);
  start();
  ASSERT_EQ(run_installation(installer.c_str(), nullptr), EXIT_DONE);
  // Rows 1 and 2 as the screen was drawn: the end has cleared it since.
  std::string drawn;
  for (const MemoryCall& c : m.calls)
    if (c.kind == MEMORY_WRITE_CHARS && c.row <= 1) drawn += c.text + "|";
  EXPECT_EQ(drawn,
            "          Pager v5.90 - a pager with its documentation|"
            "        Installs the pager and its manual pages.|");
  EXPECT_EQ(row(12), padded("Installation complete. Type pager <\xC4\xD9 to start."));
}

// Found by the run fuzzer: the batch syncs' handle, made at the first
// settle, outlived the run. A run leaves every handle as it found it.
TEST_F(RunTest, ARunLeavesNoHandleOpen) {
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "A.DAT", 0, 0x21, pattern(1000));
  put(&r, REC_FILE, "B.DAT", 0, 0x21, pattern(70000, 2));
  size_t before = names_in("/proc/self/fd").size();
  ASSERT_EQ(install(r), EXIT_DONE);
  EXPECT_EQ(names_in("/proc/self/fd").size(), before);
}

// Found by the run fuzzer: a record package's update that failed (and
// does not roll back) kept its backup on the disk, as it should, and its
// place's and journal's handles open past the run.
TEST_F(RunTest, AFailedUpdateLeavesNoHandleOpen) {
  write_file(dir.path("CONFIG.DAT"), "the user's\n");
  Records r;
  RecordHeader h;
  record_word_encode(&h, 1, "");
  put_header(&r, h);
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "A.DAT", 0, 0x21, pattern(1000));
  put(&r, REC_DIR, "NO\\SUCH");
  put(&r, REC_FILE, "LOST.DAT", 0, 0x21, "x");
  size_t before = names_in("/proc/self/fd").size();
  ASSERT_EQ(install(r), EXIT_INCOMPLETE);
  EXPECT_TRUE(exists(dir.path(".installer-previous-version/journal")));
  EXPECT_EQ(names_in("/proc/self/fd").size(), before);
}

TEST_F(RunTest, FailuresShowAnIncompleteInstallation) {
  Records r;
  put(&r, REC_DIR, "NO\\SUCH");
  put(&r, REC_FILE, "LOST.DAT", 0, 0x21, "x");
  ASSERT_EQ(install(r), EXIT_INCOMPLETE);
  EXPECT_EQ(row(12).find("Installation complete"), std::string::npos) << row(12);
  EXPECT_NE(row(12).find("2 items failed"), std::string::npos) << row(12);
  EXPECT_TRUE(exists(installer));
}

TEST_F(RunTest, InstallerThatCannotOpenItselfDrawsAndCreatesNothing) {
  Records r;
  put(&r, REC_DIR, "MADE");
  installer = dir.path("setup");
  write_installer(installer, r);
  start();
  std::string missing = dir.path("no-such-installer");
  EXPECT_EQ(run_installation(missing.c_str(), nullptr), EXIT_NO_INSTALLER);
  EXPECT_TRUE(m.calls.empty());
  EXPECT_FALSE(exists("MADE"));
}

// Raises SIGINT at the third progress redraw of the run, in the middle of
// a member's copy.
int redraws_seen = 0;
void interrupt_at_third_redraw(MemoryScreen* screen) {
  const MemoryCall& c = screen->calls.back();
  if (c.kind == MEMORY_SET_CURSOR && c.row == 13 && c.column == 2 && ++redraws_seen == 4)
    raise(SIGINT);
}

// FIRST.EXE is whole before the interrupt but not yet in place: its
// replacement waits for the next settle, which an interrupt never reaches.
TEST_F(RunTest, InterruptInTheMiddleOfAMemberLeavesTheOldFilesAndNoPartialOne) {
  interrupts_install();
  write_file("FIRST.EXE", "old first");
  write_file("PROG.EXE", "old program");
  Records r;
  put(&r, REC_DIR, ".");
  put(&r, REC_FILE, "FIRST.EXE", 0, 0x21, "new first");              // redraw 1
  put(&r, REC_FILE, "PROG.EXE", 0, 0x21, pattern(4 * MEMBER_STEP));  // 2, 3: the interrupt
  put(&r, REC_FILE, "NEXT.EXE", 0, 0x21, "never reached");
  redraws_seen = 0;
  m.after_call = interrupt_at_third_redraw;
  EXPECT_EQ(install(r), 128 + SIGINT);
  EXPECT_EQ(read_file("FIRST.EXE"), "old first");
  EXPECT_EQ(read_file("PROG.EXE"), "old program");
  EXPECT_FALSE(exists("NEXT.EXE"));
  EXPECT_TRUE(exists(installer));
  // The marker stays: the next run carries on the new installation.
  EXPECT_EQ(names_in(dir.dir),
            (std::set<std::string>{".installer-incomplete-run", "FIRST.EXE", "PROG.EXE", "setup"}));
  EXPECT_NE(m.cursor_attr, -1) << "the cursor is shown again";
  signal(SIGINT, SIG_DFL);
}

}  // namespace
