/*
 * Runs the tunnel controller around one worker thread: Connect, Disconnect and Recover post jobs
 * to a shared inbox and block on promises that the worker sets. The worker takes jobs in order.
 * When none are waiting, it fires whichever reconnect, first-probe or health timer is due on the
 * injected clock. A connect starts xray, waits for its SOCKS port, starts tun2socks, waits for the
 * adapter and sets up routing, and undoes all of it through stopProcesses on failure or
 * cancellation. Disconnect raises epoch_ and stops the current operation, so queued and running
 * connects give way.
 */
#include "vpn/controller.h"

#include <unistd.h>

#include "base/format.h"
#include "base/strings.h"
#include "core/vless.h"
#include "sys/fs.h"
#include "sys/net.h"
#include "sys/process.h"
#include "vpn/adapter.h"
#include "vpn/engine.h"

// The process environment, which currentEnvironment copies for xray's start.
extern char** environ;

namespace vpn {
namespace {

constexpr std::string_view kTunFailurePrefix = "Не удалось поднять TUN-адаптер (нужны права администратора): ";
constexpr std::string_view kRefused = "уже подключено или подключается";
constexpr std::string_view kCancelled = "подключение отменено";

// Walks environ up to its null terminator, taking one NAME=VALUE string per entry.
std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

}  // namespace

Controller::Controller(Dirs dirs, applog::Logger* log, Timings timings, std::shared_ptr<Clock> clock)
    : dirs_(std::move(dirs)),
      log_(log),
      timings_(timings),
      clock_(std::move(clock)),
      journal_(sys::Join(dirs_.state, kJournalFile)),
      worker_([this](std::stop_token stop) { work(stop); }) {
  // setStatus overwrites this from adBlock_ on every later change.
  status_.AdBlockEnabled = true;
}

Controller::~Controller() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    // Setting closing_ and stopping the current operation first makes a connect in progress give
    // way, and later Connect calls are refused.
    operation_.request_stop();
  }
  worker_.request_stop();
  {
    std::lock_guard lock(inbox_->mu);
    // A closed inbox makes work return at its next check, and post refuses new jobs.
    inbox_->closed = true;
    inbox_->wake.notify_all();
  }
  // After the join no handler runs, so leftover jobs are answered and processes stopped on this
  // thread alone; answering the jobs releases callers blocked on their futures.
  worker_.join();
  answerLeftJobs();
  probes_.StopAll();
  stopProcesses();
  if (blocking_) unblockTraffic(journal_, log_);
}

std::string Controller::configPath() const { return sys::Join(dirs_.runtime, kConfigFile); }

Status Controller::GetStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

TunnelState Controller::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

core::LocalSocks Controller::LocalEntry() const {
  std::lock_guard lock(mu_);
  return socks_;
}

