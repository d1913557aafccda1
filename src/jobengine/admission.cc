/*
 * Picks the next job to start in two stages: the policy's switch and job count are tested once,
 * then the running reservations are summed once and each candidate is compared with that same
 * total. Nothing is kept between calls, so a caller that starts the job found must count it in
 * running before asking again.
 */
#include "jobengine/admission.h"

namespace zavik::jobengine {

namespace {

struct Usage {
  int64_t threads = 0;
  uint64_t memory = 0;
  uint64_t storage = 0;
};

Usage sum(std::span<const Resources> running) {
  Usage u;
  for (const auto& r : running) {
    u.threads += r.Threads;
    u.memory += r.MemoryBytes;
    u.storage += r.StorageBytes;
  }
  return u;
}

bool slotFree(std::span<const Resources> running, const resources::Policy& policy) {
  return policy.Configured && policy.MaxConcurrentJobs > 0 &&
         static_cast<int64_t>(running.size()) < policy.MaxConcurrentJobs;
}

// Limits are inclusive: with 5 of 8 threads used, 3 more fit.
bool fits(const Usage& used, const Resources& job, const resources::Policy& policy) {
  return used.threads + job.Threads <= policy.CPUThreads &&
         used.memory + job.MemoryBytes <= policy.MemoryBytes &&
         used.storage + job.StorageBytes <= policy.StorageBytes;
}

}  // namespace

std::optional<size_t> FirstAdmissible(std::span<const Resources> running,
                                      std::span<const QueuedJob> queue,
                                      const resources::Policy& policy, size_t from) {
  if (!slotFree(running, policy)) return std::nullopt;
  const Usage used = sum(running);
  for (size_t i = from; i < queue.size(); ++i) {
    if (fits(used, queue[i].resources, policy)) return i;
  }
  return std::nullopt;
}

}  // namespace zavik::jobengine
