// The real service process (tavro-pc -service) driven through its socket by
// the real client, with the fake engines, in the test's namespaces.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "engine_dir.h"
#include "harness.h"
#include "ipc/client.h"
#include "overlay.h"
#include "support/privileged.h"
#include "support/proc_stats.h"
#include "sys/process.h"
#include "sys/unix_socket.h"

// The test process's own environment, copied into the service's so that it inherits everything,
// with the test's overrides added at the end.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using netns::EngineDir;

// The link passed to every Connect; its host is the same server address the routing tests use.
constexpr const char* kLink = "vless://11111111-2222-3333-4444-555555555555@203.0.113.7:443?type=tcp#S";

// Starts the service binary with -service, its socket, engine directory and ProgramData pointed at
// test paths, and logging switched on. The destructor kills and reaps the process only if it is
// still running, so tests that have already stopped it are not signalled twice. proc_ is shared
// because Proc() hands out references to it.
class ServiceProcess {
 public:
  ServiceProcess(const EngineDir& engine, const std::string& socketPath, const std::string& programData)
      : socket_(socketPath), logs_(programData + "/TAVRO/logs") {
    std::vector<std::string> env;
    // Every inherited variable comes first and the overrides are appended after it.
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("TAVRO_SOCKET_PATH=" + socketPath);
    env.push_back("TAVRO_ENGINE_DIR=" + engine.Path());
    env.push_back("ProgramData=" + programData);
    env.push_back("TAVRO_VERSION_URLS=https://127.0.0.1:1/app/version-pc.json");
    std::filesystem::create_directories(logs_);
    // The "enabled" file holds the logging switch; AnswersEachMethod shows SetLogging(false)
    // writing "0" to it.
    testing_support::WriteFile(logs_ + "/enabled", "1");
    auto proc = sys::Process::Start({.program = TAVRO_PC, .args = {"-service"}, .environment = env});
    // A failed start throws, so a ServiceProcess never exists without a process.
    if (!proc) throw std::runtime_error(proc.error().Message());
    proc_ = *proc;
  }
  ~ServiceProcess() {
    if (!proc_->Done()) {
      (void)proc_->Kill();
      proc_->Wait();
    }
  }

  // Ping returns an error only on failure. The wait ends when a ping succeeds or the process
  // exits, and the result is true only if the process is still alive at that point. A service that
  // exits at startup fails fast, without waiting out the whole timeout.
  bool WaitReady() const {
    const ipc::Client client({}, socket_);
    return netns::Eventually([&] { return !client.Ping().has_value() || proc_->Done(); }) && !proc_->Done();
  }
  ipc::Client Client() const { return ipc::Client({}, socket_); }
  // SIGTERM asks for the orderly stop whose log order StoppingWhileConnectedUndoesTheTunnelFirst
  // checks; Proc().Kill() is used where no cleanup is wanted.
  void Terminate() const { ::kill(proc_->Pid(), SIGTERM); }
  sys::Process& Proc() const { return *proc_; }
  std::string Log() const { return testing_support::ReadFile(logs_ + "/service.log"); }
  const std::string& LogDir() const { return logs_; }

 private:
  std::string socket_;
  std::string logs_;
  std::shared_ptr<sys::Process> proc_;
};

// Sends raw bytes and returns everything the service writes before closing.
std::string exchange(const std::string& socket, const std::string& bytes) {
  auto conn = sys::UnixConn::Dial(socket, 1s);
  if (!conn) throw std::runtime_error(conn.error().Message());
  (void)conn->Write(bytes, sys::Deadline::clock::now() + 2s);
  ::shutdown(conn->Fd(), SHUT_WR);
  std::string out;
  for (;;) {
    auto chunk = conn->ReadSome(4096, sys::Deadline::clock::now() + 5s);
    if (!chunk) return out;
    out += *chunk;
  }
}

