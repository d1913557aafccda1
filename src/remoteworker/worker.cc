/*
 * Carries remote jobs from the backend's offer to their end report, one pass at a time. A pass
 * first repairs and syncs the stored mappings, then polls for new jobs, so the poll is judged
 * against an up-to-date store. A new job is checked on the pass thread by acceptNew, then
 * downloaded and submitted by takeOn on a transfer thread. An ended one goes through syncMapping
 * to reportEnd, which moves to a transfer thread only when outputs must be uploaded. Passes and
 * transfers share the mapping store and the transfer set, both keyed by remote job ID; a pass
 * skips an ID in the transfer set, so the two do not work on one mapping together.
 */
#include "remoteworker/worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "base/log.h"
#include "base/strings.h"
#include "jobs/jobs.h"
#include "metrics/metrics.h"
#include "net/url.h"
#include "storage/roles.h"
#include "sys/file.h"
#include "sys/loop.h"

namespace zavik::remoteworker {

using remote::Mapping;
using remote::Store;

namespace {

// Makes two spellings of a base URL compare equal: "host/api//" and "host/api" both give
// "host/api". A string of slashes alone becomes empty.
std::string trimSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// A hidden directory in the jobs storage holding one input while it is
// downloaded and submitted; removed with the object.
class InputDir {
 public:
  // Lets mkdirat decide which name is free: the stamp alone first, then the stamp with "-1", "-2"
  // and so on. Creation fails with EEXIST on a taken name, so two transfers with equal stamps
  // still get separate directories. Any other error ends the attempts.
  static Result<InputDir> Make(const std::string& jobsRoot, Time now) {
    auto root = sys::Directory::Open(jobsRoot);
    if (!root) return Unexpected(root.error());
    for (int attempt = 0;; ++attempt) {
      std::string name = std::string(kInputDirPrefix) + FormatIDStamp(now);
      if (attempt > 0) name += "-" + std::to_string(attempt);
      if (::mkdirat(root->fd(), name.c_str(), sys::kDirMode) == 0) {
        return InputDir(root->PathOf(name));
      }
      if (errno != EEXIST) return Unexpected(ErrnoError(errno, "mkdir " + root->PathOf(name)));
    }
  }
  // Hands over the duty to delete. The source's path is set empty explicitly because a plain
  // string move leaves its value unspecified, and a path left behind would make the source's
  // destructor remove a directory still in use.
  InputDir(InputDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  InputDir& operator=(InputDir&&) = delete;
  // Removes the directory with whatever is still in it. The error_code overload reports a
  // filesystem failure through ec rather than by an exception, which must not leave a destructor.
  ~InputDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) Logf("remote jobs: remove {}: {}", path_, ec.message());
  }
  std::string File() const { return path_ + "/input"; }

