/*
 * Each spawned task runs on a jthread paired with a shared flag it sets once its function returns.
 * Spawn prunes entries whose flag is set, StopAll requests stop on the rest and joins them, and
 * Sleep gives tasks a wait that ends on a stop request.
 */
#include "base/tasks.h"

#include <condition_variable>

namespace base {

void TaskGroup::Spawn(std::function<void(std::stop_token)> task) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  // Finished tasks are joined here, so the list only holds live ones.
  tasks_.remove_if([](const Entry& e) { return e.finished->load(); });
  tasks_.push_back({std::jthread([task = std::move(task), finished](std::stop_token stop) {
                      task(stop);
                      finished->store(true);
                    }),
                    finished});
}

void TaskGroup::StopAll() {
  std::list<Entry> tasks;
  {
    std::lock_guard lock(mu_);
    // Swapping the list out under the lock lets the joins below run without holding mu_.
    tasks.swap(tasks_);
  }
  for (Entry& e : tasks) e.thread.request_stop();
  tasks.clear();  // joins
}

bool TaskGroup::Sleep(std::stop_token stop, std::chrono::nanoseconds duration) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  // The always-false predicate means only the timeout or a stop request ends the wait; nothing
  // notifies wake.
  wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace base