// Another local user that dials the socket as fast as it can, holding up to
// `connections` that send nothing, for `seconds`.
std::shared_ptr<sys::Process> floodAsAnotherUser(const std::string& socket, int seconds, int uid = 4242,
                                                 int connections = 2000) {
  // The script's arguments are, in order, the socket path, the run time in seconds and the
  // connection cap.
  const char* script = R"(
import resource, select, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
conns, end, reported = [], time.time() + float(sys.argv[2]), False
while time.time() < end:
    while len(conns) < int(sys.argv[3]):
        s = socket.socket(socket.AF_UNIX)
        s.setblocking(False)
        try:
            s.connect(sys.argv[1])
        except OSError:
            s.close()
            break
        conns.append(s)
    if not reported:
        print("flooding with", len(conns), flush=True)
        reported = True
    # Connections the service closed are dialled again.
    poller = select.poll()
    for c in conns:
        poller.register(c, select.POLLIN)
    closed = {fd for fd, _ in poller.poll(100)}
    for c in [c for c in conns if c.fileno() in closed]:
        c.close()
        conns.remove(c)
)";
  const std::string id = std::to_string(uid);
  auto proc =
      sys::Process::Start({.program = "setpriv",
                           .args = {"--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/python3", "-c",
                                    script, socket, std::to_string(seconds), std::to_string(connections)}});
  if (!proc) throw std::runtime_error(proc.error().Message());
  return *proc;
}

// Each test gets a fresh temporary directory, engine directory and running service, and the test
// is skipped when neither a test namespace nor the privilege to make one is available.
class Service : public testing::Test {
 protected:
  void SetUp() override {
    if (!netns::Inside()) TAVRO_SKIP_UNLESS_PRIVILEGED("needs root to make network namespaces");
    service_.emplace(engine_, socket(), dir_ / "programdata");
    ASSERT_TRUE(service_->WaitReady()) << service_->Proc().Output();
  }
  std::string socket() const { return dir_ / "svc.sock"; }

  // Members are destroyed in reverse order, so service_ is stopped before engine_ and dir_ are
  // removed from under it.
  testing_support::TempDir dir_;
  EngineDir engine_;
  // Optional so the service is started in SetUp, after the skip check, not at construction.
  std::optional<ServiceProcess> service_;
};

// Raw exchanges pin down the exact bytes on the wire: method names are case-sensitive, so "Ping"
// is an unknown method. set_ad_block replies without needReconnect while disconnected. The kill
// switch is saved to killswitch.state in the engine directory. A speed test fails with a fixed
// message. SetLogging(false) writes "0" to the switch file.
TEST_F(Service, AnswersEachMethod) {
  const ipc::Client client = service_->Client();
  EXPECT_FALSE(client.Ping());
  EXPECT_EQ(exchange(socket(), R"({"method":"ping"})"), "{\"ok\":true}\n") << "no line feed needed, booleans optional";
  EXPECT_EQ(exchange(socket(), R"({"method":"update_info"})"), "{\"ok\":true}\n");
  EXPECT_EQ(exchange(socket(), R"({"method":"Ping"})"), "{\"ok\":false,\"error\":\"неизвестный метод: Ping\"}\n");

  const auto adBlock = exchange(socket(), R"({"method":"set_ad_block","adBlockEnabled":false})");
  EXPECT_EQ(adBlock.find("needReconnect"), std::string::npos) << adBlock;
  EXPECT_NE(adBlock.find(R"("adBlockEnabled":false)"), std::string::npos);

  const auto status = client.Status();
  EXPECT_FALSE(status.error);
  EXPECT_EQ(status.value.State, ipc::ConnState::Disconnected);
  EXPECT_FALSE(status.value.AdBlockEnabled);

  EXPECT_FALSE(client.SetKillSwitch(true));
  EXPECT_TRUE(client.Status().value.KillSwitchEnabled);
  EXPECT_EQ(testing_support::ReadFile(engine_ / "killswitch.state"), "1");

  const auto speed = client.SpeedTest();
  ASSERT_TRUE(speed.error);
  EXPECT_EQ(speed.error->Message(), "не удалось измерить скорость");

  EXPECT_FALSE(client.SetLogging(false));
  EXPECT_EQ(testing_support::ReadFile(service_->LogDir() + "/enabled"), "0");
  EXPECT_EQ(service_->Log().find("логирование службы"), std::string::npos) << "logging was already off";
}

