/*
 * Reports, for each tool of a manifest, whether the host provides it. An enabled tool is looked up
 * by its executables first and by running its probe command second; the results keep the
 * manifest's order, and Status converts to and from JSON through one field table.
 */
#include "tools/detect.h"

#include <utility>

#include "base/strings.h"
#include "sys/env.h"

namespace zavik::tools {

namespace {

// Marks status available from the host with path.
void foundOnHost(Status& status, std::string path) {
  status.Available = true;
  status.Path = std::move(path);
  status.Source = kSourceHost;
}

// The first executable found on PATH, or "" when none is.
std::string findExecutable(const sys::Env& env, const std::vector<std::string>& names) {
  // The order of names decides, not the order of PATH: an earlier name wins wherever it lies.
  for (const auto& name : names) {
    if (auto path = env.LookPath(name)) return *path;
  }
  return "";
}

bool probeSucceeds(const sys::Env& env, const std::vector<std::string>& probe,
                   std::stop_token stop) {
  sys::Command cmd;
  cmd.argv = probe;
  cmd.stdout_to = sys::Output::kDiscard;  // standard input is always /dev/null
  cmd.stderr_to = sys::Output::kDiscard;
  auto result = env.Run(cmd, stop);
  // A probe that could not be run or was cancelled counts the same as one that failed.
  return result && !result->cancelled && result->Success();
}

}  // namespace

constexpr RecordFields kStatusFields{
    "Status",
    Field{"tool", &Status::Tool},
    Field{"available", &Status::Available},
    Field{"path", &Status::Path, FieldRule::kOmitEmpty},
    Field{"source", &Status::Source, FieldRule::kOmitEmpty},
};

Json ToJson(const Status& s) { return kStatusFields.Encode(s); }

Result<void> FromJson(const Json& j, Status& s) { return kStatusFields.Decode(j, s); }

std::vector<Status> Detect(const Manifest& manifest, const sys::Env& env, std::stop_token stop) {
  std::vector<Status> statuses;
  statuses.reserve(manifest.Tools.size());
  for (const auto& tool : manifest.Tools) {
    Status status{.Tool = tool};
    // A disabled tool is neither looked up nor probed, but still gets its entry.
    if (tool.Enabled) {
      if (std::string path = findExecutable(env, tool.Executables); !path.empty()) {
        foundOnHost(status, std::move(path));
      } else if (!tool.Probe.empty() && probeSucceeds(env, tool.Probe, stop)) {
        // No file is known here, so Path holds the command line: a probe of "a" and "b" gives "a
        // b".
        foundOnHost(status, Join(tool.Probe, " "));
      }
    }
    statuses.push_back(std::move(status));
  }
  return statuses;
}

}  // namespace zavik::tools
