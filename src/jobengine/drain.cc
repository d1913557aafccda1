#include "jobengine/drain.h"

#include <optional>

#include "sys/file.h"

namespace zavik::jobengine {

Json ToJson(const DrainState& s) {
  return ObjectWriter().Add("draining", s.Draining).AddOmitEmpty("since", s.Since).Take();
}

Result<void> FromJson(const Json& j, DrainState& s) {
  std::optional<bool> draining;
  auto read =
      ObjectReader(j, "DrainState").Read("draining", draining).Read("since", s.Since).Done();
  if (!read) return read;
  if (!draining) return Fail("no \"draining\" value");
  s.Draining = *draining;
  return {};
}

std::string DrainPath(const std::string& dataDir) { return sys::JoinPath(dataDir, kDrainFile); }

Result<DrainState> LoadDrainState(const std::string& dataDir) {
  const std::string path = DrainPath(dataDir);
  auto text = sys::ReadFile(path);
  if (!text) {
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
