// Connecting, disconnecting, the settings the service keeps, and the status poll.

#include <thread>

#include "app/app.h"
#include "base/tasks.h"
#include "core/vless.h"
#include "data/texts.h"
#include "install/install.h"

namespace app {

// Ping returns an error only when the service does not answer, so no value means ready.
bool App::IsServiceReady() { return !ipc_.Ping().has_value(); }

bool App::IsServiceInstalled() { return install::IsInstalled(); }

// Each try sleeps one readyStep before pinging, so even a ready service costs one step. With a
// 10000 ms limit and 500 ms steps that is about 20 pings, the last of which can land up to one
// step past the limit.
bool App::waitServiceReady(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(timings_.readyStep);
    if (IsServiceReady()) return true;
  }
  return false;
}

base::Result<> App::InstallService() {
  logf("InstallService(): запрошена установка");
  if (auto elevated = install::RunElevated("-install-service"); !elevated) {
    logf("InstallService(): RunElevated: %v", elevated.error());
    // The installer's own refusal (an untrusted place, no systemd) says what to do.
    if (elevated.error().Own<install::ProgramFailed>() != nullptr) return base::Fail(elevated.error());
    return base::Fail("не удалось запросить права администратора: " + elevated.error().Message());
  }
  if (waitServiceReady(timings_.readyAfterInstall)) {
    logf("InstallService(): служба отвечает");
    return {};
  }
  logf("InstallService(): служба не ответила за 10с");
  return base::Fail("служба не запустилась за 10 секунд — проверьте, что запрос polkit был подтверждён");
}

// An answering service passes at once. A missing one is installed, which asks for elevation. One
// that is installed but silent gets readyWhenSilent (15 s by default) to answer.
base::Result<> App::ensureService() {
  if (IsServiceReady()) return {};
  if (!install::IsInstalled()) {
    logf("ensureService(): службы нет, ставим молча");
    return InstallService();
  }
  logf("ensureService(): служба зарегистрирована, но молчит — ждём");
  if (!waitServiceReady(timings_.readyWhenSilent)) {
    return base::Fail(
        "служба TAVRO установлена, но не отвечает — перезагрузите компьютер или переустановите приложение");
  }
  return {};
}

base::Result<> App::Connect() {
  logf("Connect() запрошен");
  const auto auth = session();
  if (!auth) return base::Fail(kNoSession);

  // The service is checked before the config is fetched, so no backend request is made when the
  // tunnel could not be raised anyway. Every failure below is both added to the event log as
  // vpn_error and returned.
  if (auto ready = ensureService(); !ready) {
    logf("Connect(): ensureService: %v", ready.error());
    eventLog_.Add("vpn_error", ready.error().Message());
    return ready;
  }
  const auto config = api_.Config({}, *auth);
  if (!config) {
    logf("Connect(): GET /api/config: %v", config.error());
    const std::string text = data::HumanError(config.error());
    eventLog_.Add("vpn_error", text);
    return base::Fail(text);
  }
  const auto link = core::DecodeSubscription(config->Subscription);
  if (!link) {
    logf("Connect(): DecodeSubscription: %v", link.error());
    eventLog_.Add("vpn_error", "Не удалось разобрать конфиг сервера");
    return base::Fail("Не удалось разобрать конфиг сервера");
  }
  const auto connected = ipc_.Connect(*link, config->ServerName);
  if (connected.error) {
    logf("Connect(): ipc.Connect: %v (status=%+v)", *connected.error, connected.value);
    eventLog_.Add("vpn_error", connected.error->Message());
    return base::Fail(*connected.error);
  }
  logf("Connect(): успех, сервер=%s", config->ServerName);
  eventLog_.Add("vpn_connected", "Подключено к " + config->ServerName);
  return {};
}

void App::Disconnect() {
  logf("Disconnect() запрошен (GUI)");
  // A failed disconnect is only logged, and the event log still records the disconnect.
  if (const auto down = ipc_.Disconnect(); down.error) logf("Disconnect(): ipc.Disconnect: %v", *down.error);
  eventLog_.Add("vpn_disconnected", "Отключено");
}

base::Result<> App::ForceRefreshConfig() {
  logf("ForceRefreshConfig() запрошен");
  // The disconnect is followed by Connect, which fetches a fresh config from the backend.
  if (const auto down = ipc_.Disconnect(); down.error) logf("ForceRefreshConfig(): ipc.Disconnect: %v", *down.error);
  eventLog_.Add("config_refreshed", "Конфиг обновлён");
  return Connect();
}

void App::ToggleFromTray() {
  const ipc::Status status = ipc_.Status().value;
  // A tunnel held by the kill switch counts as up too, so a tray click releases the hold.
  if (status.State == ipc::ConnState::Connected || status.State == ipc::ConnState::Connecting ||
      status.KillSwitchHold) {
    Disconnect();
  } else {
    (void)Connect();
  }
}

ipc::Status App::GetVpnStatus() { return ipc_.Status().value; }

base::Result<> App::SetAdBlock(bool on) {
  logf("SetAdBlock(): %v", on);
  const auto answer = ipc_.SetAdBlock(on);
  if (answer.error) return base::Fail(*answer.error);
  // A true answer means the tunnel is up, and a reconnect is needed for the new DNS to take
  // effect.
  if (answer.value) {
    logf("SetAdBlock(): туннель поднят — переподключаюсь, чтобы DNS применился");
    return ForceRefreshConfig();
  }
  return {};
}

base::Result<> App::SetKillSwitch(bool on) {
  logf("SetKillSwitch(): %v", on);
  if (const auto failed = ipc_.SetKillSwitch(on)) return base::Fail(*failed);
  return {};
}

bool App::IsLoggingEnabled() { return applog::LoadEnabled(logDir_); }

base::Result<> App::SetLoggingEnabled(bool on) {
  // The logger is switched before the setting is saved, so turning logging on is itself logged.
  log_->SetEnabled(on);
  if (auto saved = applog::SaveEnabled(logDir_, on); !saved) return saved;
  logf("логирование GUI: %v", on);
  (void)ipc_.SetLogging(on);  // the service may be absent
  return {};
}

base::Result<double> App::SpeedTest() {
  const auto rate = ipc_.SpeedTest();
  if (rate.error) {
    logf("SpeedTest(): %v", *rate.error);
    return base::Fail("не удалось измерить скорость");
  }
  return rate.value;
}

void App::pollStatus(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now() + timings_.poll;
  for (;;) {
    // Sleep returns false once a stop is requested, which ends the thread.
    if (!base::TaskGroup::Sleep(stop, next - std::chrono::steady_clock::now())) return;
    // Ticks are not queued: a slow poll is followed by the next one at once.
    next = std::max(next + timings_.poll, std::chrono::steady_clock::now());
    const auto status = ipc_.Status();
    // A failed status call is skipped and the last status is kept, so the page sees no change.
    if (status.error) continue;
    // Only changes reach the page, the notices and the tray. lastStatus_ is touched by this thread
    // alone, so it takes no lock.
    if (lastStatus_ && *lastStatus_ == status.value) continue;
    lastStatus_ = status.value;
    emit("vpn:status", ipc::StatusToJSON(status.value));
    notifyTunnel(status.value);
    updateTray(status.value);
  }
}

}  // namespace app
