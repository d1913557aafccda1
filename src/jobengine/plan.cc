#include "jobengine/plan.h"

#include <algorithm>

namespace zavik::jobengine {

namespace {

std::vector<QueuedJob>::iterator findQueued(std::vector<QueuedJob>& queue, const std::string& id) {
  return std::find_if(queue.begin(), queue.end(), [&](const QueuedJob& q) { return q.id == id; });
}

}  // namespace

void Plan::Append(QueuedJob job) { queue_.push_back(std::move(job)); }

void Plan::Requeue(std::vector<QueuedJob> jobs) {
  for (auto& job : jobs) queue_.push_back(std::move(job));
  std::sort(queue_.begin(), queue_.end(),
            [](const QueuedJob& a, const QueuedJob& b) { return a.id < b.id; });
}

std::vector<Resources> Plan::reservations() const {
  std::vector<Resources> held;
  held.reserve(running_.size());
  for (const auto& [id, r] : running_) held.push_back(r);
  return held;
}

std::vector<std::string> Plan::Admit(const resources::Policy& policy,
                                     AdmissionDelegate& records) {
  std::vector<std::string> admitted;
  // The jobs before position from were passed over in this pass or did not
  // fit; with every admission less is free, so none of them is looked at
  // again.
  size_t from = 0;
  for (;;) {
    const std::vector<Resources> running = reservations();
    auto pos = FirstAdmissible(running, queue_, policy, from);
    if (!pos) break;
    const std::string id = queue_[*pos].id;
    from = *pos + 1;
    if (held_.contains(id)) continue;
    // The record decides: a reservation changed on disk since the job was
    // queued must fit too.
    auto stored = records.Reservation(id);
    if (!stored) continue;
    const QueuedJob asStored{id, *stored};
    if (!FirstAdmissible(running, {&asStored, 1}, policy)) continue;
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(*pos));
    running_[id] = *stored;
    admitted.push_back(id);
    records.Admitted(id);
    from = *pos;  // the job behind the one admitted is there now
  }
  return admitted;
}


void Plan::Adopt(const QueuedJob& job) { running_[job.id] = job.resources; }

bool Plan::Release(const std::string& id) { return running_.erase(id) > 0; }

bool Plan::Dequeue(const std::string& id) {
  auto it = findQueued(queue_, id);
  if (it == queue_.end()) return false;
  queue_.erase(it);
  return true;
}

bool Plan::IsQueued(const std::string& id) const {
  return std::any_of(queue_.begin(), queue_.end(), [&](const QueuedJob& q) { return q.id == id; });
}

bool Plan::IsRunning(const std::string& id) const { return running_.contains(id); }

bool Plan::Hold(const std::string& id) {
  if (!IsQueued(id)) return false;
  ++held_[id];
  return true;
}

void Plan::Unhold(const std::string& id) {
  auto it = held_.find(id);
  if (it == held_.end()) return;
  if (--it->second <= 0) held_.erase(it);
}

Load Plan::CurrentLoad() const {
  Load load{.Queued = queue_.size(), .Running = running_.size()};
  for (const auto& [id, r] : running_) {
    load.Threads += r.Threads;
    load.MemoryBytes += r.MemoryBytes;
    load.StorageBytes += r.StorageBytes;
  }
  return load;
}

}  // namespace zavik::jobengine