// While one thread's Connect is still in progress, a status call on the same client must already
// read Connecting. A second Connect is then refused with state Error in its reply, while the live
// connection and its server name stay unchanged.
TEST_F(Service, ConnectIsSeenAsConnectingByAnotherClient) {
  const ipc::Client client = service_->Client();
  std::thread connecting([&] {
    const auto connected = client.Connect(kLink, "Сервер");
    EXPECT_FALSE(connected.error) << connected.error->Message();
    EXPECT_EQ(connected.value.State, ipc::ConnState::Connected);
  });
  EXPECT_TRUE(netns::Eventually([&] { return client.Status().value.State == ipc::ConnState::Connecting; }));
  connecting.join();

  const auto again = client.Connect(kLink, "Другой");
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->Message(), "уже подключено или подключается");
  EXPECT_EQ(again.value.State, ipc::ConnState::Error);
  EXPECT_EQ(again.value.Message, "уже подключено или подключается");
  EXPECT_EQ(client.Status().value.State, ipc::ConnState::Connected) << "the connection stays";
  EXPECT_EQ(client.Status().value.ServerName, "Сервер");

  const auto down = client.Disconnect();
  EXPECT_FALSE(down.error);
  EXPECT_EQ(down.value.State, ipc::ConnState::Disconnected);
}

// After SIGTERM while connected, the service must exit 0 with both engines gone, the adapter
// removed, the namespace as before and the socket file deleted. In the log, the stop command comes
// before the end of Disconnect(), which comes before the stopped line.
TEST_F(Service, StoppingWhileConnectedUndoesTheTunnelFirst) {
  const nlohmann::json before = netns::NetworkState();
  ASSERT_FALSE(service_->Client().Connect(kLink, "S").error);
  ASSERT_TRUE(netns::HasLink("tavro0"));

  service_->Terminate();
  ASSERT_TRUE(service_->Proc().WaitFor(10s));
  EXPECT_EQ(service_->Proc().ExitText(), "exit status 0");
  EXPECT_TRUE(netns::PidGone(engine_.Seen("xray")));
  EXPECT_TRUE(netns::PidGone(engine_.Seen("tun2socks")));
  EXPECT_TRUE(netns::Eventually([] { return !netns::HasLink("tavro0"); }));
  EXPECT_EQ(netns::NetworkState(), before);
  EXPECT_FALSE(testing_support::Exists(socket()));
  const std::string log = service_->Log();
  const auto stop = log.find("получена команда остановки");
  const auto disconnected = log.find("Disconnect(): завершён");
  const auto stopped = log.find("служба остановлена");
  EXPECT_NE(stop, std::string::npos);
  EXPECT_LT(stop, disconnected);
  EXPECT_LT(disconnected, stopped);
}

