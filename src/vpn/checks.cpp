// The ad-blocking setting, the internet probe and the speed test of the
// controller.

#include "settings/settings.h"
#include "sys/fs.h"
#include "vpn/controller.h"
#include "vpn/probe.h"

namespace vpn {

std::string Controller::adBlockStatePath() const { return sys::Join(dirs_.state, kAdBlockFile); }

bool Controller::SetAdBlock(bool on) {
  bool changed = false;
  bool connected = false;
  {
    std::lock_guard lock(mu_);
    changed = adBlock_ != on;
    adBlock_ = on;
    connected = state_ == TunnelState::Connected;
  }
  logf("SetAdBlock(): %v", on);
  saveAdBlock(on);
  setStatus([](Status&) {});
  // The running connection keeps its DNS servers until it is made again.
  return changed && connected;
}

void Controller::LoadAdBlock() {
  const bool on = readSetting(kAdBlockFile) != "0";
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

void Controller::applyProbe(const ProbeResult& result) {
  setStatus([&](Status& s) {
    s.InternetOK = result.reached;
    if (!result.exitIP.empty()) s.ExitIP = result.exitIP;
  });
}

Status Controller::RefreshInternetCheck() {
  std::uint64_t gen = 0;
  core::LocalSocks socks;
  {
    std::lock_guard lock(mu_);
    if (state_ != TunnelState::Connected) return status_;
    gen = connGen_;
    socks = socks_;
  }
  const ProbeResult result = probeInternet(socks, settings::IPEchoURL(), timings_.probeTimeout, log_);
  Status copy;
  StatusListener listener;
  {
    // Checked and applied in one step: a status the tunnel has moved on from is never written to.
    std::lock_guard lock(mu_);
    if (gen != connGen_ || state_ != TunnelState::Connected) return status_;
    if (result.reached) reconnectAttempts_ = 0;
    status_.InternetOK = result.reached;
    if (!result.exitIP.empty()) status_.ExitIP = result.exitIP;
    copy = status_;
    listener = listener_;
  }
  if (listener) listener(copy);
  return copy;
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
