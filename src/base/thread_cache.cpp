#include "base/thread_cache.h"

#include <thread>

namespace base {

void ThreadCache::Run(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    // Only as many jobs wait for hand-off as there are idle threads to take them.
    if (idle_ > static_cast<int>(handOff_.size())) {
      handOff_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  std::thread([this, first = std::move(job)]() mutable { worker(std::move(first)); }).detach();
}

void ThreadCache::worker(std::function<void()> job) {
  for (;;) {
    job();
    job = nullptr;
    std::unique_lock lock(mu_);
    ++idle_;
    const bool got = wake_.wait_for(lock, idleLimit_, [&] { return !handOff_.empty(); });
    --idle_;
    if (!got) return;
    job = std::move(handOff_.front());
    handOff_.pop_front();
  }
}

}  // namespace base
