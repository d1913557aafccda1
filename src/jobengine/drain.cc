/*
 * Stores and reads back the node's drain state as a small JSON record. One field table serves both
 * encoding and decoding, so the two directions use the same keys, and loading and saving take
 * their path from the same function.
 */
#include "jobengine/drain.h"


#include "sys/file.h"

namespace zavik::jobengine {

constexpr RecordFields kDrainStateFields{
    "DrainState",
    Field{"draining", &DrainState::Draining, FieldRule::kRequired},
    Field{"since", &DrainState::Since, FieldRule::kOmitEmpty},
};

Json ToJson(const DrainState& s) { return kDrainStateFields.Encode(s); }

Result<void> FromJson(const Json& j, DrainState& s) { return kDrainStateFields.Decode(j, s); }

std::string DrainPath(const std::string& dataDir) { return sys::JoinPath(dataDir, kDrainFile); }

Result<DrainState> LoadDrainState(const std::string& dataDir) {
  const std::string path = DrainPath(dataDir);
  auto text = sys::ReadFile(path);
  if (!text) {
    // Only a missing file yields the default state; any other read error goes to the caller.
    if (text.error().IsNotFound()) return DrainState{};
    return Unexpected(text.error());
  }
  DrainState s;
  if (auto r = DecodeRecord(*text, s); !r) return Unexpected(Wrap(r.error(), "decode {}", path));
  return s;
}

Result<void> SaveDrainState(const std::string& dataDir, const DrainState& s) {
  return sys::WriteFileAtomic(DrainPath(dataDir), EncodeIndented(ToJson(s)), sys::kFileMode);
}

}  // namespace zavik::jobengine
