// Keeping a connection alive: the process watcher, the health monitor, the
// reconnect series and the kill switch, with its stored setting.

#include "base/format.h"
#include "base/strings.h"
#include "core/vless.h"
#include "sys/fs.h"
#include "vpn/adapter.h"
#include "vpn/controller.h"
#include "vpn/engine.h"

namespace vpn {
namespace {

constexpr int kMaxAttempts = 3;

}  // namespace

std::string Controller::killSwitchStatePath() const { return sys::Join(engineDir_, "killswitch.state"); }

void Controller::startWatchers(const runningProc& xray, const runningProc& tun, std::uint64_t gen) {
  tasks_.Spawn([this, xray, tun](std::stop_token stop) { watchProcesses(xray, tun, stop); });
  tasks_.Spawn([this](std::stop_token stop) { checkInternetAndIP(stop); });
  tasks_.Spawn([this, gen](std::stop_token stop) { healthMonitor(gen, stop); });
}

void Controller::watchProcesses(const runningProc& xray, const runningProc& tun, std::stop_token stop) {
  if (!sys::Process::WaitAny({xray.get(), tun.get()}, stop)) return;
  {
    std::lock_guard lock(mu_);
    if (xrayProc_ != xray) return;  // stopped or replaced by the controller itself
  }
  const std::string tail = tailOutput(xray->Output() + tun->Output());
  logf("watchProcesses(): туннель неожиданно завершился: %s", tail);
  stopProcesses();
  publish(ConnState::Error, {}, "Туннель неожиданно завершился: " + tail);
  attemptReconnect("туннель неожиданно завершился: " + tail);
}

void Controller::healthMonitor(std::uint64_t gen, std::stop_token stop) {
  int failures = 0;
  while (base::TaskGroup::Sleep(stop, timings_.healthInterval)) {
    {
      std::lock_guard lock(mu_);
      if (connGen_ != gen || status_.State != ConnState::Connected) return;
    }
    if (probeInternet().reached) {
      failures = 0;
      continue;
    }
    ++failures;
    logf("healthMonitor(): проверка связи не прошла (%d подряд)", failures);
    if (failures < 2) continue;
    {
      std::lock_guard lock(mu_);
      if (connGen_ != gen) return;
    }
    stopProcesses();
    publish(ConnState::Error, {}, "Проверка связи не прошла — переподключаемся");
    attemptReconnect("нет интернета через туннель");
    return;
  }
}

void Controller::attemptReconnect(const std::string& reason) {
  std::uint64_t gen = 0;
  int n = 0;
  std::string link;
  std::string serverName;
  {
    std::unique_lock lock(mu_);
    if (reconnecting_) return;
    if (reconnectAttempts_ >= kMaxAttempts) {
      reconnectAttempts_ = 0;
      const bool killSwitch = killSwitch_;
      lock.unlock();
      logf("attemptReconnect(): попытки исчерпаны (%d), причина: %s", kMaxAttempts, reason);
      if (killSwitch) {
        engageKillSwitch();
      } else {
        publish(ConnState::Error, {},
                base::Sprintf("Не удалось восстановить соединение после %d попыток", kMaxAttempts));
      }
      return;
    }
    if (lastVlessRaw_.empty()) return;
    gen = connGen_;
    reconnecting_ = true;
    n = reconnectAttempts_++;
    link = lastVlessRaw_;
    serverName = lastServerName_;
  }
  const auto delay = timings_.reconnectDelays[static_cast<std::size_t>(n)];
  logf("attemptReconnect(): попытка %d/%d через %v (причина: %s)", n + 1, kMaxAttempts, delay, reason);
  setStatus([&](Status& s) { s.Message = base::Sprintf("Переподключение… (попытка %d из %d)", n + 1, kMaxAttempts); });

  tasks_.Spawn([this, gen, n, delay, link, serverName](std::stop_token stop) {
    if (!base::TaskGroup::Sleep(stop, delay)) return;
    {
      std::lock_guard lock(mu_);
      reconnecting_ = false;
      if (connGen_ != gen) {
        logf("attemptReconnect(): отменено — пользователь уже отключился/переподключился");
        return;
      }
    }
    if (auto connected = connect(link, serverName, Origin::Reconnect); !connected) {
      logf("attemptReconnect(): попытка %d не удалась: %v", n + 1, connected.error());
      attemptReconnect(connected.error().Message());
    }
  });
}

void Controller::engageKillSwitch() {
  logf("engageKillSwitch(): поднимаю блокировку трафика");
  stopProcesses();
  std::string link;
  core::LocalSocks socks;
  bool adBlock = true;
  {
    std::lock_guard lock(mu_);
    link = lastVlessRaw_;
    socks = socks_;
    adBlock = adBlock_;
  }

  const auto failed = [this](std::string_view reason, const std::string& error) {
    logf("engageKillSwitch(): %s: %v — блокировку поднять не удалось", reason, error);
    publish(ConnState::Error, {},
            base::Sprintf("Не удалось восстановить соединение, и заблокировать трафик тоже не вышло (%s). Трафик идёт "
                          "напрямую — отключитесь или подключитесь заново.",
                          reason));
  };

  const auto route = defaultRoute();
  if (!route) return failed("определение шлюза", route.error().Message());
  const auto vless = core::ParseVless(link);
  const std::string host = vless ? vless->Address : std::string();

  // The adapter's traffic goes to the old SOCKS port, where nobody listens any more.
  const auto tun =
      startProc(sys::Join(engineDir_, kTun2socksExe), tun2socksArgs(socks.ProxyURL()), engineDir_, std::nullopt);
  if (!tun) return failed("запуск TUN-адаптера", tun.error().Message());
  {
    std::lock_guard lock(mu_);
    tun2socksProc_ = *tun;
  }
  if (waitForAdapter(std::string(kTunDevice), timings_.adapterSettle, **tun, {}) == AdapterWait::ProcessEnded)
    return failed("TUN-адаптер сразу завершился", tailOutput((*tun)->Output()));

  auto routing = configureRouting(std::string(kTunDevice), host, route->gateway, "", adBlock, log_, journal_);
  if (!routing) return failed("настройка маршрутизации", routing.error().Message());
  {
    std::lock_guard lock(mu_);
    routing_ = std::move(*routing);
  }
  logf("engageKillSwitch(): блокировка поднята — трафик никуда не идёт");
  setStatus([](Status& s) {
    s = Status{};
    s.State = ConnState::Error;
    s.Message = "Kill switch: трафик заблокирован — подключитесь заново или отключите VPN";
    s.KillSwitchHold = true;
  });
}

void Controller::SetKillSwitch(bool on) {
  {
    std::lock_guard lock(mu_);
    killSwitch_ = on;
  }
  logf("SetKillSwitch(): %v", on);
  saveKillSwitch(on);
  setStatus([](Status&) {});
}

void Controller::LoadKillSwitch() {
  const bool on = readSettingFile(killSwitchStatePath()) == "1";
  {
    std::lock_guard lock(mu_);
    killSwitch_ = on;
  }
  setStatus([](Status&) {});
  logf("LoadKillSwitch(): %v", on);
}

void Controller::saveKillSwitch(bool on) {
  if (auto saved = writeSettingFile(killSwitchStatePath(), on); !saved) {
    logf("saveKillSwitch(): не удалось сохранить: %v", saved.error());
  }
}

std::optional<std::string> Controller::readSettingFile(const std::string& path) {
  auto file = sys::OpenFile(path, {.access = sys::Access::Read});
  if (!file) return std::nullopt;
  auto content = file->ReadAll(4096);
  if (!content) return std::nullopt;
  return std::string(base::TrimSpace(*content));
}

base::Result<> Controller::writeSettingFile(const std::string& path, bool on) {
  auto file = sys::OpenFile(path, {.access = sys::Access::Rewrite, .mode = 0600});
  if (!file) return base::Fail(file.error());
  return file->Write(on ? "1" : "0");
}

}  // namespace vpn