// One full connect is timed first. Then, for each step from 0 to 8, a fresh service starts a
// connect and receives SIGTERM after step/8 of that time; step 4, for example, waits half a
// connect. Each stop must exit 0 and leave no engines, no adapter, no change to the namespace and
// no generated config.
TEST_F(Service, StoppedAtAnyPointOfAConnectItLeavesNothing) {
  const nlohmann::json before = netns::NetworkState();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(service_->Client().Connect(kLink, "S").error);
  const auto connectTime = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(service_->Client().Disconnect().error);
  // The first service must be gone, because a second service on a live socket exits with status 1.
  service_->Terminate();
  ASSERT_TRUE(service_->Proc().WaitFor(10s));

  constexpr int kSteps = 8;
  for (int step = 0; step <= kSteps; ++step) {
    SCOPED_TRACE("stopped after " + std::to_string(step) + "/" + std::to_string(kSteps) + " of a connect");
    ServiceProcess service(engine_, socket(), dir_ / "programdata");
    ASSERT_TRUE(service.WaitReady()) << service.Proc().Output();
    // Declared after service, so this thread is joined before that iteration's service is
    // destroyed; its Connect may fail once the service stops.
    std::jthread connecting([&] { (void)service.Client().Connect(kLink, "S"); });
    ASSERT_TRUE(
        netns::Eventually([&] { return service.Client().Status().value.State != ipc::ConnState::Disconnected; }));
    std::this_thread::sleep_for(connectTime * step / kSteps);
    service.Terminate();
    ASSERT_TRUE(service.Proc().WaitFor(10s));
    EXPECT_EQ(service.Proc().ExitText(), "exit status 0");
    EXPECT_TRUE(netns::Eventually([&] { return netns::EnginesRunning(engine_) == 0; }));
    EXPECT_TRUE(netns::Eventually([] { return !netns::HasLink("tavro0"); }));
    EXPECT_EQ(netns::NetworkState(), before);
    EXPECT_FALSE(testing_support::Exists(engine_ / "config.gen.json"));
  }
}

// Each request is malformed: not JSON, an array, a numeric method, an array where text is
// expected, and a method of 2 << 20 = 2,097,152 bytes. Each must get no reply at all, and the
// service must keep answering afterwards.
TEST_F(Service, BadRequestsAreDroppedAndHurtNothing) {
  for (const std::string& bad : {std::string("hello\n"), std::string("[1,2]\n"), std::string(R"({"method":5})"),
                                 std::string(R"({"method":"connect","vlessRaw":["x"]})"),
                                 "{\"method\":\"" + std::string(2 << 20, 'x') + "\"}"}) {
    EXPECT_EQ(exchange(socket(), bad), "") << bad.substr(0, 40);
  }
  const ipc::Client client = service_->Client();
  // Status must still answer within a second after all the malformed requests.
  const auto closed = client.call(1s, {.method = "status"});
  EXPECT_FALSE(closed.error);

  // Clients that send nothing, or a byte at a time, hold only their own task.
  std::vector<sys::UnixConn> idle;
  // Twenty connections stay open: the odd ones send nothing and the even ones send half a request.
  // With them held open, a ping must answer in under a second and a full connect and disconnect
  // must still work.
  for (int i = 0; i < 20; ++i) {
    auto conn = sys::UnixConn::Dial(socket(), 1s);
    ASSERT_TRUE(conn);
    if (i % 2 == 0) (void)conn->Write("{\"method\":", std::nullopt);
    idle.push_back(std::move(*conn));
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Ping());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(client.Connect(kLink, "S").error);
  EXPECT_EQ(client.Disconnect().value.State, ipc::ConnState::Disconnected);
  EXPECT_FALSE(service_->Proc().Done());
}

// Opening dir_ lets the other uid reach the socket. During a 12-second flood, each of five status
// calls must answer within a second, and the service's open descriptors may grow by fewer than
// 100. Then xray is killed with SIGKILL, and the service must reconnect while the flood continues.
TEST_F(Service, AnotherUsersFloodOfIdleConnectionsKeepsNobodyOut) {
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0) << "the other user reaches the socket";
  const int pid = service_->Proc().Pid();
  const int descriptorsBefore = testing_support::Descriptors(pid);
  const auto flood = floodAsAnotherUser(socket(), 12);
  ASSERT_TRUE(netns::Eventually([&] { return flood->Output().find("flooding") != std::string::npos; }))
      << flood->Output();
  std::this_thread::sleep_for(1s);  // the flood is under way

  const ipc::Client client = service_->Client();
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Status().error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "status, try " << i;
  }
  EXPECT_LT(testing_support::Descriptors(pid), descriptorsBefore + 100)
      << "the flood holds a bounded share of the service";

  // An engine crash under the flood is still recovered.
  ASSERT_FALSE(client.Connect(kLink, "S").error);
  // Seen returns the engine's latest record; a record that differs from this one shows that a new
  // xray was started.
  const auto firstXray = engine_.Seen("xray");
  ASSERT_EQ(::kill(firstXray["pid"].get<int>(), SIGKILL), 0);
  const auto reconnected = [&] {
    return engine_.Seen("xray") != firstXray && client.Status().value.State == ipc::ConnState::Connected;
  };
  // Up to 100 polls of 100 ms each, so 10 s in all for the recovery.
  for (int i = 0; i < 100 && !reconnected(); ++i) std::this_thread::sleep_for(100ms);  // the first attempt is at 5 s
  ASSERT_TRUE(reconnected()) << service_->Log();
  EXPECT_FALSE(client.Disconnect().error);
  EXPECT_FALSE(service_->Proc().Done());
  flood->Wait();
  // Exit status 0 shows the flood script ran its full time without an unhandled error.
  EXPECT_EQ(flood->ExitText(), "exit status 0") << flood->Output();
}

