// A further name of a file where no hard link can be made (another file
// system, one without hard links), injected through the platform's hard
// link hook while the installer runs in this process: the name is written
// as a copy of its first name, and a notice says why.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "archive/links.h"
#include "install/run.h"
#include "platform/test_hooks.h"
#include "screen/screen.h"
#include "tests/support.h"

namespace {

std::string linked_from;
int refusal;

int refuse_hard_links(const char* from, const char*) {
  linked_from = from;
  return refusal;
}

nlink_t links_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

TEST(HardLinkFault, AFurtherNameIsWrittenAsACopyWithANoticeWhereNoLinkCanBeMade) {
  setenv("TERM", "dumb", 1);
  unsetenv("COMSPEC");
  char* old_dir = getcwd(nullptr, 0);
  // No fault first: the same package links, so that the hook is what makes
  // the copies below.
  for (int error : {0, EXDEV, EPERM}) {
    SCOPED_TRACE(error);
    Scratch s;
    Records r;
    put(&r, REC_DIR, ".");
    const uint64_t first_at = next_offset(r);
    RecordHeader h;
    hard_marker_encode(&h, 0);
    put_header(&r, h);
    put(&r, REC_FILE, "FIRST.DAT", 0, 0, "one file\n");
    put(&r, REC_DIR, "SUB");
    hard_marker_encode(&h, (uint32_t)first_at);
    put_header(&r, h);
    put(&r, REC_FILE, "SECOND.DAT", 0, 0, "one file\n");
    std::string installer = s.path("setup");
    write_installer(installer, r);
    ASSERT_EQ(chdir(s.dir.c_str()), 0);
    init_console();
    refusal = error;
    linked_from.clear();
    std::string err;
    int status;
    {
      ScopedTestHooks hooks({.hard_link_fault = refuse_hard_links});
      testing::internal::CaptureStderr();
      status = run_installation(installer.c_str(), nullptr);
      err = testing::internal::GetCapturedStderr();
    }
    ASSERT_EQ(chdir(old_dir), 0);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(linked_from, "FIRST.DAT") << "the link was tried";
    EXPECT_EQ(read_file(s.path("SUB/SECOND.DAT")), "one file\n");
    EXPECT_EQ(read_file(s.path("FIRST.DAT")), "one file\n");
    EXPECT_EQ(partial_files_in(s.dir) + partial_files_in(s.path("SUB")), "");
    const std::string notice =
        "SUB/SECOND.DAT: installed as a copy of ./FIRST.DAT, since no hard "
        "link could be made: " +
        std::string(strerror(error));
    if (error == 0) {
      EXPECT_EQ(links_of(s.path("SUB/SECOND.DAT")), 2u);
      EXPECT_EQ(err.find("installed as a copy"), std::string::npos) << err;
      continue;
    }
    EXPECT_EQ(links_of(s.path("SUB/SECOND.DAT")), 1u);
    EXPECT_EQ(links_of(s.path("FIRST.DAT")), 1u);
    EXPECT_NE(err.find(notice), std::string::npos) << err;
  }
  free(old_dir);
}

}  // namespace
