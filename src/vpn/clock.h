#pragma once

// The time of the tunnel worker's timers (reconnect delays, health checks).
// The product runs on the steady clock; tests drive a manual one, so the
// reconnect series and the health monitor run without waiting in real time.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vpn {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // Blocks on cv (lock holds its mutex) until it is notified or, at the
  // latest, until the clock reaches the deadline. May wake early.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline) = 0;
};

class SteadyClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline) override {
    cv.wait_until(lock, deadline);
  }
};

// Stands still until Advance moves it; then wakes whoever waits on it.
class ManualClock final : public Clock {
 public:
  time_point Now() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline) override;
  void Advance(std::chrono::steady_clock::duration by);

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
  };

  mutable std::mutex mu_;
  time_point now_{};
  std::vector<Waiter> waiters_;  // guarded by mu_
};

}  // namespace vpn
