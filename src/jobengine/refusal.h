// The kinds of refusal of a submission, in the engine's own words; only
// the local API turns them into HTTP statuses.
#pragma once

#include <string>

#include "base/error.h"

namespace zavik::jobengine {

// Why a submission was refused, in the engine's own words.
enum class Refusal {
  // What the request asked (its shares, its IDs, its file name, the size
  // of its input, more storage than is free): the client can correct it.
  kRequest,
  // The node's own state (no policy, no verified image, jobs storage not
  // usable, a write that failed, a job too large for where jobs run).
  kNodeState,
  // Where jobs run takes no job now, whatever it asks (the Slurm storage
  // probe failed).
  kUnavailable,
};

// The kind of e, an error of SubmitFastp or AdoptFastp, looking through
// Wrap's chain: the kind Refused gave it, else kNodeState.
Refusal RefusalOf(const Error& e);

// An error with message whose RefusalOf is kind: for a submission's input
// (InputStream) to say a fault is the request's, and for a Gate.
Error Refused(Refusal kind, std::string message);

}  // namespace zavik::jobengine
