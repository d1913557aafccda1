/*
 * Hands a batch job to Slurm, learns the ID Slurm gave it, waits for its end through the shared
 * watcher and turns that end into an Outcome. Run goes through submit, and through adopt when
 * sbatch ran without yielding an ID; Resume starts from the ID stored on disk and checks the owner
 * first. Both then meet in follow. The ID file under idDir_ links the two paths: store writes it,
 * Resume reads it, and Discard deletes it once the job has ended or failed, so an outcome with an
 * empty status has to leave it in place.
 */
#include "slurm/cluster.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "base/strings.h"
#include "containers/fastp.h"
#include "slurm/query.h"
#include "slurm/sbatch.h"
#include "slurm/script.h"
#include "sys/link.h"

namespace zavik::slurm {

namespace {

constexpr uint64_t kMaxJobIDFileBytes = 64;
constexpr uint64_t kMaxStepsFileBytes = 64 << 10;

// Accepts one plain path component. With no slash, and with "." and ".." refused, an ID joined to
// a directory names an entry directly inside it; "job-1" passes, "a/b" and the empty string do
// not.
bool isFileName(std::string_view s) {
  return !s.empty() && s != "." && s != ".." &&
         std::all_of(s.begin(), s.end(), [](char ch) {
           return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                  (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' || ch == '.';
         });
}

Outcome failed(Error e) { return Outcome{kFailed, -1, std::move(e)}; }
// The daemon's stop left the job in Slurm, to be resumed.
Outcome left() { return Outcome{"", -1, Errorf("context canceled")}; }

// Removes name from dir; a missing file is fine.
Result<void> removeIfPresent(const sys::Directory& dir, std::string_view name) {
  auto removed = sys::RemoveFile(dir, name);
  if (!removed && !removed.error().IsNotFound()) return removed;
  return {};
}

// Same rule for a full path, used where no directory is held open.
Result<void> removeIfPresent(const std::string& path) {
  auto removed = sys::RemoveFile(path);
  if (!removed && !removed.error().IsNotFound()) return removed;
  return {};
}

// Removes root/name and the files in it, none followed when a link; a
// missing one is fine.
Result<void> removeDirectory(const std::string& root, const std::string& name) {
  auto parent = sys::Directory::Open(root);
  if (!parent) return parent.error().IsNotFound() ? Result<void>() : Unexpected(parent.error());
  auto dir = parent->Sub(name);
  if (!dir) return dir.error().IsNotFound() ? Result<void>() : Unexpected(dir.error());
  auto names = sys::ReadDirNames(*dir);
  if (!names) return Unexpected(names.error());
  for (const std::string& file : *names) {
    if (auto r = removeIfPresent(*dir, file); !r) return r;
  }
  // AT_REMOVEDIR only removes an empty directory, so the files have to go first. ENOENT counts as
  // success, as the directory may have vanished since it was opened.
  if (::unlinkat(parent->fd(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Unexpected(ErrnoError(errno, "remove " + parent->PathOf(name)));
  }
  return {};
}

// Builds the command from the job's own fields. Run uses it to write the script and check uses it
// again to find the outputs, so both see the same file names. The log file is cleared because
// Slurm writes the log, through the log_file given to SbatchArgs.
containers::FastpCommand fastpOf(const BatchJob& b) {
  containers::FastpCommand cmd = b.fastp;
  cmd.job_dir = b.job_dir->path();
  cmd.thread_env = true;
  cmd.log_file.clear();
  return cmd;
}

}  // namespace

Cluster::Cluster(config::Executor executor, std::string dataDir, uid_t user, Watcher& watcher,
                 const sys::Env& env, std::chrono::milliseconds sbatchTimeout)
    : executor_(std::move(executor)), scriptDir_(sys::JoinPath(dataDir, "slurm-scripts")),
      idDir_(sys::JoinPath(dataDir, "slurm-jobs")), user_(user), sbatchTimeout_(sbatchTimeout),
      watcher_(watcher), env_(env) {}

Result<std::string> Cluster::StoredSlurmJobID(const std::string& id) const {
  if (!isFileName(id)) return Fail("job ID {} cannot name a stored Slurm job ID", Quote(id));
  auto dir = sys::Directory::Open(idDir_);
  if (!dir) return Unexpected(dir.error());
  auto text = sys::ReadFile(*dir, id, kMaxJobIDFileBytes);
  if (!text) return Unexpected(text.error());
  std::string_view slurmID = TrimSpace(*text);
  // The text goes on to Slurm queries and to scancel as a job ID, so anything else in the file is
  // refused here.
  if (!IsJobID(slurmID)) {
    return Fail("{} holds no Slurm job ID: {}", dir->PathOf(id), Quote(slurmID));
  }
  return std::string(slurmID);
}

// The order matters: leftovers are cleared before sbatch runs, and the script is on disk before
// sbatch is given its path. An error returned while unanswered is still false means that Slurm
// either got nothing or has had its job dealt with by store.
Result<std::string> Cluster::submit(const BatchJob& b, const containers::FastpCommand& fastp,
                                    std::shared_ptr<const sys::Directory>& statusDir,
                                    bool& unanswered) {
  if (!isFileName(b.id)) return Fail("job ID {} cannot name a batch script", Quote(b.id));
  auto status = sys::Directory::Open(b.status_root, b.id, true);
  if (!status) return Unexpected(status.error());
  // Handed out as soon as the directory exists, so that Run knows after a later failure that there
  // is a directory to discard.
  statusDir = std::make_shared<const sys::Directory>(std::move(*status));
  // A status left by an earlier run of the same ID could be taken for this run's end, and old step
  // ends for its steps.
  if (auto r = removeIfPresent(*statusDir, kExitStatusFile); !r) return Unexpected(r.error());
  if (auto r = removeIfPresent(*statusDir, kStepsFile); !r) return Unexpected(r.error());
  if (auto r = removeIfPresent(*b.job_dir, kSlurmJobIDFile); !r) return Unexpected(r.error());
  auto script = [&]() -> Result<std::string> {
    if (!b.steps.empty()) return StepsScript(b.steps, statusDir->path());
    auto process = containers::FastpProcess(b.cache_role_dir, fastp);
    if (!process) return Unexpected(process.error());
    return BatchScript(*process, statusDir->path());
  }();
  if (!script) return Unexpected(script.error());
  if (auto made = sys::MkdirAll(scriptDir_); !made) return Unexpected(made.error());
  if (auto made = sys::MkdirAll(idDir_); !made) return Unexpected(made.error());
  const std::string scriptPath = sys::JoinPath(scriptDir_, b.id + ".sh");
  if (auto w = sys::WriteFileAtomic(scriptPath, *script); !w) return Unexpected(w.error());

  sys::Command sbatch;
  sbatch.argv = SbatchArgs(executor_,
                           Request{.name = b.id,
                                   .threads = fastp.threads,
                                   .memory_bytes = b.memory_bytes,
                                   .gpu = b.gpu,
                                   .log_file = b.job_dir->PathOf(b.log_file),
                                   .script = scriptPath});
  sbatch.timeout = sbatchTimeout_;
  // Not stopped with the job: a submission cut short would leave a Slurm
  // job nobody knows of. A stop that came meanwhile cancels it afterwards.
  auto ran = env_.Run(sbatch);
  (void)sys::RemoveFile(scriptPath);
  // Here sbatch itself could not be run, so unanswered stays false and Run fails without asking
  // Slurm.
  if (!ran) return Unexpected(Wrap(ran.error(), "sbatch"));
  unanswered = true;  // from here on Slurm may hold the job
  if (ran->timed_out) {
    return Fail("sbatch: no answer within {} ms: {}", sbatchTimeout_.count(), ran->Describe());
  }
  auto checked = sys::CheckExit(std::move(ran));
  if (!checked) return Unexpected(Wrap(checked.error(), "sbatch"));
  // "4242;lab" yields 4242. Output such as "Submitted batch job 5" yields an error with unanswered
  // still true, which sends Run to adopt.
  auto slurmID = ParseJobID(checked->out);
  if (!slurmID) return slurmID;
  // Cleared before storing: if store fails it cancels the job itself, and Run must not then look
  // the job up by name and adopt it.
  unanswered = false;
  if (auto stored = store(b, *slurmID); !stored) return Unexpected(stored.error());
  return slurmID;
}

Result<void> Cluster::store(const BatchJob& b, const std::string& slurmID) {
  // This copy is the one Resume depends on, so without it the job is cancelled rather than left
  // running with no record. The storing error is returned even when the cancel fails too.
  if (auto stored = sys::WriteFileAtomic(sys::JoinPath(idDir_, b.id), slurmID + "\n"); !stored) {
    if (auto c = watcher_.Cancel(slurmID); !c) {
      Logf("slurm job {} of job {} could not be cancelled after its ID was not stored: {}",
           slurmID, b.id, c.error().message());
    }
    return Unexpected(Wrap(stored.error(), "store slurm job ID {}", slurmID));
  }
  if (auto copy = sys::WriteFileAtomic(*b.job_dir, kSlurmJobIDFile, slurmID + "\n"); !copy) {
    Logf("job {}: slurm job ID {} not written into its directory: {}", b.id, slurmID,
         copy.error().message());
  }
  return {};
}

std::optional<std::vector<std::string>> Cluster::lookUp(std::stop_token daemon,
                                                        const std::string& id) {
  for (bool logged = false;;) {
    auto found = QueryByName(env_, daemon, id, std::to_string(user_));
    // Tested before the answer is used, since a query cut short by the stop may look like a
    // failure. An answer that arrives together with the stop is dropped as well.
    if (daemon.stop_requested()) return std::nullopt;
    if (found) return *found;
    if (!logged) {
      Logf("job {}: cannot ask Slurm which jobs bear its name, asking again: {}", id,
           found.error().message());
      logged = true;
    }
    if (!env_.clock->SleepUntil(env_.clock->SteadyNow() + watcher_.period(), daemon)) {
      return std::nullopt;
    }
  }
}

// Decides by the number of jobs found: none returns sbatch's own error, one is stored and
// returned, and several are cancelled because nothing tells which of them to follow.
Result<std::string> Cluster::adopt(std::stop_token daemon, const BatchJob& b, const Error& why) {
  auto found = lookUp(daemon, b.id);
  if (!found) return Unexpected(Errorf("context canceled"));
  if (found->empty()) return Unexpected(why);
  if (found->size() > 1) {
    std::string cancelled = "all cancelled";
    if (auto c = CancelByName(b.id); !c) cancelled = "cancelling them failed: " + c.error().message();
    return Fail("{}; Slurm holds {} jobs named {} ({}): {}", why.message(), found->size(), b.id,
                Join(*found, ", "), cancelled);
  }
  const std::string& slurmID = found->front();
  Logf("job {}: {}; Slurm holds job {} under its name, followed as its job", b.id, why.message(),
       slurmID);
  if (auto stored = store(b, slurmID); !stored) return Unexpected(stored.error());
  return slurmID;
}

// The job token is only used once following begins. A stop during submission therefore waits until
// the Slurm ID is known, and follow then cancels by that ID.
Outcome Cluster::Run(std::stop_token job, std::stop_token daemon, const BatchJob& b) {
  std::shared_ptr<const sys::Directory> statusDir;
  bool unanswered = false;
  auto slurmID = submit(b, fastpOf(b), statusDir, unanswered);
  if (!slurmID && unanswered) {
    slurmID = adopt(daemon, b, slurmID.error());
    // Stopped before Slurm said: the next start cancels by name.
    if (!slurmID && daemon.stop_requested()) return left();
  }
  if (!slurmID) {
    // Without a statusDir the directory was not opened by this run, so the empty root makes
    // Discard leave it alone.
    Discard(b.id, statusDir ? b.status_root : "");
    return failed(slurmID.error());
  }
  Logf("job {} submitted to slurm as job {}", b.id, *slurmID);
  return follow(job, daemon, b, *slurmID, std::move(statusDir));
}

// A query has three results: an error is asked again, an answer without an owner is a refusal, and
// an owner is compared by name and uid.
std::optional<Error> Cluster::checkOwner(std::stop_token daemon, const std::string& id,
                                         const std::string& slurmID) {
  const std::string uid = std::to_string(user_);
  for (bool logged = false;;) {
    auto owner = QueryOwner(env_, daemon, slurmID);
    if (daemon.stop_requested()) return std::nullopt;
    if (owner && !*owner) {
      return Errorf("slurm job {} of job {} cannot be checked: Slurm does not know it; it is "
                    "neither followed nor cancelled",
                    slurmID, id);
    }
    if (owner) {
      // Both mismatches are collected before refusing, so user 0 running "other" is reported with
      // its name and its user in one message.
      std::vector<std::string> wrong;
      if ((*owner)->name != id) {
        wrong.push_back(fmt::format("its name is {}, not {}", Quote((*owner)->name), Quote(id)));
      }
      if ((*owner)->uid != uid) {
        wrong.push_back(fmt::format("it runs as user {}, not as {}", Printable((*owner)->uid), uid));
      }
      if (wrong.empty()) return std::nullopt;
      return Errorf("slurm job {} is not job {}'s: {}; it is neither followed nor cancelled",
                    slurmID, id, Join(wrong, ", and "));
    }
    if (!logged) {
      Logf("job {}: cannot ask Slurm whose job {} is, asking again: {}", id, slurmID,
           owner.error().message());
      logged = true;
    }
    if (!env_.clock->SleepUntil(env_.clock->SteadyNow() + watcher_.period(), daemon)) {
      return std::nullopt;
    }
  }
}

Outcome Cluster::Resume(std::stop_token job, std::stop_token daemon, const BatchJob& b) {
  auto slurmID = StoredSlurmJobID(b.id);
  if (!slurmID) {
    Discard(b.id, b.status_root);
    return failed(slurmID.error());
  }
  if (auto refused = checkOwner(daemon, b.id, *slurmID)) {
    Logf("job {}: {}", b.id, refused->message());
    Discard(b.id, b.status_root);
    return failed(*refused);
  }
  // checkOwner also returns nothing when the daemon stopped before an answer, so this test has to
  // come before the job is followed as confirmed.
  if (daemon.stop_requested()) return left();
  // Unlike submit, nothing is cleared here: the job may have written its exit status while no
  // daemon was running, and that is the status wanted.
  auto statusDir = sys::Directory::Open(b.status_root, b.id, true);
  if (!statusDir) {
    // Followed all the same: Slurm, or the watcher's misses, tell its end.
    Logf("job {}: its status directory cannot be opened: {}", b.id, statusDir.error().message());
  }
  return follow(job, daemon, b, *slurmID,
                statusDir ? std::make_shared<const sys::Directory>(std::move(*statusDir))
                          : nullptr);
}

Outcome Cluster::follow(std::stop_token job, std::stop_token daemon, const BatchJob& b,
                        const std::string& slurmID,
                        std::shared_ptr<const sys::Directory> statusDir) {
  Outcome out = [&] {
    watcher_.Watch(Watcher::Job{slurmID, std::move(statusDir), b.memory_bytes});
    if (auto end = watcher_.Wait(job, slurmID)) return check(b, *end);
    // Wait gave no end although nobody asked for a stop, so the watcher has dropped the job and no
    // end will come.
    if (!job.stop_requested()) {
      return failed(Errorf("slurm job {}: no longer watched", slurmID));
    }
    // Checked before cancelling, because a daemon shutdown may stop both tokens and must not kill
    // the Slurm job.
    if (daemon.stop_requested()) {
      watcher_.Forget(slurmID);
      return left();
    }
    if (auto c = watcher_.Cancel(slurmID); !c) {
      Logf("job {}: {}; trying again at the next pass", b.id, c.error().message());
    }
    // Waits on the daemon's token, as the job's has already stopped. Whatever end arrives is
    // reported as cancelled, even if the job finished before scancel reached it; only its exit
    // code is kept.
    auto end = watcher_.Wait(daemon, slurmID);
    if (!end) {
      watcher_.Forget(slurmID);
      return left();
    }
    return Outcome{kCancelled, end->exit_code, Errorf("context canceled")};
  }();
  // Returning before Discard keeps the stored ID and the status directory for Resume.
  if (out.status.empty()) return out;
  // Must precede Discard, which deletes the steps file. Unreadable step ends are logged and do not
  // change the outcome.
  if (!b.steps.empty()) {
    auto steps = ReadStepEnds(b);
    if (steps) {
      out.steps = std::move(*steps);
    } else if (!steps.error().IsNotFound()) {
      Logf("job {}: its step ends cannot be read: {}", b.id, steps.error().message());
    }
  }
  Discard(b.id, b.status_root);
  return out;
}

Result<std::vector<StepEnd>> Cluster::ReadStepEnds(const BatchJob& b) const {
  if (!isFileName(b.id)) return Fail("job ID {} cannot name a status directory", Quote(b.id));
  auto dir = sys::Directory::Open(b.status_root, b.id);
  if (!dir) return Unexpected(dir.error());
  auto text = sys::ReadFile(*dir, kStepsFile, kMaxStepsFileBytes);
  if (!text) return Unexpected(text.error());
  return ParseStepEnds(*text);
}

// Matches by name and user instead of by ID, so it works when no ID was stored.
Result<void> Cluster::CancelByName(const std::string& id) {
  sys::Command cmd;
  const std::string user = "--user=" + std::to_string(user_);
  cmd.argv = {kScancel, "--name=" + id, user};
  cmd.timeout = kQueryTimeout;
  auto ran = env_.RunChecked(cmd);
  if (!ran) return Unexpected(Wrap(ran.error(), "scancel --name={} {}", id, user));
  return {};
}

// The two removals are independent: a failure of the first is logged and the second is still
// tried. Calling it again for the same ID does no harm.
void Cluster::Discard(const std::string& id, const std::string& statusRoot) {
  if (!isFileName(id)) return;
  if (auto r = removeIfPresent(sys::JoinPath(idDir_, id)); !r) {
    Logf("job {}: its stored slurm job ID stays: {}", id, r.error().message());
  }
  if (statusRoot.empty()) return;
  if (auto r = removeDirectory(statusRoot, id); !r) {
    Logf("job {}: its slurm status directory stays: {}", id, r.error().message());
  }
}

// An end other than completed passes through with Slurm's status and error, and outputs are not
// looked at. A completed fastp run can still become failed while keeping exit code 0, for instance
// when output.fastq is missing.
Outcome Cluster::check(const BatchJob& b, const JobEnd& end) const {
  if (end.status != kCompleted) return Outcome{end.status, end.exit_code, Error(end.error)};
  if (!b.steps.empty()) return Outcome{kCompleted, end.exit_code, std::nullopt};
  containers::FastpRun run = containers::CheckFastpOutputs(*b.job_dir, fastpOf(b));
  if (auto bad = containers::FastpOutputError(run)) {
    return Outcome{kFailed, end.exit_code, std::move(*bad)};
  }
  return Outcome{kCompleted, end.exit_code, std::nullopt};
}

}  // namespace zavik::slurm
