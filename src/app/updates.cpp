// The program's version and whether a newer one is published: the
// service's last answer when it has one, this process's own check when the
// service is silent or the user asks.

#include "app/app.h"
#include "update/version.h"

namespace app {
std::string App::GetAppVersion() { return std::string(update::CurrentVersion); }

std::optional<update::Info> App::CheckUpdate() {
  std::optional<update::Info> found;
  const auto answer = ipc_.GetUpdateInfo();
  if (answer.error) {
    logf("CheckUpdate(): служба не ответила, проверяю сам");
    found = update::Check();
  } else if (answer.value) {
    found = answer.value;
  }
  notifyUpdate(found);
  return found;
}

std::optional<update::Info> App::CheckUpdateNow() {
  logf("CheckUpdateNow(): проверка по нажатию");
  return update::Check();
}

}  // namespace app
