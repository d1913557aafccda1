// What the place jobs run says about taking jobs now. The engine asks it
// before each admission pass and each submission; with none, both are
// always open.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "jobengine/refusal.h"

namespace zavik::jobengine {

// Implementations are safe for concurrent use and never call the engine.
class Gate {
 public:
  virtual ~Gate() = default;
  // Whether the scheduler may admit queued jobs now; queued jobs wait
  // while it says no.
  virtual bool Admitting() const = 0;
  // Nothing when a job asking threads and memoryBytes may be queued;
  // otherwise why not. An error whose RefusalOf is kUnavailable refuses
  // every job, whatever it asks.
  virtual Result<void> CheckSubmission(int64_t threads, uint64_t memoryBytes) const = 0;
};

}  // namespace zavik::jobengine
