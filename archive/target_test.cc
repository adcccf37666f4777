// The package's default target: one run of pieces behind the product's
// words, read back whole, and every other form of it refused as damage.
#include "archive/target.h"

#include <string>

#include <gtest/gtest.h>

#include "archive/identity.h"
#include "archive/validate.h"
#include "platform/file.h"
#include "tests/support.h"

namespace {

struct Read {
  int rc;
  std::string fault;
  std::string target;
};

// Takes both ways into the same file: target_of_file gives rc and the target but no reason, so
// validate_archive is run as well for its text. fault stays empty when the archive validates.
Read read_back(const Records& r) {
  Scratch s;
  write_installer(s.path("setup"), r);
  Read out{};
  out.rc = target_of_file(s.path("setup").c_str(), &out.target);
  int fd = file_open_read(s.path("setup").c_str());
  ArchiveInfo info;
  ArchiveFault fault;
  if (validate_archive(fd, &info, &fault) != ARCHIVE_OK) out.fault = fault.text;
  file_close(fd);
  return out;
}

// 60 bytes, so three pieces: 21, 21 and 18, with remaining at 60, 39 and 18.
const std::string LONG_TARGET = "/opt/a-product-with-a-name-of-some-length/and-a-subdirectory";

TEST(Target, OneRunBehindTheWordsIsReadWhole) {
  struct Case {
    const char* what;
    // A plain function pointer: the lambdas can capture nothing, and reach LONG_TARGET only
    // because it stands at namespace scope.
    void (*write)(Records* r);
    const char* target;
  };
  const Case cases[] = {
      {"none", [](Records*) {}, ""},
      {"one piece", [](Records* r) { put_target(r, "/opt/x"); }, "/opt/x"},
      {"pieces, behind a long word",
       [](Records* r) {
         // Longer than the 21 bytes of a field. Neither the word nor its long text may move the
         // walk out of TARGET_FRONT, or the target behind them would be refused.
         put_word(r, WORD_PRODUCT, "a product name longer than one field");
         put_target(r, LONG_TARGET);
         // The run has already left the walk in TARGET_PAST, where a record of another kind is no
         // fault.
         put_word(r, WORD_VERSION, "1.0");
       },
       LONG_TARGET.c_str()},
      {"21 bytes, a field's length",
       [](Records* r) { put_target(r, "/opt/" + std::string(16, 'y')); }, "/opt/yyyyyyyyyyyyyyyy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Records r;
    c.write(&r);
    put(&r, REC_DIR, ".");
    put(&r, REC_FILE, "A.TXT", PACKED_TIME, PACKED_DATE, "a\n");
    Read got = read_back(r);
    EXPECT_EQ(got.fault, "");
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.target, c.target);
  }
}

TEST(Target, AnyOtherFormIsDamaged) {
  struct Case {
    const char* what;
    void (*write)(Records* r);
    const char* fault;
  };
  // Each path breaks one rule, except "/": it has no component at all, and is reported as an empty
  // one before the components are counted.
  const Case cases[] = {
      {"relative", [](Records* r) { put_target(r, "opt/x"); },
       "default target is not an absolute path"},
      {"the root", [](Records* r) { put_target(r, "/"); },
       "default target has an empty component (\"//\", or a \"/\" at its end)"},
      {"a directory at the top", [](Records* r) { put_target(r, "/usr"); },
       "default target is the root or a directory at its top; a package names a directory of "
       "its own below one"},
      {"a .. component", [](Records* r) { put_target(r, "/opt/../etc"); },
       "default target has a \".\" or \"..\" component"},
      {"a . component", [](Records* r) { put_target(r, "/opt/./x"); },
       "default target has a \".\" or \"..\" component"},
      {"a final /", [](Records* r) { put_target(r, "/opt/x/"); },
       "default target has an empty component (\"//\", or a \"/\" at its end)"},
      {"a backslash", [](Records* r) { put_target(r, "/opt/a\\b"); },
       "default target holds \"\\\""},
      {"a control character", [](Records* r) { put_target(r, "/opt/a\tb"); },
       "default target holds a control character"},
      {"behind a directory",
       [](Records* r) {
         put(r, REC_DIR, ".");
         put_target(r, "/opt/x");
       },
       "default target behind the package's first records, or a second one"},
      {"twice",
       [](Records* r) {
         // The first run is complete and leaves TARGET_PAST, so the second gets the same fault as
         // a target behind a directory.
         put_target(r, "/opt/x");
         put_target(r, "/opt/y");
       },
       "default target behind the package's first records, or a second one"},
      {"cut off by a record",
       [](Records* r) {
         RecordHeader h;
         // Piece 0 alone, which leaves 39 of the 60 bytes expected. The REC_DIR that the loop
         // below adds to each case is the record that cuts the run off.
         target_piece_encode(&h, LONG_TARGET, 0);
         put_header(r, h);
       },
       "default target cut off by another record"},
      {"a long text in front of it",
       [](Records* r) {
         // The expected text is none of the target's own faults: the rules for long texts refuse
         // this one, as a target is no record whose name a long text could give.
         put_long(r, LONG_TARGET);
         put_target(r, "/opt/x");
       },
       "long text in front of a record that holds no name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Records r;
    c.write(&r);
    put(&r, REC_DIR, ".");
    put(&r, REC_FILE, "A.TXT", PACKED_TIME, PACKED_DATE, "a\n");
    Read got = read_back(r);
    // The whole text is compared, so a fault reworded in target_path_fault or target_walk_record
    // must be changed here too.
    EXPECT_EQ(got.fault, c.fault);
    EXPECT_EQ(got.rc, -1);
    EXPECT_EQ(got.target, "");
  }
}

}  // namespace
