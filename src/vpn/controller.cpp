#include "vpn/controller.h"

#include <unistd.h>

#include "base/format.h"
#include "core/vless.h"
#include "sys/fs.h"
#include "vpn/adapter.h"
#include "vpn/engine.h"

extern char** environ;

namespace vpn {
namespace {

constexpr std::string_view kTunFailurePrefix = "Не удалось поднять TUN-адаптер (нужны права администратора): ";

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

}  // namespace

Controller::Controller(std::string engineDir, applog::Logger* log, Timings timings)
    : journal_(sys::Join(engineDir, "tunnel.journal")), engineDir_(std::move(engineDir)), log_(log), timings_(timings) {
  status_.AdBlockEnabled = true;
}

Controller::~Controller() {
  tasks_.StopAll();
  stopProcesses();
}

std::string Controller::configPath() const { return sys::Join(engineDir_, kConfigFile); }

Status Controller::GetStatus() const {
  std::lock_guard lock(mu_);
  return status_;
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
    change(status_);
    status_.KillSwitchEnabled = killSwitch_;
    status_.AdBlockEnabled = adBlock_;
    copy = status_;
    listener = listener_;
  }
  if (listener) listener(copy);
}

void Controller::publish(ConnState state, std::string serverName, std::string message, bool splitTunnel) {
  setStatus([&](Status& s) {
    s = Status{};
    s.State = state;
    s.ServerName = std::move(serverName);
    s.Message = std::move(message);
    s.SplitTunnel = splitTunnel;
  });
}

base::Result<> Controller::checkEngineBinaries() const {
  for (const std::string_view name : kEngineFiles) {
    const std::string path = sys::Join(engineDir_, name);
    if (::access(path.c_str(), F_OK) == 0) continue;
    if (name == kXrayExe) return base::Fail(base::Errorf("не найден %s — см. README (скачать Xray-core)", path));
    if (name == kTun2socksExe) return base::Fail(base::Errorf("не найден %s — см. README (скачать tun2socks)", path));
    return base::Fail(
        base::Errorf("не найден %s — он идёт в архиве Xray-windows-64.zip вместе с xray.exe, см. README", path));
  }
  return {};
}

void Controller::stopProcesses() {
  runningProc xray;
  runningProc tun;
  std::optional<routingCleanup> routing;
  {
    std::lock_guard lock(mu_);
    xray = std::exchange(xrayProc_, nullptr);
    tun = std::exchange(tun2socksProc_, nullptr);
    routing = std::exchange(routing_, std::nullopt);
  }
  if (routing) routing->run();
  if (tun) {
    if (auto killed = tun->Kill(); !killed) logf("stopProcesses(): kill tun2socks.exe: ошибка: %v", killed.error());
  }
  if (xray) {
    if (auto killed = xray->Kill(); !killed) logf("stopProcesses(): kill xray.exe: ошибка: %v", killed.error());
  }
}

base::Result<> Controller::Connect(const std::string& link, const std::string& serverName) {
  return connect(link, serverName, Origin::User);
}

base::Result<> Controller::connect(const std::string& link, const std::string& serverName, Origin origin) {
  logf("Connect(): запрошен, сервер=%s", serverName);
  bool lift = false;
  {
    std::lock_guard lock(mu_);
    if (status_.State == ConnState::Connected || status_.State == ConnState::Connecting) {
      logf("Connect(): отклонён — уже подключено/подключается (state=%s)", StateText(status_.State));
      return base::Fail("уже подключено или подключается");
    }
    lift = status_.KillSwitchHold;
  }
  if (lift) {
    logf("Connect(): снимаю блокировку kill switch перед подключением");
    stopProcesses();
  }
  publish(ConnState::Connecting, serverName);
  return connectSteps(link, serverName, origin);
}

