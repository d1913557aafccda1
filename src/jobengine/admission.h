// Admission: which queued job may start next beside the jobs that run, under
// the administrator's resource policy. A pure function of its arguments; the
// engine's Plan (plan.h) keeps the reservations of queued and running jobs
// and asks it on every admission pass.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "jobengine/metadata.h"
#include "resources/resources.h"

namespace zavik::jobengine {

// A queued job as the scheduler sees it: its ID and the reservation its
// record asks for.
struct QueuedJob {
  std::string id;
  Resources resources;
};

// The position of the first job of queue, at or after from, that may start
// beside the reservations of running: the policy is configured, fewer jobs
// than its MaxConcurrentJobs (which must be above 0) run, and the summed
// threads (signed), memory and storage bytes (unsigned) stay at most the
// policy's. Nothing else counts: not the GPU flag, not the free space of the
// jobs storage. A job that does not fit does not hold back the smaller jobs
// behind it.
std::optional<size_t> FirstAdmissible(std::span<const Resources> running,
                                      std::span<const QueuedJob> queue,
                                      const resources::Policy& policy, size_t from = 0);

}  // namespace zavik::jobengine
