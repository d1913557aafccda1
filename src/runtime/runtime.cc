/*
 * Looks each known runtime name up on PATH and lists those found, one path per name, with a field
 * table that turns the entries into JSON and back.
 */
#include "runtime/runtime.h"

#include "sys/env.h"

namespace zavik::runtime {

constexpr RecordFields kRuntimeFields{
    "Runtime",
    Field{"name", &Runtime::Name},
    Field{"path", &Runtime::Path, FieldRule::kOmitEmpty},
};

Json ToJson(const Runtime& r) { return kRuntimeFields.Encode(r); }

Result<void> FromJson(const Json& j, Runtime& r) { return kRuntimeFields.Decode(j, r); }

std::optional<std::vector<Runtime>> Detect(const sys::Env& env) {
  std::vector<Runtime> found;
  for (const char* name : kNames) {
    if (auto path = env.LookPath(name)) found.push_back({.Name = name, .Path = *path});
  }
  // An empty vector would be written as an empty list instead of null.
  if (found.empty()) return std::nullopt;
  return found;
}

}  // namespace zavik::runtime
