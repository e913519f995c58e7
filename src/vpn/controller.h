#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "applog/applog.h"
#include "base/error.h"
#include "core/xrayconfig.h"
#include "vpn/proc.h"
#include "vpn/routing.h"
#include "vpn/status.h"

namespace vpn {

using StatusListener = std::function<void(const Status&)>;

// The waits of a connection. The defaults are the product's; tests shorten them.
struct Timings {
  PortWait port;                                  // the engine's SOCKS port: 5 s, polled every 150 ms
  std::chrono::milliseconds adapterSettle{1000};  // tun2socks must survive this long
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
  base::Result<> connectSteps(const std::string& link, const std::string& serverName);

  mutable std::mutex mu_;
  Status status_;
  StatusListener listener_;
  runningProc xrayProc_;
  runningProc tun2socksProc_;
  std::optional<routingCleanup> routing_;
  const std::string engineDir_;
  applog::Logger* const log_;
  std::string lastVlessRaw_;
  std::string lastServerName_;
  int reconnectAttempts_ = 0;
  std::uint64_t connGen_ = 0;
  bool killSwitch_ = false;
  bool adBlock_ = true;
  core::LocalSocks socks_;
  const Timings timings_;
};

}  // namespace vpn
