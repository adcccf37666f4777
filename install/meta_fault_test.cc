// A mode, a date or an owner that the package's metadata ask for and the
// system refuses (a file system that keeps no modes or owners of its own,
// a disk gone read-only), injected through the platform's attribute hook
// while the installer runs in this process: each refusal is a failure of
// its path, one line with the reason, and the run goes on.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "archive/meta.h"
#include "install/run.h"
#include "platform/process.h"
#include "platform/test_hooks.h"
#include "screen/screen.h"
#include "tests/support.h"

namespace {

int refused_change;

int refuse_change(int, int change) { return change == refused_change ? EPERM : 0; }

void put_meta(Records* r, uint8_t given, uint16_t mode) {
  RecordHeader h;
  FileMeta m = {given, mode, 1700000000, 5};
  meta_marker_encode(&h, &m);
  put_header(r, h);
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST(AttributeFault, EachRefusedChangeOfAPackagesMetadataIsAFailureOfItsPath) {
  struct Case {
    int change;
    std::vector<std::string> failed;  // the paths that fail, each once, as the run names them
  } cases[] = {
      {0, {}},
      {CHANGE_OWNER, {"./OLD.DAT"}},
      {CHANGE_MODE, {"./OLD.DAT", "SUB"}},
      {CHANGE_DATE, {"./OLD.DAT", "SUB", "./STAMP.DAT"}},
  };
  setenv("TERM", "dumb", 1);
  unsetenv("COMSPEC");
  char* old_dir = getcwd(nullptr, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    // The owner is changed by a root run alone, which gives a file that
    // replaces another the old one's owner.
    if (c.change == CHANGE_OWNER && !process_is_root()) continue;
    Scratch s;
    write_file(s.path("OLD.DAT"), "old");
    write_file(s.path("STAMP.DAT"), "stamped");
    Records r;
    put(&r, REC_DIR, ".");
    put_meta(&r, META_MODE | META_DATE, 0640);
    put(&r, REC_FILE, "OLD.DAT", 0, 0x21, "new");
    put_meta(&r, META_MODE | META_DATE, 0750);
    put(&r, REC_DIR, "SUB");
    put(&r, REC_FILE, "IN.TXT", 0, 0x21, "inside");
    put(&r, REC_DIR, ".");
    put_meta(&r, META_DATE, 0);
    put(&r, REC_STAMP, "STAMP.DAT", 0, 0x21);
    put(&r, REC_FILE, "AFTER.TXT", 0, 0x21, "after");
    std::string installer = s.path("setup");
    write_installer(installer, r);
    ASSERT_EQ(chdir(s.dir.c_str()), 0);
    init_console();
    refused_change = c.change;
    std::string err;
    int status;
    {
      ScopedTestHooks hooks({.attribute_fault = refuse_change});
      testing::internal::CaptureStderr();
      status = run_installation(installer.c_str(), nullptr);
      err = testing::internal::GetCapturedStderr();
    }
    ASSERT_EQ(chdir(old_dir), 0);
    EXPECT_EQ(status, c.failed.empty() ? EXIT_DONE : EXIT_INCOMPLETE) << err;
    EXPECT_EQ(count_of(err, ": Operation not permitted"), c.failed.size()) << err;
    for (const std::string& path : c.failed)
      EXPECT_EQ(count_of(err, "installer: " + path + ": Operation not permitted\n"), 1u) << err;
    if (!c.failed.empty()) {
      const size_t n = c.failed.size();
      const std::string counted = std::to_string(n) + (n == 1 ? " item" : " items") + " failed";
      EXPECT_NE(err.find(counted), std::string::npos) << err;
    }
    // Whatever was refused, the files are whole and the run went on.
    EXPECT_EQ(read_file(s.path("OLD.DAT")), "new");
    EXPECT_EQ(read_file(s.path("SUB/IN.TXT")), "inside");
    EXPECT_EQ(read_file(s.path("AFTER.TXT")), "after");
    if (c.change != CHANGE_MODE) {
      EXPECT_EQ(mode_of(s.path("OLD.DAT")) & 07777, 0640u);
    }
    if (c.change != CHANGE_DATE) {
      EXPECT_EQ(mtime_of(s.path("STAMP.DAT")), 1700000000);
    }
  }
  free(old_dir);
}

}  // namespace
