/*
 * Checks for updates on a background task and keeps the last answer behind a mutex, so info() can
 * be read from any thread while checks run.
 */
#include "service/updatewatch.h"

namespace service {

void updateWatcher::start(WatchSchedule schedule) {
  tasks_.Spawn([this, schedule](std::stop_token stop) {
    // Sleep returns false once the task group is stopped, which ends the task before the first
    // check or between checks.
    if (!base::TaskGroup::Sleep(stop, schedule.first)) return;
    do {
      checkOnce();
    } while (base::TaskGroup::Sleep(stop, schedule.every));
  });
}

void updateWatcher::checkOnce() {
  const std::optional<update::Info> found = check_();
  {
    std::lock_guard lock(mu_);
    last_ = found;
  }
  if (log_ == nullptr) return;
  if (!found) {
    log_->Printf("проверка обновления: нового нет");
  } else {
    log_->Printf("проверка обновления: доступна %s%s", found->Version, found->Mandatory ? " (обязательное)" : "");
  }
}

std::optional<update::Info> updateWatcher::info() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace service