// Twenty-four accounts with 60 connections each attempt 1,440 in total. Status must still answer
// within a second, and the service must hold fewer than 700 descriptors.
TEST_F(Service, ManyAccountsTogetherKeepNeitherRootNorTheServiceOut) {
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0) << "the other users reach the socket";
  const int pid = service_->Proc().Pid();
  std::vector<std::shared_ptr<sys::Process>> floods;
  for (int uid = 5000; uid < 5024; ++uid) floods.push_back(floodAsAnotherUser(socket(), 6, uid, 60));
  for (const auto& flood : floods) {
    ASSERT_TRUE(netns::Eventually([&] { return flood->Output().find("flooding") != std::string::npos; }))
        << flood->Output();
  }
  std::this_thread::sleep_for(1s);  // 24 accounts, more than the shared limit together

  const ipc::Client client = service_->Client();
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Status().error) << "try " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "status, try " << i;
  }
  EXPECT_LT(testing_support::Descriptors(pid), 700) << "the shared limit and its reserve hold";
  for (const auto& flood : floods) flood->Wait();
}

// The request is 33 bytes of prefix, 1,000 x's and 2 closing bytes, 1,035 in all. Sent one byte
// every 5 ms, it would take over 5 s. The connection must end between 1.5 s and 3.5 s, either as a
// failed write or as no reply within a second.
TEST_F(Service, ARequestTrickledByteByByteEndsAtTheReadDeadline) {
  auto conn = sys::UnixConn::Dial(socket(), 1s);
  ASSERT_TRUE(conn);
  const auto start = std::chrono::steady_clock::now();
  const std::string request = R"({"method":"status","serverName":")" + std::string(1000, 'x') + "\"}";
  bool closed = false;
  for (const char c : request) {
    if (!conn->Write(std::string(1, c), sys::Deadline::clock::now() + 1s)) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(closed || !conn->ReadSome(64, sys::Deadline::clock::now() + 1s)) << "no answer to a late request";
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(took, 1500ms);
  EXPECT_LT(took, 3500ms) << "the service ended the connection at its deadline";
}

// A request just under kMaxMessage arrives in 256-byte pieces and must be answered. The service's
// CPU time for it must stay below 0.3 s; rescanning everything received so far at every piece
// would make the work grow with the square of the number of pieces.
TEST_F(Service, ALargeRequestInSmallPiecesCostsLittle) {
  const int pid = service_->Proc().Pid();
  const std::string request = R"({"method":"status","serverName":")" + std::string(ipc::kMaxMessage - 100, 'x') + "\"}";
  auto conn = sys::UnixConn::Dial(socket(), 1s);
  ASSERT_TRUE(conn);
  const double before = testing_support::CpuSeconds(pid);
  for (std::size_t at = 0; at < request.size(); at += 256) {
    ASSERT_TRUE(conn->Write(std::string_view(request).substr(at, 256), sys::Deadline::clock::now() + 1s));
  }
  const auto answer = conn->ReadSome(4096, sys::Deadline::clock::now() + 2s);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_TRUE(answer->starts_with("{\"ok\":true")) << *answer;
  EXPECT_LT(testing_support::CpuSeconds(pid) - before, 0.3)
      << "each byte is looked at once, however the request is cut";
}

