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
// Transfers (an input's download with the job's submission and mapping,
// and a completed job's uploads with its end report) run on threads the
// worker owns, at most kMaxTransfers at once, each cut off by the
// client's low-speed limit; passes go on polling and reporting meanwhile
// and pass over the remote jobs whose transfer is under way.
//
// Before a submission takes its local job ID, the mapping it will get is
// recorded in the store's submissions; every pass first restores the
// mappings of submissions a killed daemon left unmapped, so no remote job
// is downloaded and run twice.
//
// Refusals go to the backend; they, a job taken on and other problems go to
// log lines beginning "remote jobs: " (a refusal for the node's own state
// as a warning); nothing stops the loop.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
#include "base/thread_set.h"
#include "workspace/workspace.h"

namespace zavik::remoteworker {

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
// Transfers under way at once; a job beyond them waits for a later pass.
inline constexpr size_t kMaxTransfers = 4;
// Mappings whose end was reported are pruned this long after their last
// change.
inline constexpr std::chrono::hours kReportedRetention{24 * 30};
// Bounds of what the mapping keeps whole of an offered job; a job beyond
// them is refused.
inline constexpr size_t kMaxRemoteJobIDBytes = 256;
inline constexpr size_t kMaxRemoteOutputs = 16;
inline constexpr size_t kMaxOutputNameBytes = 255;
inline constexpr size_t kMaxUploadURLBytes = 8192;
// Refused remote jobs whose reason is remembered so as not to log it again.
inline constexpr size_t kMaxRefusalsRemembered = 1024;

class Worker {
 public:
  // jobs and remote may be null (Run then does nothing); when set they, and
  // env's runner and clock, must outlive the worker.
  Worker(config::Config config, std::string version, jobengine::Engine* jobs, remote::Store* remote,
         const sys::Env& env);
  // Stops the transfers under way and joins their threads.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The low-speed limit of transfers; call before the first pass.
  void SetTransferLowSpeed(backend::LowSpeedLimit limit) { lowSpeed_ = limit; }

  // Runs a pass at once, then kPassInterval after the end of each pass.
  // Returns when stop is requested, after stopping and joining the
  // transfers. A stop cuts a backend call or a transfer in progress short;
  // the pass then ends without reporting anything about it, as if the
  // daemon had been killed. Call from one thread.
  void Run(std::stop_token stop);

  // One pass. The transfers it starts go on after it returns; stop (or the
  // worker's end) cuts them short, and the pass's own backend calls too.
  void once(std::stop_token stop = {});

  // Waits until the transfers under way have ended. Call from the thread
  // that makes the passes.
  void Drain();

  // Accepts or refuses a signed URL: its scheme must be http or https and
  // its scheme and host (with the port, if any) those of the backend or of
  // a trusted object-storage origin.
  Result<void> validateObjectURL(const std::string& url) const;