 private:
  // Private because the object deletes the path it is given; Make passes only a directory it has
  // just created.
  explicit InputDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The file behind a name of the upload set, relative to the job's
// directory in the workspace.
struct UploadSource {
  std::string dir;   // "" for the job directory itself, else "inputs" or "outputs"
  std::string name;  // a plain file name
};

// "inputs/NAME" or "outputs/NAME" with NAME a plain file name, as
// publication writes them; anything else names no file.
std::optional<UploadSource> sourceOf(const std::string& relativePath) {
  // Splits at the first slash, so a deeper path such as "outputs/a/b" leaves "a/b" as the name,
  // which the name check below refuses.
  auto slash = relativePath.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string dir = relativePath.substr(0, slash);
  std::string name = relativePath.substr(slash + 1);
  if (dir != "inputs" && dir != "outputs") return std::nullopt;
  if (!jobs::ValidID(name)) return std::nullopt;  // empty, ".", "..", "/" or NUL
  return UploadSource{dir, name};
}

}  // namespace

Worker::Worker(config::Config config, std::string version, jobengine::Engine* jobs, Store* remote,
               const sys::Env& env)
    : config_(std::move(config)),
      version_(std::move(version)),
      jobs_(jobs),
      remote_(remote),
      env_(env) {}

// Needed even though Run stops the transfers itself: a caller may drive the worker through once
// alone. The threads use this object's members, so they must end before any member goes.
Worker::~Worker() { stopTransfers(); }

std::string Worker::backendURL() const { return trimSlashes(config_.APIBaseURL); }

void Worker::Run(std::stop_token stop) {
  // Returns at once instead of waiting for stop, so a caller must not take Run's return as a sign
  // that stop was requested.
  if (jobs_ == nullptr || remote_ == nullptr) return;
  sys::Loop loop(*env_.clock, kPassInterval, [this](std::stop_token s) { once(s); });
  loop.Run(stop);
  // The loop has ended by now, so no pass can start another transfer between the stop and the
  // join.
  stopTransfers();
}

bool Worker::startTransfer(const std::string& remoteJobID, std::stop_token pass,
                           std::function<void(std::stop_token)> work) {
  return transfers_.Start(remoteJobID, std::move(work), pass);
}

bool Worker::inTransfer(const std::string& remoteJobID) {
  return transfers_.Contains(remoteJobID);
}

void Worker::Drain() { transfers_.JoinAll(); }

// Asks all transfers to stop before joining the first, so they wind down side by side rather than
// one after another.
void Worker::stopTransfers() {
  transfers_.StopAll();
  transfers_.JoinAll();
}

// Settles each recorded submission in one of three ways: already mapped, local job absent, or
// local job present but unmapped. A record is cleared only once the mapping is stored or the local
// job is known not to exist; after any other outcome it stays for the next pass.
void Worker::restoreSubmissions() {
  for (auto& m : remote_->Submissions()) {
    const std::string id = m.RemoteJobID;
    if (inTransfer(id)) continue;  // under way in this run
    if (auto known = remote_->Get(id)) {
      // Mapped, but maybe only in memory: the record goes once the mapping
      // is on disk.
      if (remote_->Put(*known)) (void)remote_->ClearSubmission(id);
      continue;
    }
    // Not-found and other errors must be told apart. A failed read proves nothing about the local
    // job, and dropping the record then could let the remote job be downloaded and run again.
    auto record = jobs_->Status(m.LocalJobID);
    if (!record) {
      // The submission never got its ID: the remote job was not taken.
      if (record.error().IsNotFound()) {
        (void)remote_->ClearSubmission(id);
      } else {
        Logf("remote jobs: restore mapping {}: {}", id, record.error().message());
      }
      continue;
    }
    // Starts the mapping as though nothing had been reported. syncMapping then sends the accept
    // again, and because the last known status is queued, a job that has moved on since gets its
    // progress or end report too.
    m.Accepted = false;
    m.TerminalReported = false;
    m.LastLocalStatus = jobengine::kQueued;
    // On failure the record is kept, and the next pass meets this job in the already-mapped branch
    // above, which tries the write again.
    if (auto put = remote_->Put(m); !put) {
      Logf("remote jobs: persist mapping {}: {}", id, put.error().message());
      continue;
    }
    Logf("remote jobs: restored the mapping of {} to local job {}", id, m.LocalJobID);
    (void)remote_->ClearSubmission(id);
  }
}

// The order of steps matters. Ended transfers are reaped first because inTransfer counts them
// until then, and their jobs would be passed over for one more pass. Restoring comes before the
// mappings are listed, so a restored job is synced in the same pass.
void Worker::once(std::stop_token stop) {
  transfers_.ReapEnded();
  restoreSubmissions();
  // The cutoff is the present time less 30 days. A failure here is only logged, since old mappings
  // do no harm to the rest of the pass.
  if (auto pruned = remote_->PruneReported(env_.clock->Now() - kReportedRetention); !pruned) {
    Logf("remote jobs: prune mappings: {}", pruned.error().message());
  }

  // Read afresh on each pass, so a pairing made while the daemon runs takes effect without a
  // restart.
  auto creds = identity::LoadCredentials(config_.DataDir);
  if (!creds) {
    if (creds.error().IsNotFound()) return;  // not paired: silent
    Logf("remote jobs: credentials: {}", creds.error().message());
    return;
  }
  auto client = backend::Client::New(backendURL());
  client.SetTransferLowSpeed(lowSpeed_);
  client.SetStop(stop);

  for (auto& m : remote_->List()) {
    if (stop.stop_requested()) return;
    syncMapping(client, *creds, std::move(m), stop);
  }

  std::vector<backend::UndecodedJob> undecoded;
  auto jobs = client.ListRemoteJobs(creds->AccessToken, creds->ServerID, &undecoded);
  if (!jobs) {
    if (jobs.error().HttpStatus() == 404) return;  // the backend offers no queue
    Logf("remote jobs: poll: {}", jobs.error().message());
    return;
  }
  // Reached only after a poll the backend answered. Nothing else is synchronized through this
  // value, so relaxed ordering is enough.
  metrics::Global().LastRemotePollUnixNanos.store(env_.clock->Now().time_since_epoch().count(),
                                                 std::memory_order_relaxed);
  std::set<std::string> submitting;  // recorded and neither mapped nor forgotten yet
  // What is still recorded after restoreSubmissions is either in a running transfer or could not
  // be settled. Treating the unsettled ones as new would run them a second time.
  for (const auto& m : remote_->Submissions()) submitting.insert(m.RemoteJobID);
  for (const auto& job : *jobs) {
    if (stop.stop_requested()) return;
    // An offer that names no server is open to this one; an offer naming another is left alone,
    // without a rejection.
    if (!job.ServerID.empty() && job.ServerID != creds->ServerID) continue;
    // A transfer may store its mapping while this line runs. It is still caught, because an ended
    // transfer stays in the set until the next pass reaps it, so a job that Get just missed is
    // found by inTransfer.
    if (remote_->Get(job.ID) || submitting.contains(job.ID) || inTransfer(job.ID)) continue;
    acceptNew(client, *creds, job, stop);
  }
  // A job that does not decode is refused alone, as acceptNew refuses; one
  // without a readable ID cannot be named, so it is passed over.
  for (const auto& bad : undecoded) {
    if (stop.stop_requested()) return;
    if (bad.ID.empty() || (!bad.ServerID.empty() && bad.ServerID != creds->ServerID)) continue;
    if (remote_->Get(bad.ID)) continue;
    rejectJob(client, *creds, bad.ID, "invalid remote job: " + bad.Problem.message(), false);
  }
}

// Stops at the first bound exceeded. A value exactly at its bound passes: an ID of 256 bytes is
// taken, one of 257 refused.
Result<void> Worker::checkBounds(const backend::RemoteJob& job) const {
  if (job.ID.size() > kMaxRemoteJobIDBytes) {
    return Fail("remote job ID too long: {} > {} bytes", job.ID.size(), kMaxRemoteJobIDBytes);
  }
  if (job.Outputs.size() > kMaxRemoteOutputs) {
    return Fail("too many remote outputs: {} > {}", job.Outputs.size(), kMaxRemoteOutputs);
  }
  for (const auto& out : job.Outputs) {
    if (out.Name.size() > kMaxOutputNameBytes) {
      return Fail("remote output name too long: {} > {} bytes", out.Name.size(),
                  kMaxOutputNameBytes);
    }
    if (out.UploadURL.size() > kMaxUploadURLBytes) {
      // Gives the length and not the URL itself: a signed URL grants access to whoever holds it,
      // and this text is both logged and sent as the rejection reason.
      return Fail("upload URL for {} too long: {} > {} bytes", out.Name, out.UploadURL.size(),
                  kMaxUploadURLBytes);
    }
  }
  return {};
}

void Worker::rejectJob(const backend::Client& client, const identity::Credentials& creds,
                       const std::string& id, std::string reason, bool node_side) {
  bool logged;
  {
    // Refusals come from the pass thread and from transfer threads at once. The lock covers the
    // map alone and is released before the backend call, so a slow report does not hold up other
    // refusals.
    std::lock_guard lock(mu_);
    auto it = refusalsLogged_.find(id);
    // A job refused again for a different reason counts as not logged, and the new reason replaces
    // the old one.
    logged = it != refusalsLogged_.end() && it->second == reason;
    if (!logged) {
      // Only a new ID can make the map grow, so a changed reason for a known ID never triggers the
      // clearing. After a clearing, refused jobs that are still offered are logged once more.
      if (it == refusalsLogged_.end() && refusalsLogged_.size() >= kMaxRefusalsRemembered) {
        refusalsLogged_.clear();
      }
      refusalsLogged_[id] = reason;
    }
  }
  if (!logged && node_side) {
    Logf("warning: remote jobs: {} refused: {}", id, reason);
  } else if (!logged) {
    Logf("remote jobs: {} refused: {}", id, reason);
  }
  // Sent whether or not the refusal was logged: a job offered again may be one whose earlier
  // rejection did not get through.
  backend::RemoteJobUpdate update{.ServerID = creds.ServerID,
                                  .Status = "rejected",
                                  .Error = std::move(reason),
                                  .Time = env_.clock->Now()};
  (void)client.FailRemoteJob(creds.AccessToken, id, update);
}

// Does the quick checks on the pass thread, so a job that must be refused does not take up one of
// the few transfer slots. Nothing is recorded before the transfer starts, so a job left without a
// slot simply looks new at the next poll.
void Worker::acceptNew(const backend::Client& client, const identity::Credentials& creds,
                       const backend::RemoteJob& job, std::stop_token stop) {
  // Mappings, transfers and rejections are all keyed by this ID, so a job without one could be
  // neither tracked nor refused.
  if (job.ID.empty()) return;
  // A refusal goes to the backend and, once per reason, to the log; the
  // report's own failure is silent, and the job is examined again if the
  // backend keeps offering it.
  auto reject = [&](std::string reason, bool node_side) {
    rejectJob(client, creds, job.ID, std::move(reason), node_side);
  };
  // The job's own description is judged before the node's storage, so a bad offer is logged as the
  // job's fault even while the storage is unusable too.
  auto taken = checkOffer(job);
  if (!taken) return reject(taken.error().message(), false);

  // The input lands in the jobs storage; without usable storage there is
  // nowhere to put it, and the submission would refuse the job with this
  // very text.
  auto roles = storage::RoleStatuses(config_.DataDir, env_);
  if (!roles) return reject("local submission rejected: " + roles.error().message(), true);
  const storage::Status& jobsRole = roles->at("jobs");
  if (!storage::Usable(jobsRole)) {
    return reject(
        "local submission rejected: jobs storage is not ready/verified: " + jobsRole.Reason, true);
  }
  // No free transfer: the job is examined again on a later pass.
  (void)startTransfer(job.ID, stop,
                      [this, client, creds, offered = std::move(*taken),
                       root = jobsRole.Path](std::stop_token stop) {
                        // The captured values are copies because the pass, and the locals it
                        // holds, may be gone while this runs. The pointer to the worker stays
                        // valid because the destructor joins the transfers.
                        takeOn(client, creds, offered.job, offered.input, offered.limit,
                               offered.storageBytes, root, stop);
                      });
}

Result<Worker::offer> Worker::checkOffer(const backend::RemoteJob& job) const {
  if (job.Tool != kSupportedTool) {
    return Fail("tool is not enabled for remote execution in v{}", version_);
  }
  if (auto ok = checkBounds(job); !ok) return Unexpected(ok.error());
  auto input = resolveInput(job);
  if (!input) return Unexpected(input.error());
  if (auto ok = validateObjectURL(input->DownloadURL); !ok) {
    return Unexpected(Wrap(ok.error(), "input URL rejected"));
  }
  // A zero expiry means none was given. The time is checked only here, before the transfer starts.
  if (!IsZero(input->ExpiresAt) && env_.clock->Now() > input->ExpiresAt) {
    return Fail("input signed URL has expired");
  }
  offer out{.job = job, .input = std::move(*input)};
  if (job.WorkspaceID.empty()) out.job.WorkspaceID = kDefaultWorkspaceID;
  if (job.ProjectID.empty()) out.job.ProjectID = kDefaultProjectID;
  // Checked after the defaults are filled in, so the IDs examined are the very ones submitInput
  // passes to the engine.
  if (!workspace::ValidID(out.job.WorkspaceID) || !workspace::ValidID(out.job.ProjectID)) {
    return Fail("invalid workspace/project id");
  }
  // Zero means the job asked for no particular amount, and the 4 GiB default applies.
  out.storageBytes =
      job.Resources.StorageBytes == 0 ? kDefaultStorageBytes : job.Resources.StorageBytes;
  // The input may fill half the reserved storage, but at least 1 MiB is allowed: the default 4 GiB
  // gives 2 GiB, while a request of 1 MiB gives 512 KiB, raised to 1 MiB. Halving before the cast
  // keeps even the largest uint64_t within int64_t.
  out.limit = std::max(static_cast<int64_t>(out.storageBytes / 2), kMinDownloadLimit);
  // Refuses early what the download would run into anyway. A job that declares no size gets past
  // this and is held to the same limit while downloading.
  if (out.input.SizeBytes > 0 && out.input.SizeBytes > out.limit) {
    return Fail("declared input size exceeds requested job storage safety limit");
  }
  return out;
}

void Worker::takeOn(const backend::Client& client, const identity::Credentials& creds,
                    const backend::RemoteJob& job, const backend::RemoteInput& input,
                    int64_t limit, uint64_t storageBytes, const std::string& jobsRoot,
                    std::stop_token stop) {
  // Must live until submitInput has returned, since the input file lies inside it. Its destructor
  // clears the directory on each way out, early returns included.
  auto dir = InputDir::Make(jobsRoot, env_.clock->Now());
  if (!dir) {
    return rejectJob(client, creds, job.ID, "local submission rejected: " + dir.error().message(),
                     true);
  }
  const std::string file = dir->File();
  auto sha256 = downloadInput(client, creds, job, input, limit, file, stop);
  // downloadInput has already sent any rejection that was due, so a report here would be a second
  // one, or a false one after a shutdown.
  if (!sha256) return;
  submitInput(client, creds, job, input, storageBytes, file, *sha256);
}

std::optional<std::string> Worker::downloadInput(const backend::Client& client,
                                                 const identity::Credentials& creds,
                                                 const backend::RemoteJob& job,
                                                 const backend::RemoteInput& input, int64_t limit,
                                                 const std::string& file, std::stop_token stop) {
  auto reject = [&](std::string reason, bool node_side = false) -> std::optional<std::string> {
    rejectJob(client, creds, job.ID, std::move(reason), node_side);
    return std::nullopt;
  };
  // Every redirect must stay on a trusted origin, as the URL itself.
  std::optional<Error> refusedHop;
  auto downloaded = client.DownloadRemoteInput(
      input.DownloadURL, limit, file, stop, [&](const std::string& next) -> Result<void> {
        auto ok = validateObjectURL(next);
        // Kept so that the rejection below can give the origin check's own reason instead of a
        // general download failure.
        if (!ok) refusedHop = ok.error();
        return ok;
      });
  if (!downloaded) {
    // Must come before the other cases: a stop also shows up as a failed download, and a good job
    // would otherwise be rejected because the daemon was shutting down.
    if (stop.stop_requested()) return std::nullopt;  // cut short by the shutdown: nothing to report
    if (refusedHop) return reject("input URL rejected: " + refusedHop->message());
    // A file of the node's that could not be written is the node's problem;
    // the rest (an object store refusing, an input beyond its limit, a
    // transfer broken off) is the job's, and the heartbeat shows a node cut
    // off from the network.
    return reject("input download failed: " + downloaded.error().message(),
                  static_cast<bool>(downloaded.error().code()));
  }
  // Compared only when a size of at least 1 was declared. The received count must match exactly;
  // one byte more or less rejects the job.
  if (input.SizeBytes >= 1 && downloaded->SizeBytes != input.SizeBytes) {
    return reject(fmt::format("input size mismatch: got {} expected {}", downloaded->SizeBytes,
                              input.SizeBytes));
  }
  // Case is ignored because a hex digest may be written in either case.
  if (!input.SHA256.empty() && !EqualFold(downloaded->SHA256, input.SHA256)) {
    return reject("input SHA-256 mismatch");
  }
  // The digest computed from the received bytes, so submitInput has one to pass on even when the
  // job declared none.
  return downloaded->SHA256;
}

void Worker::submitInput(const backend::Client& client, const identity::Credentials& creds,
                         const backend::RemoteJob& job, const backend::RemoteInput& input,
                         uint64_t storageBytes, const std::string& file,
                         const std::string& sha256) {
  // The backend URL and server ID tie the mapping to where the job came from; syncMapping passes
  // over a mapping whose pair no longer matches the present one.
  Mapping m{.RemoteJobID = job.ID,
            .RemoteJob = job,
            .BackendURL = backendURL(),
            .ServerID = creds.ServerID,
            .LastLocalStatus = jobengine::kQueued};
  // The mapping is recorded as a submission under way before the local job
  // takes its ID, so a crash before the mapping is stored loses neither.
  auto submitted = jobs_->AdoptFastp(
      jobengine::AdoptedInput{.path = file, .sha256 = sha256}, jobengine::SubmitRequest{
                  .threads = job.Resources.Threads,
                  .memory_bytes = job.Resources.MemoryBytes,
                  .storage_bytes = storageBytes,
                  .file_name = input.Name.empty() ? kDefaultInputName : input.Name,
                  .workspace_id = job.WorkspaceID,
                  .project_id = job.ProjectID,
                  .origin = "remote job " + job.ID,
                  .before_naming = [&](const std::string& id) -> Result<void> {
                    // The local ID is first known here, so it is filled in before the record is
                    // written; restoreSubmissions needs it to look the job up. A failed write is
                    // returned to the engine as this hook's error.
                    m.LocalJobID = id;
                    return remote_->RecordSubmission(m);
                  },
              });
  // The hook may have written its record before a later step failed, so the record is cleared
  // here. Left in place, it would keep the job counted as a submission under way.
  if (!submitted) {
    (void)remote_->ClearSubmission(job.ID);
    // A refusal of kind kRequest is put down to the job; any other kind is logged as a warning
    // about the node.
    return rejectJob(client, creds, job.ID,
                     "local submission rejected: " + submitted.error().message(),
                     jobengine::RefusalOf(submitted.error()) != jobengine::Refusal::kRequest);
  }
  Logf("remote jobs: {} taken on as job {}", job.ID, submitted->ID);

  m.LocalJobID = submitted->ID;
  // Taken from the engine's answer, so syncMapping sends progress only once the status moves on
  // from this one.
  m.LastLocalStatus = submitted->Status;
  // The mapping is stored before the backend hears of the accept. A crash in between leaves a
  // mapping with Accepted still false, and syncMapping sends the accept later.
  if (auto put = remote_->Put(m); !put) {
    // The mapping stands in memory: the next pass sends the accept. The
    // recorded submission stays, for a restart to restore it.
    Logf("remote jobs: persist mapping {}: {}", job.ID, put.error().message());
    return;
  }
  (void)remote_->ClearSubmission(job.ID);
  backend::RemoteJobUpdate update{.ServerID = creds.ServerID,
                                  .LocalJobID = submitted->ID,
                                  .Status = "accepted",
                                  .Time = env_.clock->Now()};
  // A failed callback does not undo anything: the local job runs on, and the stored mapping still
  // says not accepted, so the next pass tries again.
  if (auto sent = client.AcceptRemoteJob(creds.AccessToken, job.ID, update); !sent) {
    Logf("remote jobs: accept callback {}: {}", job.ID, sent.error().message());
    return;
  }
  m.Accepted = true;
  (void)remote_->Put(m);
}

// Understands two forms of offer: a list of inputs, or a single URL with a name. The list wins
// when it is not empty, and a list of two is refused rather than falling back to the URL. The
// second form fills in only the name and the URL, with no declared size, digest or expiry.
Result<backend::RemoteInput> Worker::resolveInput(const backend::RemoteJob& job) const {
  if (!job.Inputs.empty()) {
    if (job.Inputs.size() != 1) {
      return Fail("{} v{} requires exactly one remote input", kSupportedTool, version_);
    }
    if (TrimSpace(job.Inputs[0].DownloadURL).empty()) {
      return Fail("remote input has no download_url");
    }
    return job.Inputs[0];
  }
  if (TrimSpace(job.InputURL).empty()) return Fail("remote job has no input");
  return backend::RemoteInput{.Name = job.InputName, .DownloadURL = job.InputURL};
}

// Compares origins only, so path and query play no part, while an https URL does not match a
// backend configured with http. The scheme is tested first, so a configured origin of another
// scheme cannot let a URL through. Inputs, upload targets and the redirects of both pass through
// here.
Result<void> Worker::validateObjectURL(const std::string& url) const {
  auto target = net::ParseOrigin(url);
  if (!target || !(EqualFold(target->scheme, "http") || EqualFold(target->scheme, "https"))) {
    return Fail("URL must use http or https");
  }
  // The backend's own origin is a candidate without being listed; with no trusted origins
  // configured it is the only one.
  std::vector<std::string> candidates{config_.APIBaseURL};
  if (config_.TrustedObjectStorageOrigins) {
    candidates.insert(candidates.end(), config_.TrustedObjectStorageOrigins->begin(),
                      config_.TrustedObjectStorageOrigins->end());
  }
  for (const auto& candidate : candidates) {
    // A configured entry that does not parse is skipped, and the remaining ones still count.
    auto origin = net::ParseOrigin(std::string(TrimSpace(candidate)));
    if (origin && net::SameOrigin(*origin, *target)) return {};
  }
  return Fail("origin is not the configured backend or a trusted object-storage origin");
}

// Sends what the mapping says is still owed, in the order accept, progress, end. m is this call's
// own copy, so each change has to be written back with Put to last beyond the pass.
void Worker::syncMapping(const backend::Client& client, const identity::Credentials& creds,
                         Mapping m, std::stop_token stop) {
  if (m.BackendURL.empty() || m.ServerID.empty()) return;
  // A report about a job must go to the backend that issued it, under the server ID it was issued
  // to. After a change of either, the mapping is left as it is, neither reported nor altered.
  if (trimSlashes(m.BackendURL) != backendURL() || m.ServerID != creds.ServerID) return;
  if (inTransfer(m.RemoteJobID)) return;  // its uploads are under way

  const std::string& token = creds.AccessToken;
  const std::string& id = m.RemoteJobID;
  auto record = jobs_->Status(m.LocalJobID);
  if (!record) {
    // Once the end has been reported, a missing local record is of no interest and nothing is
    // sent.
    if (!m.TerminalReported) {
      auto u = updateOf(creds, m, "failed");
      u.Error = "local job state missing: " + record.error().message();
      (void)client.FailRemoteJob(token, id, u);
    }
    return;
  }
  const std::string& status = record->Status;

  // A failed accept does not hold back the reports below; it is simply owed again on the next
  // pass.
  if (!m.Accepted && client.AcceptRemoteJob(token, id, updateOf(creds, m, "accepted"))) {
    m.Accepted = true;
    // Stored at once, so a job whose status stays put is not accepted
    // again on every pass.
    (void)remote_->Put(m);
  }

  // A terminal status is left to reportEnd, so the end is not announced as mere progress first.
  if (status != m.LastLocalStatus && !jobengine::IsTerminal(status)) {
    if (auto sent = client.ProgressRemoteJob(token, id, updateOf(creds, m, status)); !sent) {
      Logf("remote jobs: progress callback {}: {}", id, sent.error().message());
    }
    // Moves on even when the callback failed, so a lost progress report is not repeated; the next
    // change or the end report brings the backend up to date.
    m.LastLocalStatus = status;
    (void)remote_->Put(m);
  }

  if (m.TerminalReported || !jobengine::IsTerminal(status)) return;
  reportEnd(client, creds, std::move(m), *record, stop);
}

backend::RemoteJobUpdate Worker::updateOf(const identity::Credentials& creds, const Mapping& m,
                                          std::string status) const {
  return backend::RemoteJobUpdate{.ServerID = creds.ServerID,
                                  .LocalJobID = m.LocalJobID,
                                  .Status = std::move(status),
                                  .Time = env_.clock->Now()};
}

void Worker::reportEnd(const backend::Client& client, const identity::Credentials& creds,
                       Mapping m, const jobengine::Metadata& record, std::stop_token stop) {
  const std::string& token = creds.AccessToken;
  const std::string& id = m.RemoteJobID;
  Result<void> sent;
  // Every end other than completion goes out as a failure, but the update keeps the local status
  // name, so the backend can tell the kinds apart.
  if (record.Status != "completed") {
    auto u = updateOf(creds, m, record.Status);
    u.Error = record.Error;
    sent = client.FailRemoteJob(token, id, u);
  } else {
    // Stays empty when the record names no workspace or project, or when the manifest cannot be
    // read; the completion is then sent without a result.
    std::optional<workspace::Manifest> manifest;
    if (!record.WorkspaceID.empty() && !record.ProjectID.empty()) {
      if (auto got = workspace::GetJob(config_.DataDir, record.WorkspaceID, record.ProjectID,
                                       m.LocalJobID, env_)) {
        manifest = std::move(*got);
      }
    }
    auto u = updateOf(creds, m, "completed");
    if (!manifest) {
      sent = client.CompleteRemoteJob(token, id, u);
    } else {
      u.Result = {{"workspace_id", Json(record.WorkspaceID)},
                  {"project_id", Json(record.ProjectID)},
                  {"manifest", workspace::ToJson(*manifest)}};
      // With nothing to upload, one short call is all that is left, so it is made on the pass
      // thread.
      if (m.RemoteJob.Outputs.empty()) {
        sent = client.CompleteRemoteJob(token, id, u);
      } else {
        // The files are those of the mapped job, whatever ID its record carries.
        jobengine::Metadata job = record;
        job.ID = m.LocalJobID;
        // On a thread of its own; without a free one, on a later pass.
        (void)startTransfer(id, stop,
                            [this, client, creds, m, job, manifest = *manifest,
                             u = std::move(u)](std::stop_token stop) {
                              reportWithUploads(client, creds, m, job, manifest, u, stop);
                            });
        // Leaves the mapping unmarked. Marking it here would end the retries before the uploads
        // had run; reportWithUploads does it when the backend has taken the report.
        return;
      }
    }
  }
  // The mapping still counts as unreported, so the next pass comes back here and sends the report
  // again.
  if (!sent) {
    Logf("remote jobs: terminal callback {}: {}", id, sent.error().message());
    return;
  }
  m.TerminalReported = true;
  m.LastLocalStatus = record.Status;
  (void)remote_->Put(m);
}

void Worker::reportWithUploads(const backend::Client& client, const identity::Credentials& creds,
                               Mapping m, const jobengine::Metadata& record,
                               const workspace::Manifest& manifest, backend::RemoteJobUpdate done,
                               std::stop_token stop) {
  const std::string& id = m.RemoteJobID;
  // Writes this thread's copy of the mapping. That cannot overwrite a newer one from syncMapping,
  // which skips the job while its transfer is in the set.
  auto markReported = [&] {
    m.TerminalReported = true;
    m.LastLocalStatus = record.Status;
    (void)remote_->Put(m);
  };
  auto uploaded = uploadOutputs(client, m.RemoteJob.Outputs, record, manifest, stop);
  if (!uploaded) {
    if (stop.stop_requested()) return;  // cut short by the shutdown: the next start retries
    // Carries the same result as the completion would have, so the backend still gets the
    // workspace, project and manifest when the files did not arrive. The time is taken afresh, as
    // the uploads may have run for long.
    backend::RemoteJobUpdate failed{.ServerID = creds.ServerID,
                                    .LocalJobID = m.LocalJobID,
                                    .Status = "failed",
                                    .Error = "result upload failed: " + uploaded.error().message(),
                                    .Result = done.Result,
                                    .Time = env_.clock->Now()};
    // A report the backend did not take is tried again, uploads included,
    // on the next pass.
    if (client.FailRemoteJob(creds.AccessToken, id, failed)) markReported();
    return;
  }
  done.Uploaded = std::move(*uploaded);
  // The mapping stays unreported on failure, so a later pass uploads all the outputs again before
  // it repeats the report.
  if (auto sent = client.CompleteRemoteJob(creds.AccessToken, id, done); !sent) {
    Logf("remote jobs: terminal callback {}: {}", id, sent.error().message());
    return;
  }
  markReported();
}

// Works through the requested outputs in order and gives up at the first failure. The result lists
// all of them or is an error, so a completion never names a partial set; files sent before the
// failure are not withdrawn.
Result<std::vector<backend::UploadedArtifact>> Worker::uploadOutputs(
    const backend::Client& client, const std::vector<backend::RemoteOutput>& outputs,
    const jobengine::Metadata& record, const workspace::Manifest& manifest,
    std::stop_token stop) {
  if (record.WorkspacePath.empty()) return Fail("workspace path is missing");

  // The upload set. The files are read from the job's directory in the
  // workspace storage, reached from the storage's root by the job's IDs
  // without following a symbolic link, whatever the record and the
  // manifest (both inside storage others may write to) say.
  std::map<std::string, UploadSource> set{{"manifest.json", {"", "manifest.json"}}};
  // The set starts with the manifest file itself, so a job can ask for it without the manifest
  // listing it. A later entry replaces an earlier one of the same name.
  for (const auto& out : manifest.Outputs) {
    if (auto src = sourceOf(out.RelativePath)) {
      set[out.Name] = *src;
    } else {
      // Dropping the name makes a request for it fail as not produced. Otherwise an earlier entry
      // of that name, or the built-in manifest entry, would be sent in its place.
      set.erase(out.Name);
    }
  }

  std::vector<backend::UploadedArtifact> done;
  for (const auto& out : outputs) {
    if (out.Name.empty() || out.UploadURL.empty()) {
      return Fail("invalid remote output specification");
    }
    // Checked right before each upload rather than for all at the start, since the uploads before
    // it may have outlasted this URL.
    if (!IsZero(out.ExpiresAt) && env_.clock->Now() > out.ExpiresAt) {
      return Fail("upload URL for {} has expired", out.Name);
    }
    if (auto ok = validateObjectURL(out.UploadURL); !ok) {
      return Unexpected(Wrap(ok.error(), "upload URL for {} rejected", out.Name));
    }
    auto it = set.find(out.Name);
    if (it == set.end()) return Fail("requested output {} was not produced", out.Name);

    // Runs once per output and keeps its directory and file handles local to that upload. Every
    // failure inside comes out in one place, where the output's name is added.
    auto uploaded = [&]() -> Result<backend::UploadedFile> {
      auto root = workspace::Root(config_.DataDir, env_);
      if (!root) return Unexpected(root.error());
      // For workspace "remote", project "default" and a source in "outputs", this gives
      // "workspaces/remote/projects/default/jobs/ID/outputs", with ID the local job's. The
      // manifest file has an empty dir and is read from the job directory itself.
      std::string rel = "workspaces/" + record.WorkspaceID + "/projects/" + record.ProjectID +
                        "/jobs/" + record.ID;
      if (!it->second.dir.empty()) rel += "/" + it->second.dir;
      auto dir = sys::Directory::Open(*root, rel);
      if (!dir) return Unexpected(dir.error());
      // Opening a named pipe for reading normally waits for a writer. O_NONBLOCK makes the open
      // return at once, so a pipe under this name cannot hang the transfer thread here.
      auto fd = sys::OpenFile(*dir, it->second.name, O_RDONLY | O_NONBLOCK);
      if (!fd) return Unexpected(fd.error());
      return client.UploadRemoteFile(out.UploadURL, fd->get(), dir->PathOf(it->second.name),
                                     stop, [this](const std::string& next) {
                                       // A redirect must meet the same origin rule as the upload
                                       // URL, or the file could be sent to a host the
                                       // configuration does not name.
                                       return validateObjectURL(next);
                                     });
    }();
    if (!uploaded) return Unexpected(Wrap(uploaded.error(), "upload {}", out.Name));
    // The digest and size are those the upload returned, not figures from the manifest.
    done.push_back(backend::UploadedArtifact{
        .Name = out.Name, .SHA256 = uploaded->SHA256, .SizeBytes = uploaded->SizeBytes});
  }
  return done;
}

}  // namespace zavik::remoteworker
