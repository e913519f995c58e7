#include "service/service.h"

#include <execinfo.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "base/thread_cache.h"
#include "install/dirs.h"
#include "ipc/client.h"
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

using namespace std::chrono_literals;

// The application sends its request at once; a connection that has not sent
// a whole one by then is dropped.
constexpr auto kReadDeadline = 2s;
constexpr auto kWriteDeadline = 5s;
// A server's name is a label on the screen; the status carries it to every
// client, so it stays short.
constexpr std::size_t kMaxServerName = 200;
// Connections served at once: per user, so that one user's idle connections
// cannot keep another's requests out, and in all, well within the
// descriptors the service may hold.
constexpr int kConnectionsPerUser = 32;
constexpr int kConnectionsInAll = 512;
constexpr int kReserve = 64;

// Reads one JSON object; none when the client sends anything else, too
// much, closes first or is too slow.
std::optional<std::string> readRequest(const sys::UnixConn& conn) {
  const auto deadline = sys::Deadline::clock::now() + kReadDeadline;
  std::string data;
  ipc::ObjectScanner scanner;
  for (;;) {
    auto chunk = conn.ReadSome(64 * 1024, deadline);
    if (!chunk) return std::nullopt;
    data += *chunk;
    const auto end = scanner.Feed(*chunk);
    if (!end) return std::nullopt;
    if (*end) return data.substr(0, **end);
    if (data.size() > ipc::kMaxMessage) return std::nullopt;
  }
}

// Root, or a user at this computer (anyone, where logind does not run).
bool present(uid_t caller, const SessionSource& sessions) {
  return caller == 0 || !sessions.Available() || sessions.HasActiveLocalSession(caller);
}

// The connections being served, counted per user. Root is never held to the
// shared limit, and above it a reserve is kept for the users at the
// computer, so that many accounts together cannot keep them out.
class ConnectionSlots {
 public:
  bool Take(uid_t uid, const SessionSource& sessions) {
    std::lock_guard lock(mu_);
    int& mine = perUser_[uid];
    const bool room =
        uid == 0 || all_ < kConnectionsInAll || (all_ < kConnectionsInAll + kReserve && present(uid, sessions));
    if (mine >= kConnectionsPerUser || !room) {
      if (mine == 0) perUser_.erase(uid);
      return false;
    }
    ++mine;
    ++all_;
    return true;
  }
  void Give(uid_t uid) {
    std::lock_guard lock(mu_);
    if (--perUser_[uid] == 0) perUser_.erase(uid);
    --all_;
  }

 private:
  std::mutex mu_;
  std::map<uid_t, int> perUser_;  // guarded by mu_
  int all_ = 0;                   // guarded by mu_
};

// The threads that take turns accepting and serve what they accepted;
// reused from earlier connections.
base::ThreadCache& connectionThreads() {
  static auto* cache = new base::ThreadCache();  // lives as long as the process, like its threads
  return *cache;
}

// Says why connections are turned away, at most once a minute.
class RefusalNote {
 public:
  void operator()(applog::Logger& log, const std::string& why) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < 1min && last_ != std::chrono::steady_clock::time_point{}) return;
    last_ = now;
    log.Printf("соединение отклонено: %s", why);
  }

 private:
  std::chrono::steady_clock::time_point last_{};
};

// One thread at a time accepts. The thread that accepts a connection hands
// accepting on to another and serves the connection itself, so a request
// never waits for a sleeping thread to wake.
struct Acceptor {
  Acceptor(const sys::UnixListener& l, std::shared_ptr<Host> h) : listener(l), host(std::move(h)) {}

  const sys::UnixListener& listener;
  const std::shared_ptr<Host> host;
  ConnectionSlots slots;
  RefusalNote note;  // used by the accepting thread only

  std::mutex mu;
  std::condition_variable ended;
  bool stopped = false;  // guarded by mu: the listener was closed and nobody accepts any more
};

