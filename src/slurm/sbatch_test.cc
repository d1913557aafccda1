/*
 * Checks the sbatch command line and the parsing of its reply with two tables, without running
 * Slurm. Whole argument lists are compared, so a change in the order of options fails as well as a
 * change in their values.
 */
#include "slurm/sbatch.h"

#include <gtest/gtest.h>

namespace zavik::slurm {
namespace {

TEST(SbatchArgsTest, ReservationsTable) {
  constexpr uint64_t kMiB = 1ull << 20;
  const config::Executor plain{.Kind = "slurm", .Partition = "short"};
  // Sets every optional field, so that each optional argument appears, with the extra ones just
  // before the script.
  const config::Executor full{.Kind = "slurm",
                              .Partition = "gpu",
                              .Account = "lab7",
                              .TimeLimit = "02:00:00",
                              .ExtraArgs = {"--qos=normal", "--exclusive"}};
  struct Case {
    const char* name;
    config::Executor executor;
    // Filled by position: name, threads, memory, GPU, log file, script. Reordering the fields of
    // Request would break these rows.
    Request request;
    std::vector<std::string> argv;
  } cases[] = {
      {"plain", plain, {"job-1", 2, 1024 * kMiB, false, "/jobs/job-1/fastp.log", "/s/job-1.sh"},
       {"sbatch", "--parsable", "--job-name=job-1", "--partition=short", "--cpus-per-task=2",
        "--mem=1024M", "--output=/jobs/job-1/fastp.log", "--open-mode=append", "/s/job-1.sh"}},
      {"memory rounded up, GPU, every option", full,
       {"job-2", 8, 1024 * kMiB + 1, true, "/j/2/log", "/s/2.sh"},
       {"sbatch", "--parsable", "--job-name=job-2", "--partition=gpu", "--account=lab7",
        "--time=02:00:00", "--cpus-per-task=8", "--mem=1025M", "--gres=gpu:1",
        "--output=/j/2/log", "--open-mode=append", "--qos=normal", "--exclusive", "/s/2.sh"}},
      // --mem=0 would ask for a whole node's memory.
      {"no memory, no threads", plain, {"j", 0, 0, false, "/l", "/s"},
       {"sbatch", "--parsable", "--job-name=j", "--partition=short", "--cpus-per-task=1",
        "--mem=1M", "--output=/l", "--open-mode=append", "/s"}},
      {"one byte", plain, {"j", 1, 1, false, "/l", "/s"},
       {"sbatch", "--parsable", "--job-name=j", "--partition=short", "--cpus-per-task=1",
        "--mem=1M", "--output=/l", "--open-mode=append", "/s"}},
  };
  // The rows cover both sides of the rounding: 1024 MiB stays 1024M, one byte more gives 1025M,
  // and 0 bytes and 1 byte both give 1M.
  for (const auto& c : cases) EXPECT_EQ(SbatchArgs(c.executor, c.request), c.argv) << c.name;
}

TEST(SbatchArgsTest, JobIDFromParsableOutput) {
  struct Case {
    const char* out;
    // The refused rows include a sentence around the number, an underscore, an empty ID before ';'
    // and 21 digits, one over the limit.
    const char* id;  // nullptr: refused
  } cases[] = {
      {"4242\n", "4242"}, {"4242;cluster-a\n", "4242"}, {"  17 \n", "17"},
      {"", nullptr},      {"Submitted batch job 12\n", nullptr}, {"12_3\n", nullptr},
      {";c\n", nullptr},  {"123456789012345678901\n", nullptr},
  };
  for (const auto& c : cases) {
    auto id = ParseJobID(c.out);
    // Tested first, because a null id cannot be compared with a string.
    if (c.id == nullptr) {
      ASSERT_FALSE(id) << c.out;
      EXPECT_TRUE(id.error().message().starts_with("sbatch printed no job ID: ")) << c.out;
    } else {
      ASSERT_TRUE(id) << c.out << id.error().message();
      EXPECT_EQ(*id, c.id);
    }
  }
}

}  // namespace
}  // namespace zavik::slurm
