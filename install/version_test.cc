#include "install/version.h"

#include <gtest/gtest.h>

namespace {

// Each pair in the order it must compare, and the mirror of each: the
// ranks of the non-digit characters, numbers against text, the epoch and
// the revision.
TEST(Version, ComparesAsDebianOrdersVersions) {
  struct Case {
    const char *a, *b;
    int order;  // -1: a before b, 0: equal, 1: a after b
  } cases[] = {
      {"1.0", "1.0", 0},
      {"2.9", "2.10", -1},
      {"2.40", "2.4", 1},
      {"1.01", "1.1", 0},
      {"10", "9", 1},
      {"1.0", "1.0.1", -1},
      {"1.0~rc1", "1.0", -1},
      {"1.0~rc1", "1.0~rc2", -1},
      {"1.0~~", "1.0~", -1},
      {"1.0~~a", "1.0~", -1},
      {"1.0~~", "1.0~~a", -1},
      {"1.0", "1.0a", -1},
      {"1.0a", "1.0.", -1},
      {"1.0a", "1.0b", -1},
      {"1.0Z", "1.0a", -1},
      {"1.0+b1", "1.0", 1},
      {"1:0.1", "9.9", 1},
      {"0:1.0", "1.0", 0},
      {"2:1.0", "10:0.1", -1},
      {"1.0-1", "1.0-2", -1},
      {"1.0-10", "1.0-9", 1},
      {"1.0-0", "1.0", 0},
      {"1.0-1~bpo1", "1.0-1", -1},
      {"1.2.3-1-2", "1.2.3-1-10", -1},
      {"1.2-3", "1.10-1", -1},
      {"a:1", "a:2", -1},
      {"", "0", 0},
      {"", "~", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " against " + c.b);
    int got = version_compare(c.a, c.b);
    EXPECT_EQ(got < 0 ? -1 : got > 0 ? 1 : 0, c.order);
    int mirror = version_compare(c.b, c.a);
    EXPECT_EQ(mirror < 0 ? -1 : mirror > 0 ? 1 : 0, -c.order);
  }
}

}  // namespace