 private:
  // Reports the job "rejected" with reason; a failure of that report is
  // silent (the job is examined again while the backend offers it). The
  // refusal is logged once per job and reason, as a warning when node_side
  // (the node's own state refused it, not the job's description).
  void rejectJob(const backend::Client& client, const identity::Credentials& creds,
                 const std::string& id, std::string reason, bool node_side);
  void acceptNew(const backend::Client& client, const identity::Credentials& creds,
                 const backend::RemoteJob& job, std::stop_token stop);
  // An offered job as it is taken on: its workspace and project filled in,
  // its single input, the storage it reserves and the most its input may
  // hold.
  struct offer {
    backend::RemoteJob job;
    backend::RemoteInput input;
    uint64_t storageBytes = 0;
    int64_t limit = 0;
  };
  // The checks of an offered job that need nothing stored; the error's
  // message is the reason it is rejected with.
  Result<offer> checkOffer(const backend::RemoteJob& job) const;
  // The download, checks, submission and mapping of a job acceptNew has
  // checked; runs on a transfer thread.
  void takeOn(const backend::Client& client, const identity::Credentials& creds,
              const backend::RemoteJob& job, const backend::RemoteInput& input, int64_t limit,
              uint64_t storageBytes, const std::string& jobsRoot, std::stop_token stop);
  // Downloads the input into file and checks it against its declared size
  // and digest; its SHA-256. Nothing when the job ends here: rejected, or
  // the download cut short by stop (then nothing is reported).
  std::optional<std::string> downloadInput(const backend::Client& client,
                                           const identity::Credentials& creds,
                                           const backend::RemoteJob& job,
                                           const backend::RemoteInput& input, int64_t limit,
                                           const std::string& file, std::stop_token stop);
  // Submits the downloaded file, whose digest is sha256, as the local job:
  // the engine adopts the file into the job's directory (no copy). Stores
  // the mapping and sends the accept; a refused submission rejects the job.
  void submitInput(const backend::Client& client, const identity::Credentials& creds,
                   const backend::RemoteJob& job, const backend::RemoteInput& input,
                   uint64_t storageBytes, const std::string& file, const std::string& sha256);
  // Refuses a job whose fields the mapping keeps whole are too long.
  Result<void> checkBounds(const backend::RemoteJob& job) const;
  // Restores the mappings of recorded submissions whose local job exists
  // and forgets those that never got one.
  void restoreSubmissions();
  // The job's single input.
  Result<backend::RemoteInput> resolveInput(const backend::RemoteJob& job) const;
  void syncMapping(const backend::Client& client, const identity::Credentials& creds,
                   remote::Mapping m, std::stop_token stop);
  // The update of m's job to status, from this server, now.
  backend::RemoteJobUpdate updateOf(const identity::Credentials& creds, const remote::Mapping& m,
                                    std::string status) const;
  // Reports the end of m's job, whose local record is record: a failure
  // at once, a completion with its result (its outputs uploaded first, on
  // a transfer thread, when the job asks for any). m is marked reported
  // once the backend took the report.
  void reportEnd(const backend::Client& client, const identity::Credentials& creds,
                 remote::Mapping m, const jobengine::Metadata& record, std::stop_token stop);
  Result<std::vector<backend::UploadedArtifact>> uploadOutputs(
      const backend::Client& client, const std::vector<backend::RemoteOutput>& outputs,
      const jobengine::Metadata& record, const workspace::Manifest& manifest,
      std::stop_token stop);
  // The uploads and end report of a completed job; runs on a transfer
  // thread.
  void reportWithUploads(const backend::Client& client, const identity::Credentials& creds,
                         remote::Mapping m, const jobengine::Metadata& record,
                         const workspace::Manifest& manifest, backend::RemoteJobUpdate done,
                         std::stop_token stop);

  // Starts work on a thread of its own for a remote job, unless one runs
  // for it already or kMaxTransfers do; work's token stops with the
  // pass's token and with the worker. Returns whether it started.
  bool startTransfer(const std::string& remoteJobID, std::stop_token pass,
                     std::function<void(std::stop_token)> work);
  // Whether a transfer runs for a remote job, or has ended and is not yet
  // reaped.
  bool inTransfer(const std::string& remoteJobID);
  // Stops every transfer and joins its thread.
  void stopTransfers();

  // The configured backend with every trailing "/" removed.
  std::string backendURL() const;

  // Constant after construction.
  const config::Config config_;
  const std::string version_;
  jobengine::Engine* const jobs_;
  remote::Store* const remote_;
  const sys::Env env_;
  backend::LowSpeedLimit lowSpeed_{};  // set before the first pass

  // Guards refusalsLogged_.
  std::mutex mu_;
  // The reason last logged for each refused remote job, so that a job the
  // backend offers again is not logged on every pass; forgotten whole when
  // it outgrows kMaxRefusalsRemembered.
  std::map<std::string, std::string> refusalsLogged_;

  // The transfer of each remote job under way or ended and not yet reaped,
  // by remote job ID. Last, so that its threads end before what they use.
  ThreadSet transfers_{kMaxTransfers};
};

}  // namespace zavik::remoteworker
