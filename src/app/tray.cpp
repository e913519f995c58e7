// What the tray shows: whether the tunnel holds, and a label with the
// state and, near the subscription's end, the days left.

#include "app/app.h"
#include "base/format.h"

namespace app {

// Stored under mu_; noteExpiry and updateTray read it under the same lock.
void App::SetTrayListener(TrayListener listener) {
  std::lock_guard lock(mu_);
  trayListener_ = std::move(listener);
}

// The state label comes first; a subscription hint is added only when there is a subscription and
// 0 to 3 days are left.
std::string App::trayLabelWithExpiry(const ipc::Status& status) {
  std::string label;
  switch (status.State) {
    case ipc::ConnState::Error: label = status.KillSwitchHold ? "трафик заблокирован" : "ошибка"; break;
    case ipc::ConnState::Connected:
      label = status.ServerName.empty() ? "защищено" : "защищено (" + status.ServerName + ")";
      break;
    case ipc::ConnState::Connecting: label = "подключение…"; break;
    default: label = "отключено";
  }
  bool subscription = false;
  std::int64_t days = -1;
  {
    std::lock_guard lock(mu_);
    subscription = hasSubscription_;
    days = lastDaysLeft_;
  }
  if (!subscription || days < 0 || days > 3) return label;
  if (days == 0) return label + " · подписка кончается сегодня";
  if (days == 1) return label + " · подписка кончается завтра";
  // For example, 2 days gives the label followed by "· подписка кончается через 2 дн.".
  return label + base::Sprintf(" · подписка кончается через %d дн.", days);
}

// The listener is copied under mu_ and called under trayMu_ alone. Tray calls therefore never
// overlap, and the listener never runs while mu_ is held.
void App::updateTray(const ipc::Status& status) {
  TrayListener listener;
  {
    std::lock_guard lock(mu_);
    listener = trayListener_;
  }
  if (!listener) return;
  // A kill-switch hold counts as held: traffic stays inside the tunnel even though it is not
  // connected.
  const bool held = status.State == ipc::ConnState::Connected || status.KillSwitchHold;
  const bool connecting = status.State == ipc::ConnState::Connecting;
  const std::string label = trayLabelWithExpiry(status);
  std::lock_guard lock(trayMu_);
  listener(held, connecting, label);
}

}  // namespace app
