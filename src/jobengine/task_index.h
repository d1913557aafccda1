// The node's tasks in memory: for each job record that holds a task, what a
// list of tasks or a poll of a task's state needs of it (its summary, see
// SummaryOf), kept in the order the task lists answer in, newest first: a
// later creation time, then a larger job ID. The record store
// (record_store.h) keeps it in step with the node's records: every record it
// writes, and every end it keeps for want of room, replaces the summary of
// that job; the engine fills it from the node's records at Start.
//
// Safe for concurrent use. Its one lock, mu_, guards the entries and is
// taken alone: nothing is called while it is held but the filter a caller
// hands to Select, which must not block. So the record store may update it
// under its own lock, and the engine's lock is never held with it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "jobengine/metadata.h"

namespace zavik::jobengine {

// A place in the list order: the task created at `created` with job ID
// `id`, which need not exist.
struct TaskPosition {
  Time created = kZeroTime;
  std::string id;
};

class TaskIndex {
 public:
  TaskIndex() = default;
  TaskIndex(const TaskIndex&) = delete;
  TaskIndex& operator=(const TaskIndex&) = delete;

  // What the index keeps of m: ID, Status, CreatedAt and Error, and of its
  // task Name, Tags and FailedStep; everything else is left at its default.
  // Enough for the state a client sees (a failed step or a preemption
  // tells failures apart) and for the list filters.
  static Metadata SummaryOf(const Metadata& m);

  // Replaces what is kept of m.ID by m's summary; a record without a task
  // removes it.
  void Put(const Metadata& m);
  // A copy of the summary of task id; nothing when no task record has id.
  std::optional<Metadata> Find(const std::string& id) const;
  // Copies of up to limit summaries, newest first, that keep accepts,
  // starting after `after` in the list order (from the newest when it is
  // nothing). keep runs with the lock held: it must not block nor call the
  // index.
  std::vector<Metadata> Select(const std::optional<TaskPosition>& after,
                               const std::function<bool(const Metadata&)>& keep,
                               size_t limit) const;
  size_t Size() const;

 private:
  // The list order as a map's: the newest first.
  using Key = std::tuple<Time, std::string>;
  struct Newer {
    bool operator()(const Key& a, const Key& b) const { return a > b; }
  };

  mutable std::mutex mu_;
  // Protected by mu_: the summaries in list order, and the creation time
  // each job ID is kept under.
  std::map<Key, Metadata, Newer> tasks_;
  std::map<std::string, Time> created_;
};

}  // namespace zavik::jobengine
