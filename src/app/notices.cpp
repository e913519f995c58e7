// Desktop notices: the subscription's end, the tunnel's loss, a new
// version, and the backend's own queue. Failures go to the log only.

#include "app/app.h"
#include "base/tasks.h"

namespace app {
namespace {

// Both members point to string literals, so a Text can be copied and kept freely.
struct Text {
  const char* title;
  const char* body;
};

// Marks 3 and 1 have their own texts; any other mark, 0 included, gets the text for the last day.
Text expiryText(int mark) {
  switch (mark) {
    case 3: return {"Подписка TAVRO скоро закончится", "Осталось несколько дней. Продлить можно в Telegram-боте."};
    case 1: return {"Подписка TAVRO заканчивается завтра", "Продлите её в Telegram-боте, чтобы не потерять доступ."};
    default:
      return {"Подписка TAVRO заканчивается сегодня",
              "Продлите её в Telegram-боте, иначе VPN перестанет подключаться."};
  }
}

}  // namespace

// When the user directory is unknown, notices use the log directory instead.
std::string App::noticeDir() const { return userDir_.empty() ? logDir_ : userDir_; }

void App::noteExpiry(const api::SubscriptionResponse& reply, const data::SubscriptionView& view) {
  bool trayReady = false;
  {
    std::lock_guard lock(mu_);
    // The tray shows a days hint only when the subscription is active and the days are known; -1
    // stands for unknown.
    hasSubscription_ = view.Active && reply.DaysLeft.has_value();
    lastDaysLeft_ = reply.DaysLeft.value_or(-1);
    // Only the flag is read under mu_; the service status and the tray update below run without
    // holding it.
    trayReady = static_cast<bool>(trayListener_);
  }
  if (trayReady) {
    auto status = ipc_.Status();
    // A failed status request refreshes the tray with a default Status rather than skipping the
    // update.
    updateTray(status.error ? ipc::Status{} : status.value);
  }
  // No expiry notice is decided without both the end time and the days left.
  if (!reply.ExpiresAt || !reply.DaysLeft) return;

  std::lock_guard lock(noticeMu_);
  // The saved state is loaded at most once, under noticeMu_. Without a user directory it stays
  // default and is never written.
  if (!expiryLoaded_) {
    if (!userDir_.empty()) expiryState_ = notify::Load(userDir_);
    expiryLoaded_ = true;
  }
  const notify::Decision decision = notify::Decide(*reply.DaysLeft, *reply.ExpiresAt, expiryState_);
  // The next state is kept even when nothing is shown, so the decision can move on.
  expiryState_ = decision.Next;
  if (!decision.Show) return;
  const Text text = expiryText(decision.Mark);
  if (const auto shown = notify::Show(text.title, text.body, noticeDir()); !shown) {
    logf("уведомление об окончании подписки не показано: %v", shown.error());
  }
  if (userDir_.empty()) {
    logf("состояние уведомления не сохранено: каталог пользователя недоступен");
  } else if (const auto saved = notify::Save(userDir_, expiryState_); !saved) {
    logf("состояние уведомления не сохранено: %v", saved.error());
  }
}

// Shows a notice only on entering a state. Entering the kill-switch hold shows the blocked notice,
// and entering an error without a hold shows the unprotected one. Example: error+hold, then error
// without hold, shows nothing the second time, because the error flag was already set.
void App::notifyTunnel(const ipc::Status& status) {
  const bool error = status.State == ipc::ConnState::Error;
  const bool hold = status.KillSwitchHold;
  std::optional<Text> text;
  if (hold && !lastNotified_.hold) {
    text = Text{"Трафик заблокирован", "Соединение с VPN потеряно. Интернет отключён, чтобы трафик не ушёл в обход."};
  } else if (error && !hold && !lastNotified_.error) {
    text = Text{"Вы не защищены", "Не удалось восстановить подключение к VPN. Трафик идёт напрямую."};
  }
  // Updated on every status, so a state must clear before its notice can appear again.
  lastNotified_ = {error, hold};
  if (!text) return;
  if (const auto shown = notify::Show(text->title, text->body, noticeDir()); !shown) {
    logf("уведомление о туннеле не показано: %v", shown.error());
  }
}

// Shows each version once per run; updateSeen_ is kept only in memory.
void App::notifyUpdate(const std::optional<update::Info>& found) {
  if (!found || found->Version.empty()) return;
  std::lock_guard lock(noticeMu_);
  if (found->Version == updateSeen_) return;
  updateSeen_ = found->Version;
  const std::string body = "Доступна версия " + found->Version + ". Откройте приложение, чтобы установить.";
  if (const auto shown = notify::Show("Вышло обновление TAVRO", body, noticeDir()); !shown) {
    logf("уведомление об обновлении не показано: %v", shown.error());
  }
}

void App::pollNotifications(std::stop_token stop) {
  // Waits noticeFirst before the first fetch, then fetches every noticeEvery; a false Sleep ends
  // the loop for good.
  if (!base::TaskGroup::Sleep(stop, timings_.noticeFirst)) return;
  for (;;) {
    fetchNotifications();
    if (!base::TaskGroup::Sleep(stop, timings_.noticeEvery)) return;
  }
}

void App::fetchNotifications() {
  const auto auth = session();
  if (!auth) return;
  std::optional<std::int64_t> position;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(queueMu_);
    // The generation is taken before the request; if resetQueueState runs in the meantime,
    // saveQueueState refuses the stale position.
    generation = queueGeneration_;
    if (!queueLoaded_) {
      if (!userDir_.empty()) queueLastID_ = notify::LoadQueue(userDir_);
      queueLoaded_ = true;
    }
    position = queueLastID_;
  }
  // -1 asks from the start when no position is stored yet.
  const auto reply = api_.Notifications({}, *auth, position.value_or(-1));
  if (!reply) {
    logf("очередь уведомлений не получена: %v", reply.error());
    return;
  }
  // Never read here before: the backlog is not replayed.
  if (!position) {
    // On a first read only the backend's LastID is stored; old notices are skipped.
    saveQueueState(reply->LastID, generation);
    return;
  }
  const auto& items = reply->Notifications;
  if (items.empty()) return;
  // Stored before anything is shown: a failure in between loses notices rather than repeating them.
  if (!saveQueueState(items.back().ID, generation)) return;
  // Shows at most the last three: with 5 items, i runs 2, 3, 4.
  for (std::size_t i = items.size() > 3 ? items.size() - 3 : 0; i < items.size(); ++i) {
    if (const auto shown = notify::Show(items[i].Title, items[i].Body, noticeDir()); !shown) {
      logf("уведомление %q не показано: %v", items[i].Title, shown.error());
    }
  }
  emit("notify:server");
}

// With no generation the save always happens; with one, it happens only if no reset came in
// between.
bool App::saveQueueState(std::optional<std::int64_t> lastID, std::optional<std::uint64_t> generation) {
  std::lock_guard lock(queueMu_);
  if (generation && *generation != queueGeneration_) return false;
  queueLastID_ = lastID;
  queueLoaded_ = true;
  if (!userDir_.empty()) {
    if (const auto saved = notify::SaveQueue(userDir_, lastID); !saved) {
      logf("место в очереди уведомлений не сохранено: %v", saved.error());
    }
  }
  return true;
}

// Raising the generation first makes any fetch already running lose its save. The position is then
// cleared, so the next fetch counts as a first read.
void App::resetQueueState() {
  {
    std::lock_guard lock(queueMu_);
    ++queueGeneration_;
  }
  saveQueueState(std::nullopt);
}

}  // namespace app
