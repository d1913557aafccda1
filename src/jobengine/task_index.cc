/*
 * Keeps two maps in step under one lock: created_ gives the creation time a job ID is kept under,
 * and that time with the ID is the key of its summary in tasks_. Put changes both together, so
 * Find can go from the first into the second without meeting a missing key.
 */
#include "jobengine/task_index.h"

namespace zavik::jobengine {

Metadata TaskIndex::SummaryOf(const Metadata& m) {
  Metadata s;
  s.ID = m.ID;
  s.Status = m.Status;
  s.CreatedAt = m.CreatedAt;
  s.Error = m.Error;
  if (m.Task) {
    s.Task.emplace();
    s.Task->Name = m.Task->Name;
    s.Task->Tags = m.Task->Tags;
    s.Task->FailedStep = m.Task->FailedStep;
  }
  return s;
}

void TaskIndex::Put(const Metadata& m) {
  std::optional<Metadata> summary;
  if (m.Task) summary = SummaryOf(m);  // built before the lock is taken
  std::lock_guard lock(mu_);
  // The old entry is found by the time it was kept under, not by m.CreatedAt: a record moving from
  // time 1 to 4 would otherwise stay listed twice.
  if (auto it = created_.find(m.ID); it != created_.end()) {
    tasks_.erase(Key{it->second, m.ID});
    created_.erase(it);
  }
  if (!summary) return;
  created_.emplace(m.ID, m.CreatedAt);
  tasks_.emplace(Key{m.CreatedAt, m.ID}, std::move(*summary));
}

std::optional<Metadata> TaskIndex::Find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = created_.find(id);
  if (it == created_.end()) return std::nullopt;
  return tasks_.at(Key{it->second, id});
}

std::vector<Metadata> TaskIndex::Select(const std::optional<TaskPosition>& after,
                                        const std::function<bool(const Metadata&)>& keep,
                                        size_t limit) const {
  std::vector<Metadata> out;
  std::lock_guard lock(mu_);
  // upper_bound gives the first key strictly after the position, so a page never repeats the entry
  // it continues from.
  auto it = after ? tasks_.upper_bound(Key{after->created, after->id}) : tasks_.begin();
  for (; it != tasks_.end() && out.size() < limit; ++it) {
    if (keep(it->second)) out.push_back(it->second);
  }
  return out;
}

size_t TaskIndex::Size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace zavik::jobengine
