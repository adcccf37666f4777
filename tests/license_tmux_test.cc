// The package's licence on a real terminal (tests/tmux.h): shown a
// screenful at a time before anything is changed, then the question; the
// run goes on only when the user answers yes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"
#include "tests/tmux.h"

namespace {

// One table-driven test builds a fresh installer for each case, starts it in an 80 by 25 terminal
// and plays the case's keys against it. Before a page key or an answer is typed, the test waits
// until the screen shows the text the step before it should bring, so it never types ahead of the
// program. The exit status comes back through a file written by the shell that started the
// installer, and the directory it ran in shows whether anything was installed.
constexpr char MORE[] = "-- space or enter: more; q: on to the question --";
constexpr char QUESTION[] = "Do you accept the licence? [y/N]";

// Searches each row by itself, so a text that wraps onto a second row is not found; the texts
// looked for must fit in 80 columns.
bool shows(const TmuxPane& pane, const std::string& text) {
  for (const std::string& row : pane.rows)
    if (row.find(text) != std::string::npos) return true;
  return false;
}

// The keys typed at each page, the answer typed at the question, and how
// the run ends.
struct Case {
  const char* what;
  std::vector<std::string> page_keys;  // a key at each prompt, until the question
  const char* answer;                  // null: the run ends before the question
  // The installer's exit status: 130 is 128 plus SIGINT's number, 2.
  int status;
};

TEST(LicenseTmux, ShownPageByPageAndAcceptedOnlyByYes) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  const Case cases[] = {
      {"read to the end and accepted", {"Space", "Enter"}, "yes", 0},
      {"paging ended with q, then accepted", {"q"}, "y", 0},
      {"refused", {"q"}, "n", 1},
      {"no answer", {"Space", "Space"}, "", 1},
      {"interrupted at the pager", {"C-c"}, nullptr, 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch sources, dir, tools;
    std::string text;
    // At 24 lines a page, 60 lines make three pages: 1 to 24, 25 to 48 and 49 to 60.
    for (int i = 1; i <= 60; i++) text += "Licence line " + std::to_string(i) + " \u00e9t\u00e9\n";
    write_file(sources.path("LICENSE"), text);
    write_file(sources.path("a.txt"), "A\n");
    // The require line runs touch, so the file REQUIRED tells whether the requirement has run yet.
    write_file(sources.path("manifest"),
               "product Quor\ndir .\nfile a.txt A.TXT\nrequire touch REQUIRED\n"
               "license LICENSE\n");
    RunResult b = run_process(
        {MKINSTALLER, "build", "-o", dir.path("setup"), "--stub", stub_path(), "manifest"},
        sources.dir);
    ASSERT_EQ(b.status, 0) << b.err;
    TmuxTerminal terminal;
    // Kept outside dir, so that the listing of dir after a refusal holds nothing of the test's
    // own. The shell writes a .part file and renames it, so once the name exists its content is
    // complete; the sleep keeps the pane open for later captures.
    std::string status = tools.path("status");
    ASSERT_EQ(
        terminal.start(80, 25,
                       "cd " + sh_quoted(dir.dir) + " && env " + env_arguments(INSTALLER_ENV) +
                           " LC_ALL=C.UTF-8 TERM=screen ./setup; echo $? > " +
                           sh_quoted(status + ".part") + "; mv " + sh_quoted(status + ".part") +
                           " " + sh_quoted(status) + "; sleep 600"),
        0);
    // The waits fill this by reference, so the checks behind a wait look at the very screen that
    // ended it.
    TmuxPane pane;
    // The first page: 24 lines, and the prompt on the last row.
    ASSERT_TRUE(wait_on_terminal([&] {
      pane = terminal.capture();
      return shows(pane, MORE);
    }));
    EXPECT_EQ(pane.rows[0], "Licence line 1 \u00e9t\u00e9");
    EXPECT_EQ(pane.rows[23], "Licence line 24 \u00e9t\u00e9");
    EXPECT_FALSE(exists(dir.path("REQUIRED"))) << "a requirement ran before the licence";
    int page = 1;
    for (const std::string& key : c.page_keys) {
      page++;
      // The last line of the page the key should bring: 48 for page 2, and 60 for page 3, where 24
      // * 3 would be past the end.
      std::string last = "Licence line " + std::to_string(page == 3 ? 60 : 24 * page) + " ";
      ASSERT_EQ(terminal.keys(key), 0);
      // Neither key brings another page; the wait for the question or for the status file takes
      // over.
      if (key == "q" || key == "C-c") break;
      ASSERT_TRUE(wait_on_terminal([&] {
        pane = terminal.capture();
        return shows(pane, last);
      })) << last;
    }
    if (c.answer) {
      ASSERT_TRUE(wait_on_terminal([&] {
        pane = terminal.capture();
        return shows(pane, QUESTION);
      }));
      EXPECT_FALSE(shows(pane, MORE)) << "the prompt was not wiped";
      // An empty answer sends Enter alone, which must count as the default, no.
      if (c.answer[0]) {
        ASSERT_EQ(terminal.keys(c.answer), 0);
      }
      ASSERT_EQ(terminal.keys("Enter"), 0);
    }
    ASSERT_TRUE(wait_on_terminal([&] { return exists(status); }));
    EXPECT_EQ(read_file(status), std::to_string(c.status) + "\n");
    if (c.status == 0) {
      EXPECT_EQ(read_file(dir.path("A.TXT")), "A\n");
      EXPECT_TRUE(exists(dir.path("REQUIRED")));
    } else {
      EXPECT_EQ(names_in(dir.dir), std::set<std::string>{"setup"}) << "something was changed";
      pane = terminal.capture();
      EXPECT_TRUE(shows(pane, c.answer
                                  ? "installer: the licence was not accepted; nothing was "
                                    "installed"
                                  : "installer: interrupted by SIGINT; nothing was installed"));
      EXPECT_FALSE(c.answer == nullptr && shows(pane, QUESTION)) << "asked after the interrupt";
    }
  }
}

}  // namespace
