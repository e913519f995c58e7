// The ad-blocking setting, the internet probe and the speed test of the
// controller.

#include "settings/settings.h"
#include "sys/fs.h"
#include "vpn/controller.h"
#include "vpn/probe.h"

namespace vpn {

std::string Controller::adBlockStatePath() const { return sys::Join(engineDir_, "adblock.state"); }

bool Controller::SetAdBlock(bool on) {
  bool changed = false;
  bool connected = false;
  {
    std::lock_guard lock(mu_);
    changed = adBlock_ != on;
    adBlock_ = on;
    connected = status_.State == ConnState::Connected;
  }
  logf("SetAdBlock(): %v", on);
  saveAdBlock(on);
  setStatus([](Status&) {});
  // The running connection keeps its DNS servers until it is made again.
  return changed && connected;
}

void Controller::LoadAdBlock() {
  const bool on = readSettingFile(adBlockStatePath()) != "0";
  {
    std::lock_guard lock(mu_);
    adBlock_ = on;
  }
  setStatus([](Status&) {});
  logf("LoadAdBlock(): %v", on);
}

void Controller::saveAdBlock(bool on) {
  if (auto saved = writeSettingFile(adBlockStatePath(), on); !saved) {
    logf("saveAdBlock(): не удалось сохранить: %v", saved.error());
  }
}

ProbeResult Controller::probeInternet() {
  core::LocalSocks socks;
  {
    std::lock_guard lock(mu_);
    socks = socks_;
  }
  const ProbeResult result = vpn::probeInternet(socks, settings::IPEchoURL(), timings_.probeTimeout, log_);
  if (result.reached) {
    // Traffic gets through: a reconnect series, if any, has done its job.
    std::lock_guard lock(mu_);
    reconnectAttempts_ = 0;
  }
  return result;
}

void Controller::applyProbe(const ProbeResult& result) {
  setStatus([&](Status& s) {
    s.InternetOK = result.reached;
    if (!result.exitIP.empty()) s.ExitIP = result.exitIP;
  });
}

void Controller::checkInternetAndIP(std::stop_token stop) {
  if (!base::TaskGroup::Sleep(stop, timings_.firstProbeDelay)) return;
  applyProbe(probeInternet());
}

Status Controller::RefreshInternetCheck() {
  if (GetStatus().State == ConnState::Connected) applyProbe(probeInternet());
  return GetStatus();
}

base::Result<double> Controller::SpeedTest() {
  core::LocalSocks socks;
  {
    std::lock_guard lock(mu_);
    socks = socks_;
  }
  return speedTest(socks, settings::SpeedTestURL(), timings_.speedTestDeadline, log_);
}

}  // namespace vpn
