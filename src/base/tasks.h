#pragma once

// Background tasks that stop together. Each task gets a stop token; Sleep()
// returns early (false) once a stop is requested, so loops and timers end
// promptly. The group joins its tasks when it is stopped or destroyed.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { StopAll(); }

  void Spawn(std::function<void(std::stop_token)> task);

  // Asks every task to stop and waits for all of them. Never call it from a task.
  void StopAll();

  // Waits for the duration; false when a stop was requested meanwhile.
  static bool Sleep(std::stop_token stop, std::chrono::nanoseconds duration);

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  std::mutex mu_;
  std::list<Entry> tasks_;  // guarded by mu_
};

}  // namespace base
