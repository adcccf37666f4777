// An uninstall killed at random points, each time run again: the run
// again must leave what an uninstall that was never killed leaves. The
// points are times after the start, spread over the length of a whole
// uninstall, so that they fall in the check of the package, in the
// command, among the removals and in the last steps alike.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

const char* const RECORD = ".installer-installation-record";
constexpr int KILLS = 120;

// Every entry under dir: its kind and mode, and a file's contents.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> t;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    lstat(e.path().c_str(), &st);
    std::string what = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) what += " " + read_file(e.path());
    t[fs::relative(e.path(), dir).string()] = what;
  }
  return t;
}

// The paths whose entries differ between two trees, one a line.
std::string differences(const std::map<std::string, std::string>& a,
                        const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [path, what] : a)
    if (!b.count(path) || b.at(path) != what) out += "  " + path + "\n";
  for (const auto& [path, what] : b)
    if (!a.count(path)) out += "  " + path + " (expected only)\n";
  return out;
}

// A package of 12 directories of 20 program files, a keep section of
// three files and an uninstall command, built in src as SETUP; installed
// into dir, where the user edits one keep-section file and adds a file of
// their own to a program directory.
void make_installation(const Scratch& src, const Scratch& dir) {
  std::string manifest =
      "product Quor\nversion 1\nrecord\nuninstaller UNINSTALL\n"
      "exec-uninstall echo \"$INSTALL_MODE\" > STOPPED\nkeep\ndir .\n";
  for (const char* name : {"A.CFG", "B.CFG", "C.CFG"}) {
    write_file(src.path(name), std::string("default of ") + name + "\n");
    manifest += std::string("file ") + name + "\n";
  }
  manifest += "endkeep\n";
  for (int d = 0; d < 12; d++) {
    std::string dir_name = "D" + std::to_string(d);
    manifest += "dir " + dir_name + "\n";
    for (int f = 0; f < 20; f++) {
      std::string name = "F" + std::to_string(f) + ".DAT";
      fs::create_directories(src.path(dir_name));
      write_file(src.path(dir_name + "/" + name), pattern(2000 + d * 20 + f, d * 20 + f));
      manifest += "file " + dir_name + "/" + name + " " + name + "\n";
    }
  }
  write_file(src.path("manifest"), manifest);
  build_in(MKINSTALLER, src, "SETUP", {}, {});
  RunResult r = run_process({src.path("SETUP"), "--quiet", "--keep"}, dir.dir, INSTALLER_ENV);
  ASSERT_EQ(r.status, 0) << r.err;
  write_file(dir.path("B.CFG"), "the user's B\n");
  write_file(dir.path("D3/MINE.TXT"), "the user's own\n");
}

// dir emptied and filled with a copy of the installation in from.
void copy_installation(const std::string& from, const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  fs::copy(from, dir, fs::copy_options::recursive);
}

// The uninstall run again: by the uninstaller where it is still there,
// else by the installer's --uninstall. A run killed after the uninstaller
// and the marker went may have left the record alone, or nothing: then
// nothing is recorded, and the run again is refused, changing nothing.
void run_again(const Scratch& src, const Scratch& dir) {
  RunResult r = exists(dir.path("UNINSTALL"))
                    ? run_process({dir.path("UNINSTALL"), "--quiet"}, dir.dir, INSTALLER_ENV)
                    : run_process({src.path("SETUP"), "--quiet", "--keep", "--uninstall"}, dir.dir,
                                  INSTALLER_ENV);
  if (r.status == 1 && r.err.find("nothing is recorded as installed in ") != std::string::npos)
    return;
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace

TEST(UninstallKill, KilledAnywhereTheRunAgainEndsAsAnUninterruptedUninstall) {
  Scratch src, installed, dir;
  make_installation(src, installed);
  const auto installed_tree = tree(installed.dir);

  // The uninterrupted uninstall, timed.
  copy_installation(installed.dir, dir.dir);
  auto begin = std::chrono::steady_clock::now();
  RunResult r = run_process({dir.path("UNINSTALL"), "--quiet"}, dir.dir, INSTALLER_ENV);
  auto length = std::chrono::steady_clock::now() - begin;
  ASSERT_EQ(r.status, 0) << r.err;
  const auto expected = tree(dir.dir);
  ASSERT_EQ(expected.count("B.CFG"), 1u);
  ASSERT_EQ(expected.count("D3/MINE.TXT"), 1u);
  ASSERT_EQ(expected.count(RECORD), 0u);
  const long long micros =
      std::chrono::duration_cast<std::chrono::microseconds>(length).count() + 1;

  std::mt19937 random(20270103);
  std::uniform_int_distribution<long long> when(0, micros * 6 / 5);
  int midway = 0;
  for (int kill_number = 0; kill_number < KILLS; kill_number++) {
    SCOPED_TRACE("kill " + std::to_string(kill_number));
    copy_installation(installed.dir, dir.dir);
    ChildSetup setup;
    setup.env = INSTALLER_ENV;
    Child c;
    start_child(&c, {dir.path("UNINSTALL"), "--quiet"}, dir.dir, setup);
    usleep((useconds_t)when(random));
    kill(c.pid, SIGKILL);
    finish_child(&c);
    const auto left = tree(dir.dir);
    if (left != installed_tree && left != expected) midway++;
    run_again(src, dir);
    const auto after = tree(dir.dir);
    ASSERT_TRUE(after == expected) << "the run again leaves another tree:\n"
                                   << differences(after, expected);
  }
  // The times are spread over the whole run: a good share of the kills
  // must have come while it was changing the directory.
  std::printf("%d kills, %d of them while the uninstall was half-way; a whole one took %lld us\n",
              KILLS, midway, micros);
  EXPECT_GE(midway, KILLS / 10);
}
