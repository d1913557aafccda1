// The local API: the record its routes share and the route table.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "http/router.h"
#include "config/config.h"
#include "hardware/hardware.h"
#include "jobengine/engine.h"
#include "jobengine/slurm_executor.h"
#include "remote/store.h"
#include "slurm/watcher.h"
#include "storage/storage.h"
#include "sys/env.h"

namespace zavik::api {

// Set once by the daemon's entry, never changed afterwards; every handler
// reads one shared copy. Holds no lock and caches nothing: routes read the
// state files afresh on every request.
struct Server {
  config::Config Config;
  // The inventory taken at "/" when the daemon started. Routes answer from a
  // fresh detection instead (currentHardware).
  hardware::Info HW;
  std::string Version;
  // The job engine; absent in a server without one (routes that need it
  // answer 503). Not owned.
  jobengine::Engine* Jobs = nullptr;
  // The Slurm executor's figures and storage probe; absent when jobs run
  // on this machine. Not owned.
  jobengine::SlurmExecutor* SlurmExecutor = nullptr;
  // The remote job mappings; absent in a server without them (GET
  // /v1/remote/jobs answers 503). Not owned.
  remote::Store* Remote = nullptr;
  // What follows the jobs handed to Slurm; set only when jobs run there
  // (GET /metrics then shows its health). Not owned.
  const slurm::Watcher* Slurm = nullptr;
  // The operating system as the routes meet it: the programs they start
  // (detection, storage checks, Apptainer), the clock and the settings.
  sys::Env Env{};
  // Stops with the daemon: the routes' backend calls end at once then.
  std::stop_token Stop{};

  // The router holding every route of the API, in table order.
  http::Router Handler() const;

  // The verified status of the main storage selection; when the selection
  // cannot be loaded, a status whose only member is the reason.
  storage::Status storageStatus() const;
  // The machine now, with the storage figures of the main storage when it
  // is ready, else detected at "/" with both storage figures 0.
  hardware::Info currentHardware() const;
  // The policy checked against what runs the jobs: hw, or with Slurm the
  // partition's totals (hw's storage still counts). An error whose
  // HttpStatus() is 503 could not check it.
  Result<void> validatePolicy(const resources::Policy& p, const hardware::Info& hw) const;
};

}  // namespace zavik::api