void accept(const std::shared_ptr<Acceptor>& self) {
  for (;;) {
    auto accepted = self->listener.Accept();
    if (!accepted) {
      std::lock_guard lock(self->mu);
      self->stopped = true;
      self->ended.notify_all();
      return;
    }
    const sys::UnixConn conn(std::move(*accepted));
    const auto uid = conn.PeerUID();
    if (!uid) {
      self->note(*self->host->log, base::Sprintf("не удалось узнать пользователя: %v", uid.error()));
      continue;
    }
    if (!self->slots.Take(*uid, *self->host->sessions)) {
      self->note(*self->host->log, base::Sprintf("слишком много соединений (uid %d)", *uid));
      continue;
    }
    bool handedOn = false;
    try {
      connectionThreads().Run([self] { accept(self); });
      handedOn = true;
    } catch (const std::exception& e) {  // no other thread to be had: this one goes on accepting afterwards
      self->note(*self->host->log, base::Sprintf("нет потока для соединения: %v", e.what()));
    }
    handleConn(conn, *uid, *self->host);
    self->slots.Give(*uid);
    if (handedOn) return;
  }
}

// Methods that change nothing about the tunnel or the service's settings;
// everything else, unknown methods too, needs a user at the computer.
bool readsOnly(const std::string& m) {
  return m == ipc::kPing || m == ipc::kStatus || m == ipc::kUpdateInfo || m == ipc::kCheckInternet ||
         m == ipc::kSpeedTest;
}

}  // namespace

ipc::Response dispatch(const ipc::Request& r, uid_t caller, Host& host) {
  vpn::Controller& controller = *host.controller;
  const std::string& m = r.method;
  if (!readsOnly(m) && !present(caller, *host.sessions)) {
    host.log->Printf("отказано: %s от uid %d, у пользователя нет активного сеанса на этом компьютере", base::Clip(m),
                     caller);
    return {.OK = false, .Error = std::string(kNotLocalUser)};
  }
  if (m == ipc::kPing) return {.OK = true};
  if (m == ipc::kStatus) return {.OK = true, .Status = controller.GetStatus()};
  if (m == ipc::kConnect) {
    if (auto connected = controller.Connect(r.VlessRaw, base::Clip(r.ServerName, kMaxServerName)); !connected) {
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
  return {.OK = false, .Error = "неизвестный метод: " + base::Clip(m)};
}

void handleConn(const sys::UnixConn& conn, uid_t caller, Host& host) {
  ipc::Response response;
  try {
    const auto text = readRequest(conn);
    if (!text) return;
    const auto request = ipc::DecodeRequest(*text);
    if (!request) return;
    const std::string method = base::Clip(request->method);
    host.log->Printf("-> %s", method);
    response = dispatch(*request, caller, host);
    if (response.OK) {
      host.log->Printf("<- %s: ok", method);
    } else {
      host.log->Printf("<- %s: ошибка: %s", method, response.Error);
    }
  } catch (const std::exception& e) {
    host.log->Printf("PANIC: %v\n%s", e.what(), stackTrace());
    response = {.Error = base::Sprintf("внутренняя ошибка службы: %v", e.what())};
  } catch (...) {
    host.log->Printf("PANIC: %v\n%s", "неизвестное исключение", stackTrace());
    response = {.Error = "внутренняя ошибка службы: неизвестное исключение"};
  }
  // A client past its own deadline is gone, and one that does not read
  // holds its thread only so long: either way the write simply fails.
  (void)conn.Write(ipc::EncodeResponse(response) + "\n", sys::Deadline::clock::now() + kWriteDeadline);
}

int Run() {
  platform::StopSignals stop;  // before any thread exists, so that all inherit the mask
  platform::limitMemory();
  ::signal(SIGPIPE, SIG_IGN);  // a client gone mid-answer is an error value, not the end of the service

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
  host->sessions = LoginSessions();
  if (!host->sessions->Available()) log.Printf("сеансы пользователей не учитываются: systemd-logind не запущен");
  host->watcher->start();

  const std::string socketPath = ipc::SocketPath();
  auto listener = platform::openListener(socketPath);
  if (!listener) {
    log.Printf("не удалось открыть сокет службы: %v", listener.error());
    return 1;
  }
  const auto acceptor = std::make_shared<Acceptor>(*listener, host);
  std::thread([acceptor] { accept(acceptor); }).detach();

  platform::notifyReady();
  log.Printf("служба запущена, слушает %s", socketPath);

  stop.Wait();
  log.Printf("получена команда остановки");
  platform::notifyStopping();

  listener->Close();
  {
    std::unique_lock lock(acceptor->mu);
    acceptor->ended.wait(lock, [&] { return acceptor->stopped; });
  }
  // Requests already accepted may still arrive: from here on a connect is refused.
  host->controller->Shutdown();
  log.Printf("служба остановлена");
  return 0;
}

}  // namespace service
