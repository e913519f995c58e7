#pragma once

// Runs each job on a thread of its own at once, never queued behind another
// job, but reuses threads that have finished earlier jobs instead of
// creating a new one every time. Idle threads end after a while.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace base {

class ThreadCache {
 public:
  explicit ThreadCache(std::chrono::seconds idleLimit = std::chrono::seconds(30)) : idleLimit_(idleLimit) {}
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  // Threads are detached: jobs may outlive the cache (they must keep what
  // they use alive themselves); the cache itself must outlive its threads,
  // so keep it for the life of the process.
  void Run(std::function<void()> job);

 private:
  void worker(std::function<void()> job);

  const std::chrono::seconds idleLimit_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> handOff_;  // jobs given to idle threads
  int idle_ = 0;
};

}  // namespace base
