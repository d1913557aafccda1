// Admission decided from reservations alone: a table of running and queued
// reservations under one policy each.
#include "jobengine/admission.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobengine/testing/engine_fixture.h"

namespace zavik::jobengine {
namespace {

using testing::kGiB;
using testing::makePolicy;
using testing::res;

// Turns each reservation into a queued job named after its index, "job-0" first, so positions in a
// row's list are positions in the queue.
std::vector<QueuedJob> queue(const std::vector<Resources>& asks) {
  std::vector<QueuedJob> q;
  for (size_t i = 0; i < asks.size(); ++i) q.push_back({"job-" + std::to_string(i), asks[i]});
  return q;
}

TEST(AdmissionTest, FirstQueuedJobThatFitsBesideTheRunningOnes) {
  const auto standard = makePolicy(8, 16 * kGiB, 100 * kGiB, 2);
  // Differs from standard in Configured alone, so the refusal in its row can have no other cause.
  const auto unconfigured = [] {
    auto p = makePolicy(8, 16 * kGiB, 100 * kGiB, 2);
    p.Configured = false;
    return p;
  }();
  // One thread under a one-thread policy: the job fits exactly, and only the flag could keep it
  // out.
  Resources gpu = res(1);
  gpu.GPU = true;
  struct Case {
    const char* name;
    resources::Policy policy;
    std::vector<Resources> running;
    std::vector<Resources> queued;
    size_t from;
    std::optional<size_t> want;
  };
  // The rows named "exactly" queue a job just over the limit before one that meets it, so the
  // answer 1 checks both sides. With 3 + 3 threads running, 3 more make 9 and are refused, while 2
  // more make 8 and fit. For memory, 3 GiB run under a limit of 4: 1 GiB and one byte is too much,
  // 1 GiB fits. A result counts from the front of the queue, not from the start of the search:
  // from 2 gives 2.
  const std::vector<Case> cases = {
      {"empty queue", standard, {}, {}, 0, std::nullopt},
      {"front fits", standard, {}, {res(6), res(4), res(2)}, 0, 0},
      // 6 running: 4 more would be 10 threads, 2 more is exactly 8.
      {"a job that does not fit does not block", standard, {res(6)}, {res(4), res(2)}, 0, 1},
      {"nothing fits", standard, {res(6)}, {res(4), res(3)}, 0, std::nullopt},
      {"all slots taken though resources are free",
       makePolicy(8, 16 * kGiB, 100 * kGiB, 1), {res(1)}, {res(1)}, 0, std::nullopt},
      {"no job may run at all", makePolicy(8, 16 * kGiB, 100 * kGiB, 0), {}, {res(1)}, 0,
       std::nullopt},
      {"a policy that is not configured admits nothing", unconfigured, {}, {res(1)}, 0,
       std::nullopt},
      {"memory up to the limit exactly", makePolicy(8, 4 * kGiB, 100 * kGiB, 4),
       {res(2, 3 * kGiB)}, {res(1, kGiB + 1), res(1, kGiB)}, 0, 1},
      {"storage up to the limit exactly", makePolicy(8, 16 * kGiB, 2 * kGiB, 4),
       {res(2, kGiB, kGiB)}, {res(1, kGiB, kGiB + 1), res(1, kGiB, kGiB)}, 0, 1},
      {"threads up to the limit exactly", makePolicy(8, 16 * kGiB, 100 * kGiB, 4),
       {res(3), res(3)}, {res(3), res(2)}, 0, 1},
      {"the GPU flag is not weighed", makePolicy(1, kGiB, kGiB, 1), {}, {gpu}, 0, 0},
      {"search starts at from", standard, {}, {res(1), res(1), res(1)}, 2, 2},
      {"from past the end", standard, {}, {res(1)}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the remaining rows run after a failure, and the name tells which row failed.
    EXPECT_EQ(FirstAdmissible(c.running, queue(c.queued), c.policy, c.from), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zavik::jobengine
