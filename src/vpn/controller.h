#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "applog/applog.h"
#include "base/error.h"
#include "base/tasks.h"
#include "core/xrayconfig.h"
#include "ipc/status.h"
#include "vpn/clock.h"
#include "vpn/journal.h"
#include "vpn/probe.h"
#include "vpn/proc.h"
#include "vpn/routing.h"

namespace vpn {

// The controller publishes the status the socket carries.
using ipc::ConnState;
using ipc::Status;

using StatusListener = std::function<void(const Status&)>;

// The waits of a connection. The defaults are the product's; tests shorten them.
struct Timings {
  PortWait port;                                // the engine's SOCKS port: at most 5 s
  std::chrono::milliseconds adapterWait{1000};  // for tun2socks to make the adapter, at most
  std::chrono::milliseconds healthInterval{20000};
  std::array<std::chrono::milliseconds, 3> reconnectDelays{
      std::chrono::milliseconds(5000), std::chrono::milliseconds(15000), std::chrono::milliseconds(30000)};
  std::chrono::milliseconds firstProbeDelay{800};
  std::chrono::milliseconds probeTimeout{8000};
  std::chrono::milliseconds speedTestDeadline{20000};
};

// The files of the state directory.
inline constexpr std::string_view kKillSwitchFile = "killswitch.state";
inline constexpr std::string_view kAdBlockFile = "adblock.state";
inline constexpr std::string_view kJournalFile = "tunnel.journal";

// The controller's directories: the engine programs, the state that outlives
// the service (the two settings and the cleanup journal), and the engine's
// generated configuration, which holds the SOCKS credentials.
struct Dirs {
  // Everything in one directory: development layouts and tests (implicit, so
  // that a directory's path makes a controller).
  Dirs(std::string dir) : engine(dir), state(dir), runtime(std::move(dir)) {}
  Dirs(std::string engineDir, std::string stateDir, std::string runtimeDir)
      : engine(std::move(engineDir)), state(std::move(stateDir)), runtime(std::move(runtimeDir)) {}

