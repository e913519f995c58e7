#include "service/service.h"

#include <execinfo.h>

#include <exception>
#include <thread>

#include "base/format.h"
#include "base/thread_cache.h"
#include "ipc/client.h"
#include "install/dirs.h"
#include "service/service_platform.h"
#include "sys/fs.h"

namespace service {
namespace {

std::string stackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; names != nullptr && i < n; ++i) out += std::string(names[i]) + "\n";
  std::free(names);  // NOLINT: allocated by backtrace_symbols
  return out;
}

// Reads one JSON object; none when the client sends anything else, too
// much, or closes first.
std::optional<std::string> readRequest(const sys::UnixConn& conn) {
  std::string data;
  for (;;) {
    auto chunk = conn.ReadSome(64 * 1024, std::nullopt);
    if (!chunk) return std::nullopt;
    data += *chunk;
    const auto end = ipc::ObjectEnd(data);
    if (!end) return std::nullopt;
    if (*end) return data.substr(0, **end);
    if (data.size() > ipc::kMaxMessage) return std::nullopt;
  }
}

// Every connection gets a thread of its own at once (a client that sends
// nothing holds only its own); threads are reused from earlier connections.
base::ThreadCache& connectionThreads() {
  static auto* cache = new base::ThreadCache();  // lives as long as the process, like its threads
  return *cache;
}

void acceptLoop(const sys::UnixListener& listener, const std::shared_ptr<Host>& host) {
  for (;;) {
    auto conn = listener.Accept();
    if (!conn) return;
    connectionThreads().Run([host, c = std::make_shared<sys::UnixConn>(std::move(*conn))] { handleConn(*c, *host); });
  }
}

}  // namespace

ipc::Response dispatch(const ipc::Request& r, Host& host) {
  vpn::Controller& controller = *host.controller;
  const std::string& m = r.method;
  if (m == ipc::kPing) return {.OK = true};
  if (m == ipc::kStatus) return {.OK = true, .Status = controller.GetStatus()};
  if (m == ipc::kConnect) {
    if (auto connected = controller.Connect(r.VlessRaw, r.ServerName); !connected) {
      return {.OK = false, .Error = connected.error().Message()};
    }
    return {.OK = true, .Status = controller.GetStatus()};
  }
  if (m == ipc::kDisconnect) {
    controller.Disconnect();
    return {.OK = true, .Status = controller.GetStatus()};
  }
  if (m == ipc::kSpeedTest) {
    const auto rate = controller.SpeedTest();
    if (!rate) return {.OK = false, .Error = rate.error().Message()};
    return {.OK = true, .Mbps = *rate};
  }
  if (m == ipc::kSetLogging) {
    host.log->SetEnabled(r.LoggingEnabled);
    (void)applog::SaveEnabled(host.logDir, r.LoggingEnabled);
    host.log->Printf("логирование службы: %v", r.LoggingEnabled);
    return {.OK = true};
  }
  if (m == ipc::kUpdateInfo) return {.OK = true, .Update = host.watcher->info()};
  if (m == ipc::kSetAdBlock) {
    const bool reconnect = controller.SetAdBlock(r.AdBlockEnabled);
    return {.OK = true, .Status = controller.GetStatus(), .NeedReconnect = reconnect};
  }
  if (m == ipc::kCheckInternet) return {.OK = true, .Status = controller.RefreshInternetCheck()};
  if (m == ipc::kSetKillSwitch) {
    controller.SetKillSwitch(r.KillSwitchEnabled);
    return {.OK = true, .Status = controller.GetStatus()};
  }
  return {.OK = false, .Error = "неизвестный метод: " + m};
}

void handleConn(const sys::UnixConn& conn, Host& host) {
  ipc::Response response;
  try {
    const auto text = readRequest(conn);
    if (!text) return;
    const auto request = ipc::DecodeRequest(*text);
    if (!request) return;
    host.log->Printf("-> %s", request->method);
    response = dispatch(*request, host);
    if (response.OK) {
      host.log->Printf("<- %s: ok", request->method);
    } else {
      host.log->Printf("<- %s: ошибка: %s", request->method, response.Error);
    }
  } catch (const std::exception& e) {
    host.log->Printf("PANIC: %v\n%s", e.what(), stackTrace());
    response = {.Error = base::Sprintf("внутренняя ошибка службы: %v", e.what())};
  } catch (...) {
    host.log->Printf("PANIC: %v\n%s", "неизвестное исключение", stackTrace());
    response = {.Error = "внутренняя ошибка службы: неизвестное исключение"};
  }
  // A client past its own deadline is gone: the write simply fails.
  (void)conn.Write(ipc::EncodeResponse(response) + "\n", std::nullopt);
}

int Run() {
  platform::StopSignals stop;  // before any thread exists, so that all inherit the mask

  auto host = std::make_shared<Host>();
  host->logDir = applog::Dir(install::baseDir());
  (void)applog::PrepareSharedDir(host->logDir);
  host->log = applog::New(host->logDir, "service", applog::kSharedReadMode);
  applog::Logger& log = *host->log;
  log.Printf("служба запускается");

  if (auto made = install::MakeServiceDirs(); !made) log.Printf("не удалось создать каталоги службы: %v", made.error());
  host->controller = std::make_unique<vpn::Controller>(
      vpn::Dirs(install::engineDir(), install::stateDir(), install::runtimeDir()), host->log.get());
  host->controller->Recover();  // what a killed service left behind
  host->controller->LoadKillSwitch();
  host->controller->LoadAdBlock();

  host->watcher = std::make_unique<updateWatcher>(host->log.get());
  host->watcher->start();

  const std::string socketPath = ipc::SocketPath();
  auto listener = platform::openListener(socketPath);
  if (!listener) {
    log.Printf("не удалось открыть сокет службы: %v", listener.error());
    return 1;
  }
  std::thread acceptor([&listener = *listener, host] { acceptLoop(listener, host); });

  platform::notifyReady();
  log.Printf("служба запущена, слушает %s", socketPath);

  stop.Wait();
  log.Printf("получена команда остановки");
  platform::notifyStopping();

  listener->Close();
  acceptor.join();
  // Requests already accepted may still arrive: from here on a connect is refused.
  host->controller->Shutdown();
  log.Printf("служба остановлена");
  return 0;
}

}  // namespace service
