// What the submissions of fastp jobs and of tasks share: the request's
// checks, the job directory being made and the copying of an input.
// Internal to the engine.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "jobs/jobs.h"
#include "jobengine/engine.h"
#include "storage/storage.h"
#include "sys/clock.h"
#include "sys/file.h"
#include "tools/manifest.h"

namespace zavik::jobengine::submission {

// A refusal of what the request asked.
template <class... Args>
Unexpected refuse(fmt::format_string<Args...> format, Args&&... args) {
  return Unexpected(Refused(Refusal::kRequest, fmt::format(format, std::forward<Args>(args)...)));
}

// Copies at most limit+1 bytes of input into fd and hashes them on the way,
// so the input is read once; returns the count and the digest.
struct Copied {
  uint64_t bytes = 0;
  std::string sha256;
};

Result<Copied> copyInput(InputStream& input, int fd, uint64_t limit, const std::string& path);

// A submission's request with the defaults filled in, checked against the
// resource policy and the gate; its workspace project exists.
struct Checked {
  int64_t threads = 0;
  uint64_t memory = 0;
  uint64_t storage_bytes = 0;
  std::string workspace_id;
  std::string project_id;
};

// The tools a job runs, each with its catalog reservations.
using ToolResources = std::vector<std::pair<std::string, tools::Resources>>;

// The catalog's reservations of the tool toolID: none when the manifest
// cannot be loaded or has no such tool, which the image lookup that follows
// reports.
tools::Resources catalogResources(const std::string& manifestPath, const std::string& toolID);

// The request with a figure left out taking the largest default of the
// tools, else the node's default raised to their minimum, checked against
// each tool's minimum, the policy and the gate; its workspace project made.
Result<Checked> checkRequest(const SubmitRequest& request, const ToolResources& toolList,
                             const std::string& dataDir, const sys::Env& env, const Gate* gate);

// The "jobs" role when it is usable and has room for the reservation.
Result<storage::Status> jobsRoleFor(const std::string& dataDir, const sys::Env& env,
                                    uint64_t storage_bytes);

// A job directory while it is made. It is made under a hidden name and
// gets its job ID only once its input and record are complete, so a broken
// upload never leaves a directory that looks like a job; the engine
// removes such leftovers at start. Unless kept, the directory is removed
// with all it holds when this object ends.
class JobDir {
 public:
  // IDs are prefix and the clock's stamp.
  JobDir(sys::Clock& clock, std::string prefix = "job-fastp-")
      : clock_(clock), prefix_(std::move(prefix)) {}
  JobDir(const JobDir&) = delete;
  JobDir& operator=(const JobDir&) = delete;
  ~JobDir() {
    if (kept_ || placed_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(root_->PathOf(placed_), ec);
  }

  // Makes the hidden directory in jobsPath under a fresh job ID.
  Result<void> Make(const std::string& jobsPath) {
    if (auto r = sys::MkdirAll(jobsPath); !r) return Unexpected(r.error());
    auto root = sys::Directory::Open(jobsPath);
    if (!root) return Unexpected(root.error());
    root_.emplace(std::move(*root));
    for (;;) {
      id_ = nextID();
      partial_ = jobs::kPartialPrefix + id_;
      if (::mkdirat(root_->fd(), partial_.c_str(), sys::kDirMode) == 0) break;
      if (errno != EEXIST) return Unexpected(ErrnoError(errno, "mkdir " + root_->PathOf(partial_)));
    }
    placed_ = partial_;
    auto dir = root_->Sub(partial_);
    if (!dir) return Unexpected(dir.error());
    dir_.emplace(std::move(*dir));
    (void)::fchmod(dir_->fd(), sys::kDirMode);
    return {};
  }

  // The ID taken by Make. REQUIRES: Make succeeded.
  const std::string& ID() const { return id_; }
  const sys::Directory& Dir() const { return *dir_; }

  // Writes m as the directory's record, then gives the directory m's ID;
  // when another job took that name meanwhile, m takes a fresh ID and the
  // record is written again.
  Result<void> Name(Metadata& m, const SubmitRequest& request) {
    for (;;) {
      // The copy for people: the node's own, flushed, is written next.
      if (auto r = sys::WriteFileAtomic(*dir_, kRecordFile, EncodeIndented(EncodeValue(m)),
                                        sys::kFileMode, sys::Sync::kAtomic);
          !r) {
        return Unexpected(r.error());
      }
      if (request.before_naming) {
        if (auto r = request.before_naming(m.ID); !r) return Unexpected(r.error());
      }
      if (::renameat2(root_->fd(), partial_.c_str(), root_->fd(), m.ID.c_str(),
                      RENAME_NOREPLACE) == 0) {
        break;
      }
      if (errno != EEXIST) {
        return Unexpected(ErrnoError(errno, "rename " + root_->PathOf(partial_) + " " +
                                                root_->PathOf(m.ID)));
      }
      m.ID = nextID();
    }
    placed_ = m.ID;
    id_ = m.ID;
    return {};
  }

  // The directory stays when this object ends.
  void Keep() { kept_ = true; }

 private:
  // The prefix and the clock's stamp; never the stamp tried last or one
  // before it, so a clash meets a fresh ID even when the clock stands
  // still.
  std::string nextID() {
    Time t = clock_.Now();
    if (!IsZero(last_) && t <= last_) t = last_ + std::chrono::nanoseconds(1);
    last_ = t;
    return prefix_ + FormatIDStamp(t);
  }

  sys::Clock& clock_;
  const std::string prefix_;
  Time last_ = kZeroTime;
  std::optional<sys::Directory> root_;
  std::optional<sys::Directory> dir_;
  std::string id_;
  std::string partial_;
  std::string placed_;  // the directory's name now; empty before Make made it
  bool kept_ = false;
};


// The size limit of a submission's inputs for its storage reservation.
uint64_t inputLimit(uint64_t storage_bytes);

// Copies the input into dir as inputName, refusing more than limit bytes
// (the message names the reservation storage_bytes); the digest is
// remembered for publication.
Result<Copied> takeInputWithin(InputStream& input, const sys::Directory& dir,
                               const std::string& inputName, uint64_t limit,
                               uint64_t storage_bytes);

}  // namespace zavik::jobengine::submission
