// The heartbeat: while the node is registered, it tells the network backend
// at a fixed period that it is online, with a fresh inventory, its policy,
// its tools and its container runtimes, and adopts a resource policy the
// backend sends back once it fits the machine.
//
// Every beat reads the credentials, identity, policy, manifest and storage
// selection afresh, so a pairing or an unregistration takes effect at the
// next beat. Problems are log lines beginning "heartbeat: "; nothing stops
// the loop. The access token never appears in a log line.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "config/config.h"
#include "sys/env.h"

namespace zavik::agent {

// The shortest period between beats.
inline constexpr std::chrono::seconds kMinPeriod{10};

class Agent {
 public:
  // env's runner and clock must outlive the agent.
  Agent(config::Config config, std::string version, const sys::Env& env);

  // HeartbeatSeconds, raised to kMinPeriod.
  std::chrono::seconds Period() const;

  // Beats at once, then a Period after the end of each beat. Returns when
  // stop is requested; a beat waiting for the backend then ends at once.
  // Call from one thread.
  void RunHeartbeat(std::stop_token stop);

  // One beat; reports problems only as log lines. stop ends a call to the
  // backend early.
  void HeartbeatOnce(std::stop_token stop = {});

 private:
  // Constant after construction.
  const config::Config config_;
  const std::string version_;
  const sys::Env env_;
};

}  // namespace zavik::agent
