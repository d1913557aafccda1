// The container runtimes installed on the host.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "sys/env.h"

namespace zavik::runtime {

// The runtimes looked for, in the order they are reported.
inline constexpr const char* kNames[] = {"apptainer", "singularity", "podman", "docker"};

// One installed container runtime.
struct Runtime {
  std::string Name{};  // one of kNames
  std::string Path{};  // where it was found on PATH

  bool operator==(const Runtime&) const = default;
};

Json ToJson(const Runtime& r);
Result<void> FromJson(const Json& j, Runtime& r);

// Searches PATH for each of kNames, in that order; nothing is run. Returns
// the runtimes found, or no list at all (nullopt, written as JSON null) when
// none is found. Never fails; safe to call from any thread.
std::optional<std::vector<Runtime>> Detect(const sys::Env& env);

}  // namespace zavik::runtime
