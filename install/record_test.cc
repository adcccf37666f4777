#include "install/record.h"

#include <algorithm>

#include <gtest/gtest.h>

// Names that a plain split at blanks or lines would tear apart, and the
// escape's own byte: each comes back as it went.
TEST(Record, EveryNameRoundTrips) {
  InstallRecord r;
  r.product = "Quor BBS";
  r.version = "2.40~rc1";
  r.package = "00112233445566778899aabbccddeeff";
  r.installed = 1766404800;
  r.complete = true;
  const char* names[] = {"a b", "line\nbreak",       "back\\slash", "\\x41",           "tab\there",
                         "-",   "\xc3\xa9t\xc3\xa9", "\x7f\x01",    "DIR/SUB/FILE.DAT"};
  for (const char* name : names) {
    RecordedPath p{};
    p.kind = RECORDED_FILE;
    p.mode = 0644;
    p.size = 7;
    p.digested = true;
    p.digest[0] = 0xab;
    p.path = name;
    r.paths.push_back(p);
  }
  r.paths[0].kind = RECORDED_LINK;
  r.paths[0].target = "../to where";
  r.paths[1].digested = false;
  r.paths[1].keep = true;
  std::string text = record_text(&r);
  InstallRecord back;
  ASSERT_TRUE(record_parse(text, &back)) << text;
  EXPECT_EQ(back.product, r.product);
  EXPECT_EQ(record_text(&back), text);
  ASSERT_EQ(back.paths.size(), r.paths.size());
  for (size_t i = 0; i < r.paths.size(); i++) EXPECT_EQ(back.paths[i].path, r.paths[i].path);
  EXPECT_EQ(back.paths[0].target, "../to where");
  EXPECT_FALSE(back.paths[1].digested);
  // One line per path, and no blank inside a field.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7 + (long)r.paths.size());
}

// A record cut short, or with a field of another form, is a damaged one:
// the run then treats the directory as one without a record.
TEST(Record, DamagedRecordsAreRefused) {
  InstallRecord r;
  r.package = "00";
  std::string good = record_text(&r) + "f p 0644 1 - - NAME\n";
  InstallRecord back;
  ASSERT_TRUE(record_parse(good, &back));
  const std::string bad[] = {
      good.substr(0, good.size() - 1),           // no last newline
      "installer-record 2\n" + good.substr(19),  // another format
      good + "x p 0644 1 - - NAME\n",            // no kind of that letter
      good + "f p 0844 1 - - NAME\n",            // no octal mode
      good + "f p 0644 1 abc - NAME\n",          // a digest of the wrong length
      good + "f p 0644 1 - - NA\\x4\n",          // an escape cut short
      good + "f p 0644 1 - - A B\n",             // a field too many
  };
  for (const std::string& text : bad) EXPECT_FALSE(record_parse(text, &back)) << text;
}
