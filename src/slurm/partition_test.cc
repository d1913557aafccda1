// sinfo's node lines read into a partition's figures, and what a failing
// or empty answer gives.
#include "slurm/partition.h"

#include <gtest/gtest.h>

#include "testing/fake_processes.h"

namespace zavik::slurm {
namespace {

using testing::FakeProcessRunner;

constexpr uint64_t kMiB = 1ull << 20;

TEST(ParsePartition, Figures) {
  struct Case {
    const char* name;
    const char* out;
    Partition want;
  };
  // The expected values are name, nodes, usable nodes, total and largest node. In the GPU case g1
  // gives 4, g2 gives 2 + 1 and g3, which has no number, 1, so 8 in all; the CPUs are 32 + 16 + 8
  // = 56. Of the six nodes in the state case only those in IDLE~ and mixed+ are usable. In the
  // last case the largest CPU figure comes from n2 and the largest memory from n1, so largest_node
  // matches neither.
  const Case cases[] = {
      {"one idle node", "n1|4|7900|(null)|idle\n",
       {"p", 1, 1, {4, 7900 * kMiB, 0}, {4, 7900 * kMiB, 0}}},
      {"gpus typed, untyped, with sockets, beside other gres",
       "g1|32|256000|gpu:a100:4(S:0-1),mps:400|mixed\n"
       "g2|16|128000|gpu:2,gpu:v100:1(S:0,1)|allocated\n"
       "g3|8|64000|gpu|idle\n",
       {"p", 3, 3, {56, 448000 * kMiB, 8}, {32, 256000 * kMiB, 4}}},
      {"down, drained, draining and not responding nodes count but are not usable",
       "a|2|1000|(null)|down*\nb|2|1000|(null)|drained\nc|2|1000|(null)|draining\n"
       "d|2|1000|(null)|idle*\ne|2|1000|(null)|IDLE~\nf|2|1000|(null)|mixed+\n",
       {"p", 6, 2, {12, 6000 * kMiB, 0}, {2, 1000 * kMiB, 0}}},
      {"a node listed twice counts once; blank lines are skipped",
       "n1|4|1000|(null)|idle\n\n  n1|4|1000|(null)|idle  \nn2|8|500|(null)|idle\n",
       {"p", 2, 2, {12, 1500 * kMiB, 0}, {8, 1000 * kMiB, 0}}},
  };
  for (const auto& c : cases) {
    auto got = ParsePartition("p", c.out);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ParsePartition, BadAnswers) {
  struct Case {
    const char* out;
    const char* want;
  };
  // The value 99999999999999999999 is above 2^64 - 1, so it already fails while being parsed, not
  // at the range limit, and gets the same message as -5.
  const Case cases[] = {
      {"", "slurm partition p does not exist or has no nodes"},
      {"\n\n", "slurm partition p does not exist or has no nodes"},
      {"n1|4|1000|idle\n", "sinfo line 1: want NODE|CPUS|MEMORY|GRES|STATE: \"n1|4|1000|idle\""},
      {"n1|4|1000|(null)|idle\nn2|four|1000|(null)|idle\n",
       "sinfo line 2: CPUs are not a number: \"n2|four|1000|(null)|idle\""},
      {"n1|4|-5|(null)|idle\n", "sinfo line 1: memory is not a number: \"n1|4|-5|(null)|idle\""},
      {"n1|4|99999999999999999999|(null)|idle\n",
       "sinfo line 1: memory is not a number: \"n1|4|99999999999999999999|(null)|idle\""},
      {"n1|4|100|gpu:a100:lots|idle\n",
       "sinfo line 1: gpu count \"lots\" is not a number: \"n1|4|100|gpu:a100:lots|idle\""},
  };
  for (const auto& c : cases) {
    auto got = ParsePartition("p", c.out);
    ASSERT_FALSE(got) << c.out;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The line limit is checked before any line is looked at; otherwise these blank lines would end
  // in the error for no nodes.
  std::string many;
  for (int i = 0; i < 100001; ++i) many += "\n";
  auto got = ParsePartition("p", many);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "sinfo printed more than 100000 lines");
}

TEST(QueryPartition, RunsSinfoOnceAndNamesItInErrors) {
  FakeProcessRunner fake;
  fake.results["sinfo"] = FakeProcessRunner::Printed("n1|4|1000|gpu:1|idle\n");
  auto env = fake.MakeEnv();
  auto got = QueryPartition(env, {}, "short");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->total, (Figures{4, 1000 * kMiB, 1}));
  // Comparing the whole call list checks the exact arguments and also that sinfo ran just once.
  EXPECT_EQ(fake.calls(), (std::vector<std::vector<std::string>>{
                              {"sinfo", "-h", "-N", "-p", "short", "-o", "%N|%c|%m|%G|%T"}}));

  // A successful sinfo with an empty listing is still an error: QueryPartition adds the command in
  // front of ParsePartition's message.
  fake.results["sinfo"] = FakeProcessRunner::Printed("");
  got = QueryPartition(env, {}, "nosuch");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "sinfo -p nosuch: slurm partition nosuch does not exist or has no nodes");

  fake.results["sinfo"] = FakeProcessRunner::Exited(
      1, "slurm_load_partitions: Unable to contact slurm controller (connect failure)\n");
  // The newline that ends the standard error is trimmed, so the message stops at the closing
  // parenthesis.
  got = QueryPartition(env, {}, "short");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "sinfo -p short: exit status 1: slurm_load_partitions: Unable to contact slurm "
            "controller (connect failure)");

  // No program is set up here, so the run itself fails. Only the prefix is compared, since the
  // rest of the message is the fake's own.
  FakeProcessRunner none;
  auto missing = QueryPartition(none.MakeEnv(), {}, "short");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("sinfo -p short: ")) << missing.error().message();
}

}  // namespace
}  // namespace zavik::slurm
