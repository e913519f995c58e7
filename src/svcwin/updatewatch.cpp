/*
 * Runs on the same schedule as the service's watcher, but each answer is converted to the IPC form
 * when it is stored, so info() hands out a ready reply under the lock.
 */
#include "svcwin/updatewatch.h"

namespace svcwin {

ipc::UpdateInfo fromUpdateInfo(const update::Info& i) {
  return {i.Version, i.InstallerURL, i.Changelog, i.Mandatory, i.SizeBytes};
}

void updateWatcher::start(WatchSchedule schedule) {
  tasks_.Spawn([this, schedule](std::stop_token stop) {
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
    // An empty answer replaces an earlier one, so info() reports only what the latest check found.
    last_ = found ? std::optional(fromUpdateInfo(*found)) : std::nullopt;
  }
  if (log_ == nullptr) return;
  if (!found) {
    log_->Printf("проверка обновления: нового нет");
  } else {
    log_->Printf("проверка обновления: доступна %s%s", found->Version, found->Mandatory ? " (обязательное)" : "");
  }
}

std::optional<ipc::UpdateInfo> updateWatcher::info() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace svcwin
