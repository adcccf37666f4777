#include "platform/path_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

TEST(PathText, ComponentsLeaveOutEmptyAndDotButKeepDotDot) {
  struct Case {
    const char* path;
    std::vector<std::string> parts;
  } cases[] = {
      {"", {}},
      {".", {}},
      {"/", {}},
      {"A", {"A"}},
      {"./A//B/", {"A", "B"}},
      {"/srv/./x", {"srv", "x"}},
      {"A/../B", {"A", "..", "B"}},
      {".A/..B/...", {".A", "..B", "..."}},  // only a lone "." is left out
  };
  for (const Case& c : cases) EXPECT_EQ(path_components(c.path), c.parts) << c.path;
}

TEST(PathText, JoinedAndCutApart) {
  EXPECT_EQ(path_joined("", "A"), "A");
  EXPECT_EQ(path_joined(".", "A"), "A");
  EXPECT_EQ(path_joined("/", "A"), "/A");
  EXPECT_EQ(path_joined("X/Y", ".."), "X/Y/..");
  struct Case {
    const char* path;
    const char* directory;
    const char* base;
  } cases[] = {
      {"A.DAT", ".", "A.DAT"},
      {"APP/A.DAT", "APP", "A.DAT"},
      {"/A.DAT", "", "A.DAT"},
      {"/srv/x/", "/srv/x", ""},
  };
  for (const Case& c : cases) {
    std::string path = c.path;
    EXPECT_EQ(directory_of(path), c.directory) << c.path;
    EXPECT_STREQ(base_of(path), c.base) << c.path;
    // The base is the tail of the path's own text, so a caller may keep it
    // beside its path.
    EXPECT_EQ(base_of(path), path.c_str() + path.size() - strlen(c.base)) << c.path;
  }
}
