// Whether each tool of the manifest is installed on the host.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "sys/env.h"
#include "tools/manifest.h"

namespace zavik::tools {

// The only value of Status::Source: the tool was found on the machine itself,
// outside any container.
inline constexpr char kSourceHost[] = "host";

// The detection result for one tool.
struct Status {
  tools::Tool Tool{};  // the manifest entry, copied whole
  bool Available = false;
  // The resolved executable path, or the probe's words joined by spaces.
  std::string Path{};
  // kSourceHost when available, empty otherwise.
  std::string Source{};

  bool operator==(const Status&) const = default;
};

Json ToJson(const Status& s);
Result<void> FromJson(const Json& j, Status& s);

// One Status per manifest tool, in manifest order; never fails.
//
// A disabled tool is reported unavailable without searching or running
// anything. Otherwise the first of Executables found on PATH (a name with
// "/" is tried as a path) makes the tool available; only when none is found
// the Probe runs: its first word looked up on PATH and started directly,
// never through a shell, with standard input, output and error on
// /dev/null. Exit status 0 makes the tool available; a probe that cannot
// start or fails leaves it unavailable.
//
// A probe has no time limit and blocks the calling thread until it exits,
// or until stop is requested: then its process group is killed and the tool
// is reported unavailable.
std::vector<Status> Detect(const Manifest& manifest, const sys::Env& env,
                           std::stop_token stop = {});

}  // namespace zavik::tools
