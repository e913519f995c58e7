#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "applog/applog.h"
#include "base/error.h"
#include "base/tasks.h"
#include "core/xrayconfig.h"
#include "vpn/journal.h"
#include "vpn/probe.h"
#include "vpn/proc.h"
#include "vpn/routing.h"
#include "vpn/status.h"

namespace vpn {

using StatusListener = std::function<void(const Status&)>;

// The waits of a connection. The defaults are the product's; tests shorten them.
struct Timings {
  PortWait port;                                  // the engine's SOCKS port: 5 s
  std::chrono::milliseconds adapterSettle{1000};  // tun2socks must survive this long
  std::chrono::milliseconds healthInterval{20000};
  std::array<std::chrono::milliseconds, 3> reconnectDelays{
      std::chrono::milliseconds(5000), std::chrono::milliseconds(15000), std::chrono::milliseconds(30000)};
  std::chrono::milliseconds firstProbeDelay{800};
  std::chrono::milliseconds probeTimeout{8000};
  std::chrono::milliseconds speedTestDeadline{20000};
};

// Owns everything a connection consists of: the engine processes, the
// routing changes and the published status. One per service.
class Controller {
 public:
  Controller(std::string engineDir, applog::Logger* log, Timings timings = {});
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Builds the tunnel for a vless:// link; serverName is for display.
  base::Result<> Connect(const std::string& link, const std::string& serverName);
  // Tears the tunnel down; allowed in every state, never fails.
  void Disconnect();
  // A copy of the current status.
  Status GetStatus() const;
  void SetListener(StatusListener listener);

  // The kill switch: when a connection is lost for good, block all traffic.
  void SetKillSwitch(bool on);
  void LoadKillSwitch();
  // DNS ad blocking; true when the tunnel must be made again to apply it.
  bool SetAdBlock(bool on);
  void LoadAdBlock();
  // Probes the internet through the tunnel (when connected) and returns the status.
  Status RefreshInternetCheck();
  // Download rate through the tunnel in megabits per second.
  base::Result<double> SpeedTest();

  // The local SOCKS5 entry of the current or last connection.
  core::LocalSocks LocalEntry() const;
  const std::string& EngineDir() const { return engineDir_; }
  std::string configPath() const;

 private:
  template <class... Args>
  void logf(std::string_view format, const Args&... args) const {
    if (log_ != nullptr) log_->Printf(format, args...);
  }

  // Applies a change to the status under the lock, stamps the two settings,
  // then tells the listener (outside the lock).
  void setStatus(const std::function<void(Status&)>& change);
  // Replaces the whole status with a fresh one in the given state.
  void publish(ConnState state, std::string serverName = {}, std::string message = {}, bool splitTunnel = false);
  base::Result<> checkEngineBinaries() const;
  void stopProcesses();

  // A reconnection keeps counting its attempts until traffic gets through.
  enum class Origin { User, Reconnect };
  base::Result<> connect(const std::string& link, const std::string& serverName, Origin origin);
  base::Result<> connectSteps(const std::string& link, const std::string& serverName, Origin origin);

  void startWatchers(const runningProc& xray, const runningProc& tun, std::uint64_t gen);
  void watchProcesses(const runningProc& xray, const runningProc& tun, std::stop_token stop);
  void healthMonitor(std::uint64_t gen, std::stop_token stop);
  void attemptReconnect(const std::string& reason);
  void engageKillSwitch();

  ProbeResult probeInternet();
  void applyProbe(const ProbeResult& result);
  void checkInternetAndIP(std::stop_token stop);

  std::string killSwitchStatePath() const;
  std::string adBlockStatePath() const;
  void saveKillSwitch(bool on);
  void saveAdBlock(bool on);
  // A setting file's content without surrounding white space; none when unreadable.
  static std::optional<std::string> readSettingFile(const std::string& path);
  static base::Result<> writeSettingFile(const std::string& path, bool on);

  mutable std::mutex mu_;
  Status status_;
  StatusListener listener_;
  runningProc xrayProc_;
  runningProc tun2socksProc_;
  std::optional<routingCleanup> routing_;
  Journal journal_;
  const std::string engineDir_;
  applog::Logger* const log_;
  std::string lastVlessRaw_;
  std::string lastServerName_;
  int reconnectAttempts_ = 0;
  bool reconnecting_ = false;
  std::uint64_t connGen_ = 0;
  bool killSwitch_ = false;
  bool adBlock_ = true;
  core::LocalSocks socks_;
  const Timings timings_;
  base::TaskGroup tasks_;  // watchers, monitors, probes and reconnect timers
};

}  // namespace vpn
