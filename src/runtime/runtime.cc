#include "runtime/runtime.h"

#include "sys/process.h"

namespace zavik::runtime {

Json ToJson(const Runtime& r) {
  return ObjectWriter().Add("name", r.Name).AddOmitEmpty("path", r.Path).Take();
}

Result<void> FromJson(const Json& j, Runtime& r) {
  return ObjectReader(j, "Runtime").Read("name", r.Name).Read("path", r.Path).Done();
}

std::optional<std::vector<Runtime>> Detect() {
  std::vector<Runtime> found;
  for (const char* name : kNames) {
    if (auto path = sys::LookPath(name)) found.push_back({.Name = name, .Path = *path});
  }
  if (found.empty()) return std::nullopt;
  return found;
}

}  // namespace zavik::runtime