void Controller::SetListener(StatusListener listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

void Controller::setStatus(const std::function<void(Status&)>& change) {
  Status copy;
  StatusListener listener;
  {
    std::lock_guard lock(mu_);
    // change runs under mu_, and then the kill-switch and ad-block flags are copied in, so no
    // change can alter them.
    change(status_);
    status_.KillSwitchEnabled = killSwitch_;
    status_.AdBlockEnabled = adBlock_;
    copy = status_;
    listener = listener_;
  }
  // The listener gets a copy and is called outside mu_.
  if (listener) listener(copy);
}

void Controller::publish(ConnState state, std::string serverName, std::string message, bool splitTunnel) {
  setStatus([&](Status& s) {
    // The whole status is replaced, so fields such as InternetOK and ExitIP return to their
    // defaults on each publish.
    s = Status{};
    s.State = state;
    s.ServerName = std::move(serverName);
    s.Message = std::move(message);
    s.SplitTunnel = splitTunnel;
  });
}

void Controller::setState(TunnelState state) {
  std::lock_guard lock(mu_);
  state_ = state;
}

// ---- the queue and the worker ----

bool Controller::post(Job job) {
  std::lock_guard lock(inbox_->mu);
  // A closed inbox refuses the job; callers then report cancellation rather than wait on a promise
  // that nobody sets.
  if (inbox_->closed) return false;
  inbox_->jobs.push_back(std::move(job));
  inbox_->wake.notify_all();
  return true;
}

void Controller::answerLeftJobs() {
  std::deque<Job> left;
  {
    std::lock_guard lock(inbox_->mu);
    // The jobs are taken out under the lock and answered outside it.
    left.swap(inbox_->jobs);
  }
  for (Job& job : left) {
    if (auto* connect = std::get_if<ConnectCommand>(&job)) {
      // Queued connects fail with kCancelled, and queued disconnects and recovers are simply
      // released; any other job is dropped.
      connect->done->set_value(base::Fail(std::string(kCancelled)));
    } else if (auto* disconnect = std::get_if<DisconnectCommand>(&job)) {
      disconnect->done->set_value();
    } else if (auto* recover = std::get_if<RecoverCommand>(&job)) {
      recover->done->set_value();
    }
  }
}

std::optional<Clock::time_point> Controller::Timers::Earliest() const {
  std::optional<Clock::time_point> earliest;
  // Gives the soonest of the timers that are set, or none when all three are unset.
  for (const auto& timer : {reconnect, firstProbe, health}) {
    if (timer && (!earliest || *timer < *earliest)) earliest = timer;
  }
  return earliest;
}

void Controller::work(std::stop_token stop) {
  Inbox& inbox = *inbox_;
  for (;;) {
    std::optional<Job> job;
    {
      std::unique_lock lock(inbox.mu);
      for (;;) {
        // A stop or a closed inbox ends the worker even with jobs still queued; the destructor
        // answers those jobs.
        if (stop.stop_requested() || inbox.closed) return;
        // A waiting job is taken before any due timer.
        if (!inbox.jobs.empty()) break;
        const auto due = timers_.Earliest();
        if (due && clock_->Now() >= *due) break;
        if (due) {
          // The wait may end early or on a post; the loop checks everything again after each wake.
          clock_->WaitUntil(lock, inbox.wake, *due);
        } else {
          inbox.wake.wait(lock);
        }
      }
      if (!inbox.jobs.empty()) {
        job = std::move(inbox.jobs.front());
        inbox.jobs.pop_front();
      }
    }
    if (job) {
      std::visit([this](auto& j) { handle(j); }, *job);
    } else {
      // Leaving the wait loop with no job means a timer is due.
      fireTimers();
    }
  }
}

std::stop_token Controller::beginOperation() {
  std::lock_guard lock(mu_);
  // Each operation gets a fresh stop source, so the stop that ended an earlier operation does not
  // carry over.
  operation_ = std::stop_source();
  // A Disconnect that came while the worker was between operations wins too.
  if (disconnectsQueued_ > 0 || closing_) operation_.request_stop();
  return operation_.get_token();
}

// ---- connect ----

base::Result<> Controller::Connect(const std::string& link, const std::string& serverName) {
  logf("Connect(): запрошен, сервер=%s", base::Clip(serverName));
  auto done = std::make_shared<std::promise<base::Result<>>>();
  auto result = done->get_future();
  {
    // The check and the admission are one step: of two connects arriving
    // together exactly one gets through.
    std::unique_lock lock(mu_);
    if (closing_) return base::Fail(std::string(kCancelled));
    // connectQueued_ covers a connect that is posted but not yet taken, while the status may still
    // read Disconnected.
    if (status_.State == ConnState::Connected || status_.State == ConnState::Connecting || connectQueued_) {
      const ConnState state = status_.State;
      lock.unlock();
      logf("Connect(): отклонён — уже подключено/подключается (state=%s)", StateText(state));
      return base::Fail(std::string(kRefused));
    }
    // epoch_ is captured so that a Disconnect posted later cancels this request before it runs.
    if (!post(ConnectCommand{link, serverName, epoch_, done})) return base::Fail(std::string(kCancelled));
    connectQueued_ = true;
  }
  // Blocks until the worker sets the result.
  return result.get();
}

void Controller::handle(ConnectCommand& command) {
  bool cancelled = false;
  TunnelState from = TunnelState::Disconnected;
  {
    std::lock_guard lock(mu_);
    connectQueued_ = false;
    // A connect posted at epoch 4, followed by a Disconnect that raises epoch_ to 5, is answered
    // kCancelled without running.
    cancelled = command.epoch != epoch_;
    from = state_;
  }
  if (cancelled) return command.done->set_value(base::Fail(std::string(kCancelled)));
  if (from == TunnelState::Connected) {
    // A reconnection got there first while this request waited.
    logf("Connect(): отклонён — уже подключено/подключается (state=%s)", StateText(ConnState::Connected));
    return command.done->set_value(base::Fail(std::string(kRefused)));
  }
  if (from == TunnelState::Blocked) {
    logf("Connect(): снимаю блокировку kill switch перед подключением");
    // stopProcesses clears any engines and routing still held before the new attempt.
    stopProcesses();
  }
  // The traffic block stays up while the user's connect runs, so that
  // nothing leaks before the new tunnel is there; a server given by name
  // needs the network to be looked up, so for one the block comes down first.
  if (blocking_) {
    const auto vless = core::ParseVless(command.link);
    // The block stays only when the link parses and its address is already a literal IPv4 address.
    if (!vless || !sys::IPv4Form(vless->Address)) {
      unblockTraffic(journal_, log_);
      blocking_ = false;
    }
  }
  setState(TunnelState::Connecting);
  // The token ends connectSteps early once a Disconnect or shutdown stops the operation.
  const std::stop_token stop = beginOperation();
  auto result = connectSteps(command.link, command.serverName, Origin::User, stop);
  bool killSwitch = false;
  {
    std::lock_guard lock(mu_);
    killSwitch = killSwitch_;
  }
  if (result) {
    cancelPendingAttempt();  // the user's connection ends the series
  } else if (from == TunnelState::Reconnecting && !stop.stop_requested()) {
    // A failed manual connect leaves a pending attempt in place.
    setState(TunnelState::Reconnecting);
  } else if (from == TunnelState::Blocked && !stop.stop_requested() && killSwitch) {
    // Neither a tunnel nor the user's disconnect: the kill switch holds again.
    engageKillSwitch();
  } else {
    // Every other case ends disconnected, a cancelled connect included.
    setState(TunnelState::Disconnected);
  }
  // The block is updated after the state is settled, in every outcome.
  updateBlock();
  command.done->set_value(std::move(result));
}

base::Result<> Controller::checkEngineBinaries() const {
  for (const std::string_view name : kEngineFiles) {
    const std::string path = sys::Join(dirs_.engine, name);
    // Files are checked in kEngineFiles order and the first missing one fails; names other than
    // the two engines get the generic message.
    if (::access(path.c_str(), F_OK) == 0) continue;
    if (name == kXrayExe) return base::Fail(base::Errorf("не найден %s — см. README (скачать Xray-core)", path));
    if (name == kTun2socksExe) return base::Fail(base::Errorf("не найден %s — см. README (скачать tun2socks)", path));
    return base::Fail(
        base::Errorf("не найден %s — он идёт в архиве Xray-core для Linux вместе с xray, см. README", path));
  }
  return {};
}

base::Result<> Controller::connectSteps(const std::string& link, const std::string& serverName, Origin origin,
                                        std::stop_token stop) {
  // A Disconnect during the connect: undo what is there and leave the status
  // to the Disconnect, which comes next.
  const auto cancelled = [&] {
    logf("Connect(): отменён — запрошено отключение");
    stopProcesses();
    return base::Fail(std::string(kCancelled));
  };
  const auto fail = [&](std::string message, base::Error error) {
    // A failure after a stop is reported as a cancellation, so no Error status is published ahead
    // of the coming Disconnect.
    if (stop.stop_requested()) return cancelled();
    publish(ConnState::Error, serverName, std::move(message));
    return base::Fail(std::move(error));
  };

  publish(ConnState::Connecting, serverName);

  if (auto binaries = checkEngineBinaries(); !binaries) {
    logf("Connect(): checkEngineBinaries: ошибка: %v", binaries.error());
    return fail(binaries.error().Message(), binaries.error());
  }

  const auto vless = core::ParseVless(link);
  if (!vless) {
    logf("Connect(): ParseVless: ошибка: %v", vless.error());
    return fail(std::string(kBadServerConfig), vless.error());
  }

  const auto route = defaultRoute();
  if (!route) {
    logf("Connect(): defaultRoute(): ошибка: %v", route.error());
    return fail("Не удалось определить текущий шлюз: " + route.error().Message(), route.error());
  }
  logf("Connect(): шлюз=%s, локальный IP=%s", route->gateway, route->localAddr);

  const auto socks = core::NewLocalSocks();
  if (!socks) {
    logf("Connect(): NewLocalSocks: ошибка: %v", socks.error());
    return fail("Не удалось подготовить локальный прокси", socks.error());
  }
  bool adBlock = true;
  {
    std::lock_guard lock(mu_);
    // socks_ is set under mu_ because LocalEntry, RefreshInternetCheck and SpeedTest read it under
    // mu_.
    socks_ = *socks;
    // The ad-block choice is read once here and goes into this connection's configuration.
    adBlock = adBlock_;
  }

  const auto config =
      core::BuildXrayConfig(*vless, true, route->localAddr, socks->Port, socks->User, socks->Pass, adBlock);
  if (!config) {
    logf("Connect(): BuildXrayConfig: ошибка: %v", config.error());
    return fail("Не удалось собрать конфиг", config.error());
  }
  // This is the last stop check before files are written and processes are started.
  if (stop.stop_requested()) return cancelled();

  const std::string configFile = configPath();
  auto written = sys::OpenFile(configFile, {.access = sys::Access::Rewrite, .mode = 0600}).and_then([&](sys::File f) {
    return f.Write(*config);
  });
  if (!written) {
    logf("Connect(): запись config.gen.json: ошибка: %v", written.error());
    return fail("Не удалось записать конфиг", written.error());
  }
  // The configuration holds the SOCKS credentials: it goes on every way out.
  struct RemoveConfig {
    const Controller& self;
    const std::string& path;
    // Runs on every later return from connectSteps, success included.
    ~RemoveConfig() {
      if (auto removed = sys::RemoveFile(path); !removed) {
        self.logf("Connect(): не удалось удалить config.gen.json: %v", removed.error());
      }
    }
  } removeConfig{*this, configFile};

  const auto xray = startProc(sys::Join(dirs_.engine, kXrayExe), xrayArgs(configFile), dirs_.engine,
                              xrayEnv(currentEnvironment(), dirs_.engine));
  if (!xray) {
    logf("Connect(): запуск xray: ошибка: %v", xray.error());
    return fail("Не удалось запустить движок: " + xray.error().Message(), xray.error());
  }
  // Held before the port wait, so that stopProcesses kills xray on any later failure or
  // cancellation.
  xrayProc_ = *xray;
  // The journal entry's id is kept in engineEntries_ for stopProcesses to strike.
  recordEngine(xrayProc_);

  // Ends when the port opens, xray exits, the stop comes or timings_.port runs out.
  if (auto port = waitLocalPortOrExit(socks->Port, timings_.port, **xray, stop); !port) {
    if (stop.stop_requested()) return cancelled();
    logf("Connect(): xray не поднял SOCKS-порт: %v", port.error());
    stopProcesses();
    return fail(port.error().Message(), port.error());
  }
  logf("Connect(): xray поднял SOCKS-порт %d", socks->Port);

  const auto tun =
      startProc(sys::Join(dirs_.engine, kTun2socksExe), tun2socksArgs(socks->ProxyURL()), dirs_.engine, std::nullopt);
  if (!tun) {
    logf("Connect(): запуск tun2socks: ошибка: %v", tun.error());
    stopProcesses();
    return fail(std::string(kTunFailurePrefix) + tun.error().Message(), tun.error());
  }
  tun2socksProc_ = *tun;
  recordEngine(tun2socksProc_);

  switch (waitForAdapter(std::string(kTunDevice), timings_.adapterWait, **tun, stop)) {
    case AdapterWait::Stopped: return cancelled();
    case AdapterWait::ProcessEnded: {
      // The last output of tun2socks is what follows the prefix in the message shown.
      const std::string tail = tailOutput((*tun)->Output());
      logf("Connect(): tun2socks завершился сразу после запуска: %s", tail);
      stopProcesses();
      const std::string message = std::string(kTunFailurePrefix) + tail;
      return fail(message, base::Error(message));
    }
    case AdapterWait::Appeared:
    // A timeout is treated as success: the connect goes on to routing.
    case AdapterWait::TimedOut: break;
  }
  logf("Connect(): tun2socks поднял адаптер %s", kTunDevice);
  if (stop.stop_requested()) return cancelled();

  // Under the traffic block a name cannot be looked up: an attempt of the
  // series goes to the address the lost connection had, which the block lets through.
  const std::string server = origin == Origin::Reconnect && blocking_ ? lastServerIP_ : vless->Address;
  auto routing =
      configureRouting(std::string(kTunDevice), server, route->gateway, route->localAddr, adBlock, log_, journal_);
  if (!routing) {
    logf("Connect(): configureRouting: ошибка: %v", routing.error());
    stopProcesses();
    // BadServerAddress keeps its own message; any other routing error is wrapped.
    if (routing.error().Find<BadServerAddress>() != nullptr) return fail(routing.error().Message(), routing.error());
    const base::Error error = base::Errorf("Не удалось настроить маршрутизацию: %w", routing.error());
    return fail(error.Message(), error);
  }
  // Kept for the later attempts of the reconnect series made under the traffic block.
  lastServerIP_ = routing->serverIP;
  // stopProcesses runs this cleanup when the connection ends.
  routing_ = std::move(*routing);
  if (stop.stop_requested()) return cancelled();

  // Split tunnel is reported whenever defaultRoute gave a local address.
  const bool split = !route->localAddr.empty();
  logf("Connect(): успех, сервер=%s, сплит-туннель=%v", base::Clip(serverName), split);
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    state_ = TunnelState::Connected;
    // A reconnection to a server that accepts the engine but carries no
    // traffic must not start the series over: its count is reset by the
    // first probe that gets through.
    if (origin == Origin::User) reconnectAttempts_ = 0;
    // Each connection gets a new generation; exit events and probe results that carry an older one
    // are stale.
    gen = ++connGen_;
  }
  publish(ConnState::Connected, serverName, {}, split);
  lastVlessRaw_ = link;
  lastServerName_ = serverName;
  watch(*xray, *tun, gen);
  return {};
}