// Sixteen threads send 50 status calls each, 800 in all. Afterwards the service's anonymous
// resident memory must be under 15 × 1024 kB. The limit is skipped under AddressSanitizer, whose
// shadow memory inflates that figure.
TEST_F(Service, MemoryOfABurstOfClientsIsGivenBack) {
  const int pid = service_->Proc().Pid();
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      const ipc::Client client = service_->Client();
      for (int n = 0; n < 50; ++n) EXPECT_FALSE(client.Status().error);
    });
  }
  for (auto& client : clients) client.join();
  std::this_thread::sleep_for(200ms);  // the last answers are written
  // The service's own memory: heap and thread stacks. The pages of the shared
  // libraries it maps (the desktop build's toolkit among them) are the
  // system's, shared with every program that uses them.
  const long own = testing_support::StatusKB(pid, "RssAnon");
  std::printf("service memory after 16 clients: %ld kB own, %ld kB of mapped files\n", own,
              testing_support::StatusKB(pid, "RssFile"));
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(own, 15 * 1024);
#endif
}

// A hundred calls with 1 MiB method names, each with a forged log line placed at byte 10, and a
// connect with a server name of more than 100,000 bytes that includes the same forged text. The
// log must stay under 100,000 bytes, every line must begin with "[", and no line may begin as the
// forged one does. The count of more than 200 lines keeps the test from passing on an almost empty
// log.
TEST_F(Service, HugeOrForgedNamesCannotFloodOrForgeTheLog) {
  const ipc::Client client = service_->Client();
  const std::string forged = "\n[2026-01-01 00:00:00] служба остановлена\n";
  for (int i = 0; i < 100; ++i) {
    std::string method(1 << 20, 'm');
    method.replace(10, forged.size(), forged);
    (void)client.call(2s, {.method = method});
  }
  const auto connected = client.Connect(kLink, "S" + forged + std::string(100000, 's'));
  EXPECT_FALSE(connected.error);
  EXPECT_LT(client.Status().value.ServerName.size(), 300u) << "every status carries the name: it stays short";
  EXPECT_FALSE(client.Disconnect().error);

  const std::string log = service_->Log();
  EXPECT_LT(log.size(), 100'000u) << "a hundred 1 MB names leave short lines";
  std::istringstream lines(log);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(line.starts_with("[")) << line.substr(0, 80);
    EXPECT_FALSE(line.starts_with("[2026-01-01 00:00:00]")) << "a forged line";
  }
  EXPECT_GT(count, 200);
}

// A second service on a socket that is being served must exit 1 and log the socket error, while
// the first keeps answering. After the first is killed with SIGKILL, its socket file remains, and
// a third start must take it over.
TEST_F(Service, ASecondServiceOnALiveSocketStopsButAStaleSocketIsTakenOver) {
  testing_support::TempDir other;
  ServiceProcess second(engine_, socket(), other / "programdata");
  ASSERT_TRUE(second.Proc().WaitFor(10s));
  EXPECT_EQ(second.Proc().ExitText(), "exit status 1");
  EXPECT_NE(second.Log().find("не удалось открыть сокет службы: "), std::string::npos) << second.Log();
  EXPECT_FALSE(service_->Client().Ping()) << "the first one still serves";

  // A crash leaves the socket file behind; the next start replaces it.
  ASSERT_TRUE(service_->Proc().Kill());
  service_->Proc().Wait();
  ASSERT_TRUE(testing_support::Exists(socket()));
  ServiceProcess third(engine_, socket(), other / "programdata");
  EXPECT_TRUE(third.WaitReady()) << third.Log();
}

// One case of the restart test: whether the engines die along with the service, and whether
// /etc/resolv.conf is a symbolic link to a file elsewhere.
struct Kill {
  const char* name;
  bool enginesToo;  // the engines die with the service (a power cut of the process tree), or keep running
  bool linkedResolver;
};