base::Result<> Controller::connectSteps(const std::string& link, const std::string& serverName, Origin origin) {
  const auto fail = [&](std::string message, base::Error error) {
    publish(ConnState::Error, serverName, std::move(message));
    return base::Fail(std::move(error));
  };

  if (auto binaries = checkEngineBinaries(); !binaries) {
    logf("Connect(): checkEngineBinaries: ошибка: %v", binaries.error());
    return fail(binaries.error().Message(), binaries.error());
  }

  const auto vless = core::ParseVless(link);
  if (!vless) {
    logf("Connect(): ParseVless: ошибка: %v", vless.error());
    return fail("Некорректный конфиг сервера", vless.error());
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
    socks_ = *socks;
    adBlock = adBlock_;
  }

  const auto config =
      core::BuildXrayConfig(*vless, true, route->localAddr, socks->Port, socks->User, socks->Pass, adBlock);
  if (!config) {
    logf("Connect(): BuildXrayConfig: ошибка: %v", config.error());
    return fail("Не удалось собрать конфиг", config.error());
  }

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
    ~RemoveConfig() {
      if (auto removed = sys::RemoveFile(path); !removed) {
        self.logf("Connect(): не удалось удалить config.gen.json: %v", removed.error());
      }
    }
  } removeConfig{*this, configFile};

  const auto xray = startProc(sys::Join(engineDir_, kXrayExe), xrayArgs(configFile), engineDir_,
                              xrayEnv(currentEnvironment(), engineDir_));
  if (!xray) {
    logf("Connect(): запуск xray.exe: ошибка: %v", xray.error());
    return fail("Не удалось запустить движок: " + xray.error().Message(), xray.error());
  }
  {
    std::lock_guard lock(mu_);
    xrayProc_ = *xray;
  }

  if (auto port = waitLocalPortOrExit(socks->Port, timings_.port, **xray); !port) {
    logf("Connect(): xray.exe не поднял SOCKS-порт: %v", port.error());
    stopProcesses();
    return fail(port.error().Message(), port.error());
  }
  logf("Connect(): xray.exe поднял SOCKS-порт %d", socks->Port);

  const auto tun =
      startProc(sys::Join(engineDir_, kTun2socksExe), tun2socksArgs(socks->ProxyURL()), engineDir_, std::nullopt);
  if (!tun) {
    logf("Connect(): запуск tun2socks.exe: ошибка: %v", tun.error());
    stopProcesses();
    return fail(std::string(kTunFailurePrefix) + tun.error().Message(), tun.error());
  }
  {
    std::lock_guard lock(mu_);
    tun2socksProc_ = *tun;
  }

  if (waitForAdapter(std::string(kTunDevice), timings_.adapterSettle, **tun, {}) == AdapterWait::ProcessEnded) {
    const std::string tail = tailOutput((*tun)->Output());
    logf("Connect(): tun2socks.exe завершился сразу после запуска: %s", tail);
    stopProcesses();
    const std::string message = std::string(kTunFailurePrefix) + tail;
    return fail(message, base::Error(message));
  }
  logf("Connect(): tun2socks.exe поднял адаптер %s", kTunDevice);

  auto routing =
      configureRouting(std::string(kTunDevice), vless->Address, route->gateway, route->localAddr, adBlock, log_,
                       journal_);
  if (!routing) {
    logf("Connect(): configureRouting: ошибка: %v", routing.error());
    stopProcesses();
    const base::Error error = base::Errorf("Не удалось настроить маршрутизацию: %w", routing.error());
    return fail(error.Message(), error);
  }
  {
    std::lock_guard lock(mu_);
    routing_ = std::move(*routing);
  }

  const bool split = !route->localAddr.empty();
  logf("Connect(): успех, сервер=%s, сплит-туннель=%v", serverName, split);
  publish(ConnState::Connected, serverName, {}, split);
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    lastVlessRaw_ = link;
    lastServerName_ = serverName;
    // A reconnection to a server that accepts the engine but carries no
    // traffic must not start the series over: its count is reset by the
    // first probe that gets through.
    if (origin == Origin::User) reconnectAttempts_ = 0;
    gen = ++connGen_;
  }
  startWatchers(*xray, *tun, gen);
  return {};
}

void Controller::Disconnect() {
  logf("Disconnect(): запрошен");
  {
    std::lock_guard lock(mu_);
    ++connGen_;
    reconnectAttempts_ = 0;
  }
  stopProcesses();
  publish(ConnState::Disconnected);
  logf("Disconnect(): завершён");
}

}  // namespace vpn
