// The remote worker: lets the network backend use the node. Every pass it
// first reports on the remote jobs already taken on (the accept again if it
// never got through, each change of the local status, and once the local
// job has ended one complete or fail report, with the requested outputs
// uploaded for a completed job), then asks the backend for new jobs queued
// for this node and takes on each one it has not seen: it checks the job,
// downloads and verifies its single input, submits it to the job engine as
// an ordinary fastp job, records the mapping and tells the backend.
//
// A downloaded input goes to a temporary file in the jobs storage, hashed
// as it arrives, and is fed to the submission from there, so memory stays
// bounded whatever the input's size. The file sits in a hidden directory
// that is removed on every path; one a killed daemon leaves behind is
// removed by the job engine at the next start, with the other unfinished
// submissions.
//
// Problems go to the backend (refusals) or to log lines beginning "remote
// jobs: "; nothing stops the loop.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backend/client.h"
#include "backend/records.h"
#include "base/error.h"
#include "config/config.h"
#include "identity/credentials.h"
#include "jobengine/engine.h"
#include "remote/store.h"
#include "sys/env.h"
#include "workspace/workspace.h"

namespace zavik::remote {

inline constexpr std::chrono::seconds kPassInterval{5};
inline constexpr char kSupportedTool[] = "fastp";
inline constexpr char kDefaultWorkspaceID[] = "remote";
inline constexpr char kDefaultProjectID[] = "default";
inline constexpr uint64_t kDefaultStorageBytes = 4ull << 30;
inline constexpr int64_t kMinDownloadLimit = 1 << 20;
inline constexpr char kDefaultInputName[] = "input.fastq";
// Names of the hidden directories holding inputs being downloaded, inside
// the jobs storage.
inline constexpr char kInputDirPrefix[] = ".partial-remote-input-";

// True for the statuses a job ends in.
bool isTerminal(std::string_view status);

class Worker {
 public:
  // jobs and remote may be null (Run then does nothing); when set they, and
  // env's runner and clock, must outlive the worker.
  Worker(config::Config config, std::string version, jobengine::Engine* jobs, Store* remote,
         const sys::Env& env);

  // Runs a pass at once, then every kPassInterval; passes never overlap
  // and ticks missed during a long pass are dropped. Returns when stop is
  // requested. A stop cuts a transfer in progress short; the pass then
  // ends without reporting anything about it, as if the daemon had been
  // killed. Call from one thread.
  void Run(std::stop_token stop);

  // One pass.
  void once(std::stop_token stop = {});

  // Accepts or refuses a signed URL: its scheme must be http or https and
  // its scheme and host (with the port, if any) those of the backend or of
  // a trusted object-storage origin.
  Result<void> validateObjectURL(const std::string& url) const;

 private:
  void acceptNew(const backend::Client& client, const identity::Credentials& creds,
                 const backend::RemoteJob& job, std::stop_token stop);
  // The job's single input.
  Result<backend::RemoteInput> resolveInput(const backend::RemoteJob& job) const;
  void syncMapping(const backend::Client& client, const identity::Credentials& creds, Mapping m,
                   std::stop_token stop);
  Result<std::vector<backend::UploadedArtifact>> uploadOutputs(
      const backend::Client& client, const std::vector<backend::RemoteOutput>& outputs,
      const jobengine::Metadata& record, const workspace::Manifest& manifest,
      std::stop_token stop);

  // The configured backend with every trailing "/" removed.
  std::string backendURL() const;

  // Constant after construction.
  const config::Config config_;
  const std::string version_;
  jobengine::Engine* const jobs_;
  Store* const remote_;
  const sys::Env env_;
};

}  // namespace zavik::remote
