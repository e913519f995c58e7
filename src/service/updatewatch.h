#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "applog/applog.h"
#include "base/tasks.h"
#include "ipc/protocol.h"
#include "update/checker.h"

namespace service {

struct WatchSchedule {
  std::chrono::milliseconds first{30000};       // after the service starts
  std::chrono::milliseconds every{30 * 60000};  // after each check
};

// Checks for a newer version on a schedule and keeps the last answer for
// the application to ask for.
class updateWatcher {
 public:
  using Checker = std::function<std::optional<update::Info>()>;

  explicit updateWatcher(
      applog::Logger* log, Checker check = [] { return update::Check(); })
      : log_(log), check_(std::move(check)) {}

  void start(WatchSchedule schedule = {});
  void checkOnce();
  std::optional<update::Info> info() const;

 private:
  applog::Logger* log_;
  Checker check_;
  mutable std::mutex mu_;
  std::optional<update::Info> last_;  // guarded by mu_
  base::TaskGroup tasks_;
};

}  // namespace service
