// The walk position: the keep rule, the target directory and where each
// entry lands, as every walker steps it.
#include "archive/walk.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format.h"
#include "platform/file.h"

namespace {

struct Step {
  uint16_t kind;
  const char* name;
};

// Each row steps a new position and then asks where the same member would land. In the last row
// replacing goes false, false, true, so the single REC_KEEP_OFF ends the section and B becomes the
// target. If markers were counted as nested, B would be passed over and the path would be plain
// "M.DAT".
TEST(WalkPosition, TargetDirectoryAndKeepRuleDecideWhereAMemberLands) {
  struct Case {
    const char* what;
    bool updating;
    std::vector<Step> steps;
    const char* path;    // walk_path of member "M.DAT" behind the steps
    const char* listed;  // walk_listed_path of it
  } cases[] = {
      {"no directory record yet", false, {}, "M.DAT", "M.DAT"},
      {"an empty name is the installation directory", false, {{REC_DIR, ""}}, "./M.DAT", "M.DAT"},
      {"so is \".\"", false, {{REC_DIR, "."}}, "./M.DAT", "M.DAT"},
      {"the last directory carried out",
       false,
       {{REC_DIR, "A"}, {REC_DIR, "B\\C"}},
       "B/C/M.DAT",
       "B/C/M.DAT"},
      {"a delete leaves the target as it is",
       false,
       {{REC_DIR, "A"}, {REC_DELETE, "B"}},
       "A/M.DAT",
       "A/M.DAT"},
      {"a new installation carries out its keep sections",
       false,
       {{REC_DIR, "A"}, {REC_KEEP_ON, ""}, {REC_DIR, "DATA"}},
       "DATA/M.DAT",
       "DATA/M.DAT"},
      {"an update passes over a keep section's directory",
       true,
       {{REC_DIR, "A"}, {REC_KEEP_ON, ""}, {REC_DIR, "DATA"}},
       "A/M.DAT",
       "A/M.DAT"},
      {"keep sections do not nest",
       true,
       {{REC_KEEP_ON, ""}, {REC_KEEP_ON, ""}, {REC_KEEP_OFF, ""}, {REC_DIR, "B"}},
       "B/M.DAT",
       "B/M.DAT"},
  };
  for (const Case& c : cases) {
    WalkPosition w;
    w.updating = c.updating;
    // The results are ignored on purpose of the table: a step that is passed over shows in the
    // path, as where DATA leaves the target at A.
    for (const Step& s : c.steps) walk_enter(&w, s.kind, s.name);
    EXPECT_EQ(walk_path(&w, REC_FILE, "M.DAT"), c.path) << c.what;
    // Asking with REC_STAMP here and REC_FILE above covers both kinds, which take the same branch.
    // The two answers differ only in the rows whose target is ".".
    EXPECT_EQ(walk_listed_path(&w, REC_STAMP, "M.DAT"), c.listed) << c.what;
  }
}

TEST(WalkPosition, DirectoriesAndDeletesLandAtTheirOwnPaths) {
  WalkPosition w;
  // Sets a target that would show if it were wrongly joined in: the delete below would then come
  // out as "A/B/OLD/X.EXE".
  walk_enter(&w, REC_DIR, "A\\B");
  EXPECT_EQ(walk_path(&w, REC_DIR, "A\\B"), "A/B");
  // The position still has A\B as its target, yet the answer comes from the name in the call
  // alone.
  EXPECT_EQ(walk_path(&w, REC_DIR, ""), ".");
  EXPECT_EQ(walk_listed_path(&w, REC_DIR, ""), ".");
  EXPECT_EQ(walk_path(&w, REC_DELETE, "OLD\\X.EXE"), "OLD/X.EXE");
  EXPECT_EQ(walk_listed_path(&w, REC_DELTREE, "OLDDOCS"), "OLDDOCS");
}

TEST(WalkPosition, AnUpdatesKeepSectionPassesOverOnlyDirectoriesMembersAndStamps) {
  WalkPosition w;
  w.updating = true;
  // An assertion that ends the test, since the checks below mean nothing unless the keep section
  // is open.
  ASSERT_TRUE(walk_enter(&w, REC_KEEP_ON, ""));
  for (uint16_t kind : {REC_DIR, REC_FILE, REC_STAMP}) EXPECT_FALSE(walk_enter(&w, kind, "X"));
  // The section is still open here; these kinds get through because the keep rule does not list
  // them.
  for (uint16_t kind : {REC_DELETE, REC_DELTREE, REC_EXEC}) EXPECT_TRUE(walk_enter(&w, kind, "X"));
  // The REC_DIR passed over above must return before it reaches the target assignment.
  EXPECT_FALSE(w.target_set);
  // A new installation and extract carry out every record.
  WalkPosition fresh;
  // This clears replacing just as in the update, but updating is false, and the keep rule needs
  // both.
  walk_enter(&fresh, REC_KEEP_ON, "");
  for (uint16_t kind : {REC_DIR, REC_FILE, REC_STAMP}) EXPECT_TRUE(walk_enter(&fresh, kind, "X"));
}

// The rows sit on the length limits: three bytes of the ELF magic fail the four-byte test, while
// "#!" alone is long enough for a script. The row with a leading blank shows that the marker
// counts only at the very start.
TEST(LooksExecutable, AProgramOrAScriptIsKnownByItsFirstBytes) {
  struct Case {
    std::string bytes;
    bool program;
  } cases[] = {
      {std::string("\x7f"
                   "ELF\x02\x01",
                   6),
       true},
      {std::string("\x7f"
                   "ELF",
                   4),
       true},
      {std::string("\x7f"
                   "EL",
                   3),
       false},
      {"#!/bin/sh\n", true},
      {"#!", true},
      {"#", false},
      {"MZ\x90", false},
      {"", false},
      {" #!", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(looks_executable(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
              c.program)
        << c.bytes;
}

TEST(PackedDateSeconds, ReadsLocalTimeAndRefusesNoDate) {
  time_t seconds;
  // 2008-01-27 02:35:00, local time.
  ASSERT_TRUE(packed_date_seconds(0x383B, 0x1460, &seconds));
  // The number of seconds depends on the machine's time zone, so the test converts it back and
  // compares the fields instead of a fixed count.
  LocalTime t;
  ASSERT_EQ(seconds_to_local_time(seconds, &t), 0);
  EXPECT_EQ(t.year, 2008);
  EXPECT_EQ(t.month, 1);
  EXPECT_EQ(t.day, 27);
  EXPECT_EQ(t.hour, 2);
  EXPECT_EQ(t.minute, 35);
  EXPECT_EQ(t.second, 0);
  // Each refused value has a single bad field. The time of 0 is valid here, and the next two calls
  // use the same date with day 27 (0x1B in the low bits), so only their time can be the cause.
  EXPECT_FALSE(packed_date_seconds(0x1C20, 0, &seconds));       // day 0
  // Seconds are packed in steps of two, so the field value 30 (0x1E) stands for 60.
  EXPECT_FALSE(packed_date_seconds(0x1C3B, 0x001E, &seconds));  // 60 seconds
  // The hour takes the top five bits: 0xC000 >> 11 is 24, one past the last hour.
  EXPECT_FALSE(packed_date_seconds(0x1C3B, 0xC000, &seconds));  // hour 24
}

}  // namespace