void PrintTo(const Kill& c, std::ostream* os) { *os << c.name; }

class ServiceKilled : public testing::TestWithParam<Kill> {};

// A service killed while connected leaves routes, rules, the blackhole, its
// resolver file and perhaps the engines; the next start puts all of it back.
TEST_P(ServiceKilled, TheNextStartLeavesTheMachineAsBeforeTheConnect) {
  TAVRO_REQUIRE_NETNS();
  const Kill& c = GetParam();
  std::optional<netns::PrivateOverlay> etc;
  testing_support::TempDir resolverDir;
  if (c.linkedResolver) {
    // The private overlay lets the test replace /etc/resolv.conf with a link while the host's file
    // stays untouched.
    etc.emplace("/etc");
    testing_support::WriteFile(resolverDir / "resolv.conf", std::string("nameserver ") + netns::kGateway + "\n");
    ::unlink("/etc/resolv.conf");
    ASSERT_EQ(::symlink((resolverDir / "resolv.conf").c_str(), "/etc/resolv.conf"), 0);
  }
  // Returns the link target, which is empty when the file is not a link because the error is
  // ignored, together with the file's contents; both must match afterwards.
  const auto resolver = [] {
    std::error_code error;
    return std::make_pair(std::filesystem::read_symlink("/etc/resolv.conf", error).string(),
                          testing_support::ReadFile("/etc/resolv.conf"));
  };
  const nlohmann::json before = netns::NetworkState();
  const auto resolverBefore = resolver();

  testing_support::TempDir dir;
  EngineDir engine;
  const std::string socketPath = dir / "svc.sock";
  {
    ServiceProcess first(engine, socketPath, dir / "programdata");
    ASSERT_TRUE(first.WaitReady()) << first.Proc().Output();
    ASSERT_FALSE(first.Client().Connect(kLink, "S").error);
    ASSERT_TRUE(first.Proc().Kill());  // SIGKILL: no chance to clean up
    first.Proc().Wait();
  }
  ASSERT_NE(netns::NetworkState(), before) << "the killed service left its changes";
  ASSERT_EQ(netns::EnginesRunning(engine), 2);
  if (c.enginesToo) {
    // The engines' pids come from their latest records in the engine directory.
    for (const char* program : {"xray", "tun2socks"}) ::kill(engine.Seen(program)["pid"].get<int>(), SIGKILL);
    ASSERT_TRUE(netns::Eventually([&] { return netns::EnginesRunning(engine) == 0; }));
  }

  ServiceProcess second(engine, socketPath, dir / "programdata");
  ASSERT_TRUE(second.WaitReady()) << second.Proc().Output();
  EXPECT_TRUE(netns::Eventually([&] { return netns::EnginesRunning(engine) == 0; })) << "leftover engines stopped";
  EXPECT_TRUE(netns::Eventually([] { return !netns::HasLink("tavro0"); }));
  EXPECT_EQ(netns::NetworkState(), before) << second.Log();
  EXPECT_EQ(resolver(), resolverBefore);

  const auto connected = second.Client().Connect(kLink, "S");
  ASSERT_FALSE(connected.error) << connected.error->Message();
  EXPECT_FALSE(second.Client().Disconnect().error);
  EXPECT_TRUE(netns::Eventually([] { return !netns::HasLink("tavro0"); }));
  EXPECT_EQ(netns::NetworkState(), before);
  EXPECT_EQ(resolver(), resolverBefore);
}

// Every combination of engines dying or staying alive, with a plain or a linked resolver file.
INSTANTIATE_TEST_SUITE_P(Kills, ServiceKilled,
                         testing::Values(Kill{"engines_die_too", true, false},
                                         Kill{"engines_keep_running", false, false},
                                         Kill{"linked_resolver", true, true},
                                         Kill{"linked_resolver_engines_keep_running", false, true}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