  std::string engine;
  std::string state;
  std::string runtime;
};

// Where the tunnel stands, as the worker sees it. The published Status
// carries the four states the application knows; these are finer.
enum class TunnelState {
  Disconnected,  // nothing runs (the status may show the error of a failed connect)
  Connecting,    // a connect asked for by a user is under way
  Connected,
  Reconnecting,  // a lost tunnel: an attempt is pending or under way
  Blocked,       // the kill switch holds all traffic
};

// Owns everything a connection consists of: the engine processes, the
// routing changes and the published status. One per service.
//
// Every change of the tunnel runs on one worker thread that takes commands
// (connect, disconnect, the kill switch setting) and events (an engine
// process ended, a probe answered, a timer fired) from one queue, so at any
// moment exactly one piece of code decides what the tunnel does next.
// Status is a snapshot readable at any time. Disconnect wins over anything
// in flight: it cancels the connect under way and every pending attempt.
class Controller {
 public:
  Controller(Dirs dirs, applog::Logger* log, Timings timings = {},
             std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>());
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Undoes what an earlier run left behind (routes, rules, DNS, a traffic
  // block, engines) according to the journal. Called once at service start.
  void Recover();

  // Builds the tunnel for a vless:// link; serverName is for display.
  base::Result<> Connect(const std::string& link, const std::string& serverName);
  // Tears the tunnel down; allowed in every state, never fails.
  void Disconnect();
  // The service's stop: a Disconnect after which every Connect is refused.
  void Shutdown();
  // A copy of the current status.
  Status GetStatus() const;
  TunnelState State() const;
  void SetListener(StatusListener listener);

  // The kill switch: when a connection is lost, block all traffic.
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
  const std::string& EngineDir() const { return dirs_.engine; }
  std::string configPath() const;

 private:
  // What the worker is handed.
  struct ConnectCommand {
    std::string link;
    std::string serverName;
    std::uint64_t epoch;  // a Disconnect after the request cancels it
    std::shared_ptr<std::promise<base::Result<>>> done;
  };
  struct DisconnectCommand {
    std::shared_ptr<std::promise<void>> done;
  };
  struct RecoverCommand {
    std::shared_ptr<std::promise<void>> done;
  };
  struct KillSwitchChanged {};
  struct ProcessEnded {
    std::uint64_t gen;
  };
  enum class ProbeKind { First, Health };
  struct ProbeAnswered {
    std::uint64_t gen;
    ProbeKind kind;
    ProbeResult result;
  };
  using Job =
      std::variant<ConnectCommand, DisconnectCommand, RecoverCommand, KillSwitchChanged, ProcessEnded, ProbeAnswered>;

  // The queue outlives the controller: an engine's exit callback may still post to it.
  struct Inbox {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool closed = false;
  };

  // The worker's timers; a timer that is not set is none.
  struct Timers {
    std::optional<Clock::time_point> reconnect;
    std::optional<Clock::time_point> firstProbe;
    std::optional<Clock::time_point> health;
    std::optional<Clock::time_point> Earliest() const;
  };

  template <class... Args>
  void logf(std::string_view format, const Args&... args) const {
    if (log_ != nullptr) log_->Printf(format, args...);
  }

  // False once the worker has stopped.
  bool post(Job job);
  // Answers the commands the stopped worker never took.
  void answerLeftJobs();
  void work(std::stop_token stop);
  void handle(ConnectCommand& command);
  void handle(DisconnectCommand& command);
  void handle(RecoverCommand& command);
  void handle(const KillSwitchChanged&);
  void handle(const ProcessEnded& event);
  void handle(const ProbeAnswered& event);
  void fireTimers();

  // Applies a change to the status under the lock, stamps the two settings,
  // then tells the listener (outside the lock).
  void setStatus(const std::function<void(Status&)>& change);
  // Replaces the whole status with a fresh one in the given state.
  void publish(ConnState state, std::string serverName = {}, std::string message = {}, bool splitTunnel = false);
  void setState(TunnelState state);
  base::Result<> checkEngineBinaries() const;
  void stopProcesses();
  // A fresh cancellation for the next operation of the worker; already
  // stopped when a Disconnect waits in the queue.
  std::stop_token beginOperation();

  // A reconnection keeps counting its attempts until traffic gets through.
  enum class Origin { User, Reconnect };
  base::Result<> connectSteps(const std::string& link, const std::string& serverName, Origin origin,
                              std::stop_token stop);
  void watch(const runningProc& xray, const runningProc& tun, std::uint64_t gen);
  // Writes a started engine into the journal, so that a service killed
  // meanwhile stops it at its next start.
  void recordEngine(const runningProc& proc);

  void tunnelLost(const std::string& message, const std::string& reason);
  void attemptReconnect(const std::string& reason);
  void runReconnectAttempt();
  void cancelPendingAttempt();
  void engageKillSwitch();
  // The hold: the status says traffic is blocked until a connect or disconnect.
  void holdTraffic();
  // The traffic block follows the state: on while a lost tunnel is being
  // reconnected with the kill switch on and while the kill switch holds.
  void updateBlock();
  void startProbe(ProbeKind kind, std::uint64_t gen);

  void applyProbe(const ProbeResult& result);

  std::string killSwitchStatePath() const;
  std::string adBlockStatePath() const;
  // A setting saved in the state directory, or, when it has none yet, where
  // an earlier version kept it: beside the engines.
  std::optional<std::string> readSetting(std::string_view name) const;
  void saveKillSwitch(bool on);
  void saveAdBlock(bool on);
  // A setting file's content without surrounding white space; none when unreadable.
  static std::optional<std::string> readSettingFile(const std::string& path);
  static base::Result<> writeSettingFile(const std::string& path, bool on);

  const Dirs dirs_;
  applog::Logger* const log_;
  const Timings timings_;
  const std::shared_ptr<Clock> clock_;

  // Shared with callers on other threads.
  mutable std::mutex mu_;
  Status status_;
  StatusListener listener_;
  TunnelState state_ = TunnelState::Disconnected;
  bool connectQueued_ = false;  // a connect is admitted and waits for the worker
  std::uint64_t epoch_ = 0;     // increased by every Disconnect
  int disconnectsQueued_ = 0;   // Disconnects posted and not yet handled
  bool closing_ = false;        // Shutdown or destruction: nothing new starts
  std::stop_source operation_;  // the worker's current operation; a Disconnect stops it
  std::uint64_t connGen_ = 0;   // increased by every connect that succeeds and every disconnect
  int reconnectAttempts_ = 0;
  bool killSwitch_ = false;
  bool adBlock_ = true;
  core::LocalSocks socks_;

  // The worker's own.
  runningProc xrayProc_;
  runningProc tun2socksProc_;
  std::optional<routingCleanup> routing_;
  Journal journal_;
  std::vector<std::uint64_t> engineEntries_;  // the journal's entries of the running engines
  std::string lastVlessRaw_;
  std::string lastServerName_;
  std::string lastServerIP_;  // the address the last connection reached its server at
  bool blocking_ = false;     // the traffic block is in place
  bool healthProbeRunning_ = false;
  int healthFailures_ = 0;
  Timers timers_;

  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  base::TaskGroup probes_;
  std::jthread worker_;  // last: it starts once everything above exists
};

}  // namespace vpn