// Engine exits come back as events of their connection's generation, so an
// exit the worker caused itself is recognised as stale.
void Controller::watch(const runningProc& xray, const runningProc& tun, std::uint64_t gen) {
  const std::weak_ptr<Inbox> inbox = inbox_;
  // Holds only a weak_ptr: an exit after the controller is gone does nothing, and an exit after
  // close only notifies.
  const auto ended = [inbox, gen] {
    if (const auto alive = inbox.lock()) {
      std::lock_guard lock(alive->mu);
      if (!alive->closed) alive->jobs.emplace_back(ProcessEnded{gen});
      alive->wake.notify_all();
    }
  };
  xray->OnExit(ended);
  tun->OnExit(ended);
  healthFailures_ = 0;
  healthProbeRunning_ = false;
  // Both timers count from now on the injected clock, so a manual clock in tests drives them.
  timers_.firstProbe = clock_->Now() + timings_.firstProbeDelay;
  timers_.health = clock_->Now() + timings_.healthInterval;
}

// ---- disconnect ----

void Controller::Disconnect() {
  logf("Disconnect(): запрошен");
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  {
    std::lock_guard lock(mu_);
    // Cancels any connect still queued, since that connect carries the older epoch.
    ++epoch_;
    operation_.request_stop();  // whatever the worker is doing gives way
    // After close, returns at once without waiting.
    if (!post(DisconnectCommand{done})) return;
    // Counted so that beginOperation also stops an operation started before this Disconnect is
    // handled.
    ++disconnectsQueued_;
  }
  finished.wait();
}

