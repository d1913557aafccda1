/*
 * Checks FormatProgress against whole expected lines, with elapsed time passed in so that no clock
 * is involved.
 */
#include "cmd/zavikctl/progress.h"

#include <gtest/gtest.h>

namespace zavik::ctl {
namespace {

using std::chrono::duration;

// In the 100 GiB case 102399 MiB remain at 1 MiB/s, that is 102399 seconds or 28h26m39s, and the
// hour form drops the seconds. In the 1100 MiB case 1000 MiB at 10 MiB/s take 100 seconds, shown
// as 1m40s.
TEST(FormatProgressTest, Table) {
  constexpr uint64_t MiB = 1 << 20, GiB = 1ull << 30;
  struct Case {
    uint64_t sent, total;
    double secs;
    std::string want;
  } cases[] = {
      {0, GiB, 0, "sent 0 B of 1.0 GiB (0%)"},
      {512 * MiB, GiB, 0.1, "sent 512.0 MiB of 1.0 GiB (50%)"},  // too early for a rate
      {512 * MiB, GiB, 2, "sent 512.0 MiB of 1.0 GiB (50%), 256.0 MiB/s, 2s left"},
      {GiB, GiB, 4, "sent 1.0 GiB of 1.0 GiB (100%), 256.0 MiB/s"},
      {MiB, 100 * GiB, 1, "sent 1.0 MiB of 100.0 GiB (0%), 1.0 MiB/s, 28h26m left"},
      {100 * MiB, 1100 * MiB, 10, "sent 100.0 MiB of 1.1 GiB (9%), 10.0 MiB/s, 1m40s left"},
      {1536, 0, 1, "sent 1.5 KiB, 1.5 KiB/s"},                             // size unknown (a pipe)
      {5 * GiB, 4 * GiB, 1, "sent 5.0 GiB of 4.0 GiB (100%), 5.0 GiB/s"},  // a file that grew
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatProgress(c.sent, c.total, duration<double>(c.secs)), c.want) << c.want;
  }
}

}  // namespace
}  // namespace zavik::ctl
