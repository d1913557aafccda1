// The drain state of the node: while it drains, the scheduler admits no
// queued job, so an administrator can wait for the running ones to end
// before a maintenance window. Kept in "drain.json" in the daemon's data
// directory, not on the jobs storage, so that it outlives a restart and a
// storage that is missing at the next start.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zavik::jobengine {

inline constexpr char kDrainFile[] = "drain.json";

struct DrainState {
  bool Draining = false;
  Time Since = kZeroTime;  // when draining began; the zero time when not draining
};

// {"draining": true, "since": "2026-03-01T14:15:02Z"}; "since" is left out
// when zero.
Json ToJson(const DrainState& s);
// "draining" must be there and be a boolean.
Result<void> FromJson(const Json& j, DrainState& s);

// The path of "drain.json" in dataDir.
std::string DrainPath(const std::string& dataDir);

// The stored state. A missing file is "not draining" and no error.
// Otherwise the read error ("open PATH: ...") or "decode PATH: <why>" for
// contents that are not a drain state.
Result<DrainState> LoadDrainState(const std::string& dataDir);

// Replaces "drain.json" atomically (temporary file, flush, rename, flush of
// the directory). On error the file is as it was. The caller serialises
// saves.
Result<void> SaveDrainState(const std::string& dataDir, const DrainState& s);

}  // namespace zavik::jobengine