void Controller::Shutdown() {
  {
    std::lock_guard lock(mu_);
    // closing_ is set first, so no Connect is admitted and every operation begun afterwards is
    // stopped at once.
    closing_ = true;
  }
  Disconnect();
}

void Controller::handle(DisconnectCommand& command) {
  cancelPendingAttempt();
  // With every timer cleared, no reconnect, probe or health check fires afterwards.
  timers_ = {};
  {
    std::lock_guard lock(mu_);
    --disconnectsQueued_;
    // Makes the ProcessEnded events and probe results of the stopped connection stale.
    ++connGen_;
    reconnectAttempts_ = 0;
    state_ = TunnelState::Disconnected;
  }
  stopProcesses();
  updateBlock();
  sweepJournal(journal_, log_);
  publish(ConnState::Disconnected);
  logf("Disconnect(): завершён");
  command.done->set_value();
}

void Controller::Recover() {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // Waits only when the job was posted; after close it returns at once.
  if (post(RecoverCommand{done})) finished.wait();
}

void Controller::handle(RecoverCommand& command) {
  sweepJournal(journal_, log_);
  // An earlier version kept its journal beside the engines.
  if (dirs_.engine != dirs_.state) {
    Journal earlier(sys::Join(dirs_.engine, kJournalFile));
    sweepJournal(earlier, log_);
  }
  command.done->set_value();
}

