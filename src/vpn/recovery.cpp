// Keeping a connection alive: engine exits, the health monitor, the
// reconnect series, the traffic block that keeps a lost tunnel from leaking
// while the kill switch is on, and the kill switch itself with its stored
// setting. All of it runs on the tunnel worker.

#include "base/format.h"
#include "base/strings.h"
#include "core/vless.h"
#include "settings/settings.h"
#include "sys/fs.h"
#include "vpn/adapter.h"
#include "vpn/controller.h"
#include "vpn/engine.h"

namespace vpn {
namespace {

constexpr int kMaxAttempts = 3;

}  // namespace

std::string Controller::killSwitchStatePath() const { return sys::Join(dirs_.state, kKillSwitchFile); }

void Controller::handle(const ProcessEnded& event) {
  {
    std::lock_guard lock(mu_);
    // Stopped by the worker itself, or from an earlier connection.
    if (event.gen != connGen_ || state_ != TunnelState::Connected) return;
  }
  const std::string tail = tailOutput((xrayProc_ ? xrayProc_->Output() : std::string()) +
                                      (tun2socksProc_ ? tun2socksProc_->Output() : std::string()));
  logf("watchProcesses(): туннель неожиданно завершился: %s", tail);
  tunnelLost("Туннель неожиданно завершился: " + tail, "туннель неожиданно завершился: " + tail);
}

void Controller::fireTimers() {
  const auto now = clock_->Now();
  const auto due = [&](std::optional<Clock::time_point>& timer) {
    if (!timer || *timer > now) return false;
    timer.reset();
    return true;
  };
  std::uint64_t gen = 0;
  bool connected = false;
  {
    std::lock_guard lock(mu_);
    gen = connGen_;
    connected = state_ == TunnelState::Connected;
  }
  if (const auto tick = timers_.health; tick && *tick <= now) {
    // A ticker: the next tick does not wait for the probe; ticks missed
    // meanwhile are dropped.
    timers_.health = std::max(*tick + timings_.healthInterval, now + std::chrono::milliseconds(1));
    if (!connected) {
      timers_.health.reset();
    } else if (!healthProbeRunning_) {
      healthProbeRunning_ = true;
      startProbe(ProbeKind::Health, gen);
    }
  }
  if (due(timers_.firstProbe) && connected) startProbe(ProbeKind::First, gen);
  if (due(timers_.reconnect)) runReconnectAttempt();
}

void Controller::startProbe(ProbeKind kind, std::uint64_t gen) {
  const core::LocalSocks socks = LocalEntry();
  const std::weak_ptr<Inbox> inbox = inbox_;
  probes_.Spawn([this, inbox, socks, kind, gen](std::stop_token) {
    ProbeResult result = probeInternet(socks, settings::IPEchoURL(), timings_.probeTimeout, log_);
    if (const auto alive = inbox.lock()) {
      std::lock_guard lock(alive->mu);
      if (!alive->closed) alive->jobs.emplace_back(ProbeAnswered{gen, kind, std::move(result)});
      alive->wake.notify_all();
    }
  });
}

void Controller::handle(const ProbeAnswered& event) {
  {
    std::lock_guard lock(mu_);
    if (event.gen != connGen_) return;  // a probe of an earlier connection
    if (event.kind == ProbeKind::Health) healthProbeRunning_ = false;
    if (state_ != TunnelState::Connected) return;
    // Traffic gets through: a reconnect series, if any, has done its job.
    if (event.result.reached) reconnectAttempts_ = 0;
  }
  if (event.kind == ProbeKind::First) return applyProbe(event.result);

  if (event.result.reached) {
    healthFailures_ = 0;
    return;
  }
  ++healthFailures_;
  logf("healthMonitor(): проверка связи не прошла (%d подряд)", healthFailures_);
  if (healthFailures_ < 2) return;
  tunnelLost("Проверка связи не прошла — переподключаемся", "нет интернета через туннель");
}

void Controller::tunnelLost(const std::string& message, const std::string& reason) {
  timers_ = {};
  setState(TunnelState::Reconnecting);
  // With the kill switch on, the block goes up before the routes come down.
  updateBlock();
  stopProcesses();
  publish(ConnState::Error, {}, message);
  attemptReconnect(reason);
}

void Controller::attemptReconnect(const std::string& reason) {
  bool killSwitch = false;
  int n = 0;
  {
    std::lock_guard lock(mu_);
    killSwitch = killSwitch_;
    n = reconnectAttempts_;
    if (n < kMaxAttempts && !lastVlessRaw_.empty()) ++reconnectAttempts_;
    if (n >= kMaxAttempts) reconnectAttempts_ = 0;
  }
  if (n >= kMaxAttempts) {
    logf("attemptReconnect(): попытки исчерпаны (%d), причина: %s", kMaxAttempts, reason);
    if (killSwitch) return engageKillSwitch();
    setState(TunnelState::Disconnected);
    updateBlock();
    publish(ConnState::Error, {}, base::Sprintf("Не удалось восстановить соединение после %d попыток", kMaxAttempts));
    return;
  }
  if (lastVlessRaw_.empty()) {
    setState(TunnelState::Disconnected);
    return updateBlock();
  }

  const auto delay = timings_.reconnectDelays[static_cast<std::size_t>(n)];
  // The timer is set before the attempt is announced, so whoever sees the
  // announcement knows the attempt's time is already fixed.
  timers_.reconnect = clock_->Now() + delay;
  logf("attemptReconnect(): попытка %d/%d через %v (причина: %s)", n + 1, kMaxAttempts, delay, reason);
  setStatus([&](Status& s) { s.Message = base::Sprintf("Переподключение… (попытка %d из %d)", n + 1, kMaxAttempts); });
}

void Controller::cancelPendingAttempt() {
  if (!timers_.reconnect) return;
  timers_.reconnect.reset();
  logf("attemptReconnect(): отменено — пользователь уже отключился/переподключился");
}

void Controller::runReconnectAttempt() {
  int n = 0;
  {
    std::lock_guard lock(mu_);
    if (state_ != TunnelState::Reconnecting) return;
    n = reconnectAttempts_;
  }
  const std::stop_token stop = beginOperation();
  auto connected = connectSteps(lastVlessRaw_, lastServerName_, Origin::Reconnect, stop);
  if (connected) {
    updateBlock();
    return;
  }
  if (stop.stop_requested()) return;  // the Disconnect that stopped it is next in the queue
  logf("attemptReconnect(): попытка %d не удалась: %v", n, connected.error());
  attemptReconnect(connected.error().Message());
}

void Controller::engageKillSwitch() {
  logf("engageKillSwitch(): поднимаю блокировку трафика");
  stopProcesses();
  core::LocalSocks socks;
  bool adBlock = true;
  {
    std::lock_guard lock(mu_);
    socks = socks_;
    adBlock = adBlock_;
  }

  const auto failed = [this](std::string_view reason, const std::string& error) {
    logf("engageKillSwitch(): %s: %v — блокировку поднять не удалось", reason, error);
    // Nothing of the half-made set-up stays: a lone tun2socks would hold the
    // adapter's name and fail every later connect.
    stopProcesses();
    if (blocking_) {
      // The packet filter of the series is up and blocks by itself: it is the hold.
      return holdTraffic();
    }
    setState(TunnelState::Disconnected);
    publish(ConnState::Error, {},
            base::Sprintf("Не удалось восстановить соединение, и заблокировать трафик тоже не вышло (%s). Трафик идёт "
                          "напрямую — отключитесь или подключитесь заново.",
                          reason));
  };

  const auto route = defaultRoute();
  if (!route) return failed("определение шлюза", route.error().Message());
  // Under the traffic block a name cannot be looked up: the address the lost
  // connection had is the one the block lets through.
  const auto vless = core::ParseVless(lastVlessRaw_);
  const std::string host = !lastServerIP_.empty() ? lastServerIP_ : vless ? vless->Address : std::string();

  // The adapter's traffic goes to the old SOCKS port, where nobody listens any more.
  const auto tun =
      startProc(sys::Join(dirs_.engine, kTun2socksExe), tun2socksArgs(socks.ProxyURL()), dirs_.engine, std::nullopt);
  if (!tun) return failed("запуск TUN-адаптера", tun.error().Message());
  tun2socksProc_ = *tun;
  recordEngine(tun2socksProc_);
  if (waitForAdapter(std::string(kTunDevice), timings_.adapterWait, **tun, {}) == AdapterWait::ProcessEnded) {
    return failed("TUN-адаптер сразу завершился", tailOutput((*tun)->Output()));
  }

  auto routing = configureRouting(std::string(kTunDevice), host, route->gateway, "", adBlock, log_, journal_);
  if (!routing) return failed("настройка маршрутизации", routing.error().Message());
  routing_ = std::move(*routing);
  logf("engageKillSwitch(): блокировка поднята — трафик никуда не идёт");
  holdTraffic();
}

void Controller::holdTraffic() {
  setState(TunnelState::Blocked);
  setStatus([](Status& s) {
    s = Status{};
    s.State = ConnState::Error;
    s.Message = "Kill switch: трафик заблокирован — подключитесь заново или отключите VPN";
    s.KillSwitchHold = true;
  });
}

void Controller::updateBlock() {
  bool wanted = false;
  {
    std::lock_guard lock(mu_);
    wanted = (state_ == TunnelState::Reconnecting && killSwitch_) || state_ == TunnelState::Blocked ||
             (state_ == TunnelState::Connecting && blocking_);
  }
  if (wanted == blocking_) return;
  if (!wanted) {
    unblockTraffic(journal_, log_);
    blocking_ = false;
    return;
  }
  if (lastServerIP_.empty()) return;
  if (auto blocked = blockTraffic(lastServerIP_, journal_, log_); blocked) blocking_ = true;
}

void Controller::SetKillSwitch(bool on) {
  {
    std::lock_guard lock(mu_);
    killSwitch_ = on;
  }
  logf("SetKillSwitch(): %v", on);
  saveKillSwitch(on);
  setStatus([](Status&) {});
  post(KillSwitchChanged{});
}

void Controller::handle(const KillSwitchChanged&) {
  // Switched on during a series, the block goes up; switched off, it comes
  // down. A hold already in place stays until the next connect or disconnect.
  updateBlock();
}

void Controller::LoadKillSwitch() {
  const bool on = readSetting(kKillSwitchFile) == "1";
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

std::optional<std::string> Controller::readSetting(std::string_view name) const {
  if (auto saved = readSettingFile(sys::Join(dirs_.state, name))) return saved;
  if (dirs_.engine == dirs_.state) return std::nullopt;
  return readSettingFile(sys::Join(dirs_.engine, name));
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
