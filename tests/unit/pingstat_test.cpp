/*
 * Table test of api::BestPing: negative samples are skipped, zero counts as a sample, and -1 comes
 * back when no sample is zero or more, including for an empty list.
 */
#include "api/pingstat.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(BestPing, TheSmallestSampleThatIsZeroOrMore) {
  struct Case {
    std::vector<int> samples;
    int want;
  };
  const Case cases[] = {
      {{31, 29, 30}, 29}, {{12, -1, 14}, 12}, {{0, 5, -1}, 0},  // a sub-millisecond round trip is a valid sample
      {{-1, -1, -1}, -1}, {{-1, -1, 7}, 7},   {{}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api::BestPing(c.samples), c.want) << testing::PrintToString(c.samples);
  }
}

}  // namespace
