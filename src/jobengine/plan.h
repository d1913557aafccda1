// The engine's plan: the queue of jobs waiting to start, in the order they
// are considered, and the reservations of the jobs started and not yet
// ended. It decides in memory which queued jobs start (FirstAdmissible of
// admission.h) and keeps a job either queued or running, never both. It
// reads no record and starts nothing: an admission pass asks its delegate
// for the reservation a candidate's record holds and tells it of each job
// admitted.
//
// REQUIRES: external synchronization (the engine's lock). Plan holds no
// lock and starts no thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "jobengine/admission.h"
#include "jobengine/metadata.h"
#include "resources/resources.h"

namespace zavik::jobengine {

// The jobs the engine holds now and what the running ones reserve.
struct Load {
  size_t Queued = 0;
  size_t Running = 0;  // "preparing" and "running"
  int64_t Threads = 0;
  uint64_t MemoryBytes = 0;
  uint64_t StorageBytes = 0;
};

// What an admission pass needs from outside the plan. Called during Admit,
// with the caller's synchronization still held.
class AdmissionDelegate {
 public:
  virtual ~AdmissionDelegate() = default;
  // The reservation the record of the queued job id asks for now, or
  // nullopt when the record cannot be read: the job is passed over and
  // stays queued.
  virtual std::optional<Resources> Reservation(const std::string& id) = 0;
  // id, whose Reservation was the last asked for, has left the queue and
  // holds that reservation now.
  virtual void Admitted(const std::string& id) = 0;
};

class Plan {
 public:
  // Appends a submitted job at the end of the queue.
  void Append(QueuedJob job);
  // Adds the jobs found waiting at start-up and sorts the queue in
  // ascending ID order: IDs carry the submission time in fixed-width fields,
  // so this is submission order.
  void Requeue(std::vector<QueuedJob> jobs);

  // One admission pass under policy. Walks the queue from its front for the
  // first job that fits beside the running reservations (FirstAdmissible),
  // asks the delegate for the reservation its record holds and admits the
  // job if that fits too; then looks on behind it, until no queued job
  // fits. A job held, whose record cannot be read, or whose stored
  // reservation does not fit is passed over for this pass and stays queued.
  // Each record is asked for at most once per pass. Returns the IDs
  // admitted, in order.
  std::vector<std::string> Admit(const resources::Policy& policy, AdmissionDelegate& records);

  // A job found still running at start-up (its run goes on elsewhere and
  // is followed again) holds its reservation from now on, beside those
  // admitted later.
  void Adopt(const QueuedJob& job);

  // A running job's run has ended: its reservation is released. False when
  // id was not running.
  bool Release(const std::string& id);
  // Takes a queued job out of the queue (it is cancelled). False when id
  // was not queued.
  bool Dequeue(const std::string& id);
  bool IsQueued(const std::string& id) const;
  bool IsRunning(const std::string& id) const;

  // Keeps a queued job from being admitted until as many Unhold: its record
  // is being rewritten by someone else (a move to another project). It
  // stays in its place and may still be dequeued. False, and nothing held,
  // when id is not queued.
  bool Hold(const std::string& id);
  void Unhold(const std::string& id);

  Load CurrentLoad() const;
  // The running jobs' reservations, by job ID.
  const std::map<std::string, Resources>& RunningReservations() const { return running_; }

 private:
  std::vector<Resources> reservations() const;

  std::vector<QueuedJob> queue_;
  std::map<std::string, Resources> running_;
  std::map<std::string, int> held_;  // job ID -> holds not yet released
};

}  // namespace zavik::jobengine