void Controller::recordEngine(const runningProc& proc) {
  const auto started = sys::ProcessStartTime(proc->Pid());
  if (!started) return;  // already gone
  const JournalEntry engine{.kind = JournalEntry::Kind::Engine, .pid = proc->Pid(), .started = *started};
  auto recorded = journal_.Record({engine});
  // A journal failure is only logged, and the engine runs on without an entry.
  if (!recorded) return logf("Connect(): журнал изменений: ошибка: %v", recorded.error());
  engineEntries_.push_back(recorded->front().id);
}

void Controller::stopProcesses() {
  // Taking each member with exchange means a second call finds nothing to stop.
  runningProc xray = std::exchange(xrayProc_, nullptr);
  runningProc tun = std::exchange(tun2socksProc_, nullptr);
  std::optional<routingCleanup> routing = std::exchange(routing_, std::nullopt);
  // Routing is undone first, then tun2socks is killed and then xray.
  if (routing) routing->run();
  if (tun) {
    if (auto killed = tun->Kill(); !killed) logf("stopProcesses(): kill tun2socks: ошибка: %v", killed.error());
  }
  if (xray) {
    if (auto killed = xray->Kill(); !killed) logf("stopProcesses(): kill xray: ошибка: %v", killed.error());
  }
  // All recorded engine entries are struck and the list is emptied, even when a kill failed.
  if (auto struck = journal_.Strike(std::exchange(engineEntries_, {})); !struck) {
    logf("stopProcesses(): журнал изменений: ошибка: %v", struck.error());
  }
}

}  // namespace vpn
