// An owned set of threads: each started with a stop source of its own,
// stopped and joined by the set's owner, never detached. A thread counts
// as ended once its work has returned and been destroyed; the owner joins
// the ended ones when it likes (ReapEnded) and all of them on its way out.
//
// Safe for concurrent use, except that no thread of the set may call
// JoinAll or destroy the set. The set's lock is held neither while a
// thread is joined nor while a stop is requested, and no other lock is
// taken under it, so work and the stop callbacks on its token may take
// other locks. A caller may hold its own lock while it starts, reaps or
// asks; not while it joins (ReapEnded joins ended threads only, which
// take no lock any more), nor while it requests a stop whose callbacks
// take that lock, since they run in the requesting thread.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace zavik {

class ThreadSet {
 public:
  using Work = std::function<void(std::stop_token)>;

  // At most max threads are held at once: running, or ended and not yet
  // reaped or joined.
  explicit ThreadSet(size_t max = std::numeric_limits<size_t>::max());
  // Closes the set, stops every thread and joins it.
  ~ThreadSet();
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Runs work on a thread of its own under key. Its token stops with
  // RequestStop(key), StopAll or the set's destruction, and with `with`.
  // work (and what it holds) is destroyed on that thread before the thread
  // counts as ended. False, with nothing started, when a thread is held
  // under key, when max threads are held, after Close, or when the system
  // cannot make a thread. An empty key names no thread: any number may run
  // without one.
  bool Start(std::string key, Work work, std::stop_token with = {});
  bool Start(Work work, std::stop_token with = {}) { return Start({}, std::move(work), with); }

  // Joins the threads that have ended and forgets them; how many there were.
  size_t ReapEnded();
  // Requests stop of key's thread; false when none is held under key.
  bool RequestStop(const std::string& key);
  // Requests stop of every thread held.
  void StopAll();
  // Waits for every thread held on entry to end, joins it and forgets it.
  // Threads started meanwhile stay held.
  void JoinAll();
  // Refuses every later Start; the threads held go on.
  void Close();

  // Threads held: running, or ended and not yet reaped or joined.
  size_t Size() const;
  // Whether a thread is held under key, running or ended.
  bool Contains(const std::string& key) const;
  // Whether a thread is held under key and its work has not returned.
  bool Running(const std::string& key) const;

 private:
  struct entry {
    std::string key;
    std::stop_source stop;
    std::jthread thread;
    bool ended = false;
  };
  std::list<entry>::const_iterator findLocked(const std::string& key) const;
  // Moves the entries that match out of the set (all when only_ended is
  // false), to be joined without the lock.
  std::list<entry> takeLocked(bool only_ended);

  const size_t max_;

  mutable std::mutex mu_;  // guards threads_ and closed_
  // Every thread started and not yet joined; each entry stays in place
  // while its thread runs (the thread marks its own entry ended).
  std::list<entry> threads_;
  bool closed_ = false;
};

}  // namespace zavik
