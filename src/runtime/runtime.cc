#include "runtime/runtime.h"

#include "sys/env.h"

namespace zavik::runtime {

Json ToJson(const Runtime& r) {
  return ObjectWriter().Add("name", r.Name).AddOmitEmpty("path", r.Path).Take();
}

Result<void> FromJson(const Json& j, Runtime& r) {
  return ObjectReader(j, "Runtime").Read("name", r.Name).Read("path", r.Path).Done();
}

std::optional<std::vector<Runtime>> Detect(const sys::Env& env) {
  std::vector<Runtime> found;
  for (const char* name : kNames) {
    if (auto path = env.LookPath(name)) found.push_back({.Name = name, .Path = *path});
  }
  if (found.empty()) return std::nullopt;
  return found;
}

}  // namespace zavik::runtime
