#include "agent/agent.h"

#include <algorithm>

#include "backend/client.h"
#include "base/log.h"
#include "hardware/hardware.h"
#include "identity/credentials.h"
#include "identity/device.h"
#include "metrics/metrics.h"
#include "resources/resources.h"
#include "runtime/runtime.h"
#include "storage/storage.h"
#include "sys/loop.h"
#include "tools/detect.h"
#include "tools/manifest.h"

namespace zavik::agent {

Agent::Agent(config::Config config, std::string version, const sys::Env& env)
    : config_(std::move(config)), version_(std::move(version)), env_(env) {}

std::chrono::seconds Agent::Period() const {
  // A configured 3 becomes 10 seconds; 60 stays 60.
  return std::max(std::chrono::seconds(config_.HeartbeatSeconds), kMinPeriod);
}

void Agent::RunHeartbeat(std::stop_token stop) {
  sys::Loop loop(*env_.clock, Period(), [this](std::stop_token s) { HeartbeatOnce(s); });
  loop.Run(stop);
}

void Agent::HeartbeatOnce(std::stop_token stop) {
  auto creds = identity::LoadCredentials(config_.DataDir);
  if (!creds) {
    if (creds.error().IsNotFound()) return;  // not registered: silent
    Logf("heartbeat: credentials: {}", creds.error().message());
    return;
  }
  auto device = identity::Ensure(config_.DataDir, *env_.clock);
  if (!device) {
    Logf("heartbeat: device identity: {}", device.error().message());
    return;
  }
  auto policy = resources::Load(config_.DataDir);
  if (!policy) {
    Logf("heartbeat: resources: {}", policy.error().message());
    return;
  }
  auto manifest = tools::Load(config_.ToolsManifest);
  if (!manifest) {
    Logf("heartbeat: tool manifest: {}", manifest.error().message());
    return;
  }
  auto selection = storage::Load(config_.DataDir);
  if (!selection) {
    Logf("heartbeat: storage selection: {}", selection.error().message());
    return;
  }
  storage::Status status = storage::Verify(*selection, env_);
  if (!status.Ready) {
    Logf("heartbeat: storage not ready; refusing to advertise node: {}", status.Reason);
    return;
  }

  backend::HeartbeatRequest req;
  req.Hardware = hardware::DetectAt(status.Path, env_);
  req.Tools = tools::Detect(*manifest, env_);
  req.Runtimes = runtime::Detect(env_);
  req.Time = env_.clock->Now();
  req.ServerID = creds->ServerID;
  req.DeviceID = device->DeviceID;
  req.AgentVersion = version_;
  req.Status = "online";
  req.ResourcePolicy = *policy;

  auto client = backend::Client::New(config_.APIBaseURL);
  client.SetStop(stop);
  auto answer = client.Heartbeat(creds->AccessToken, req);
  if (!answer) {
    Logf("heartbeat: backend unavailable: {}", answer.error().message());
    return;
  }
  metrics::Global().LastHeartbeatUnixNanos.store(
      env_.clock->Now().time_since_epoch().count(),
      std::memory_order_relaxed);
  if (!answer->ResourcePolicy) return;
  auto adopted = resources::Adopt(
      config_.DataDir, *answer->ResourcePolicy,
      [&](const resources::Policy& p) { return resources::Validate(p, req.Hardware); });
  if (!adopted && adopted.error().Rejected) {
    Logf("heartbeat: rejected backend resource policy: {}", adopted.error().Cause.message());
  } else if (!adopted) {
    Logf("heartbeat: cannot persist resource policy: {}", adopted.error().Cause.message());
  } else if (resources::ToJson(*answer->ResourcePolicy) != resources::ToJson(*policy)) {
    // Only a change is logged: the backend may send its policy on every beat.
    Logf("heartbeat: adopted the backend's resource policy: {}",
         resources::Describe(*answer->ResourcePolicy));
  }
}

}  // namespace zavik::agent
