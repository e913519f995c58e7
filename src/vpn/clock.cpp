#include "vpn/clock.h"

#include <algorithm>

namespace vpn {

Clock::time_point ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline) {
  const Waiter self{lock.mutex(), &cv};
  {
    // Checked and registered in one step, so an Advance cannot fall between.
    std::lock_guard guard(mu_);
    if (now_ >= deadline) return;
    waiters_.push_back(self);
  }
  cv.wait(lock);
  std::lock_guard guard(mu_);
  const auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.cv == &cv; });
  if (it != waiters_.end()) waiters_.erase(it);
}

void ManualClock::Advance(std::chrono::steady_clock::duration by) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard guard(mu_);
    now_ += by;
    waiters = waiters_;
  }
  // Taking the waiter's own lock means it is inside its wait (or has not
  // checked the time yet), so the notification cannot be lost.
  for (const Waiter& w : waiters) {
    std::lock_guard lock(*w.mu);
    w.cv->notify_all();
  }
}

}  // namespace vpn
