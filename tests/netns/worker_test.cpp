// The tunnel worker under pressure: concurrent requests, disconnects at
// every point of a connect, and the reconnect series and health monitor
// driven by a manual clock. Fake engines, real routes in the namespace.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine_dir.h"
#include "harness.h"
#include "ip_shim.h"
#include "support/privileged.h"
#include "support/test_log.h"
#include "sys/net.h"
#include "vpn/controller.h"

namespace {

using namespace std::chrono_literals;
using netns::EngineDir;

constexpr const char* kLink = "vless://11111111-2222-3333-4444-555555555555@203.0.113.7:443?type=tcp#S";
constexpr const char* kRefused = "уже подключено или подключается";
constexpr const char* kCancelled = "подключение отменено";

// Polls every 5 ms on the real steady clock, not the test's manual clock, until the condition
// holds or the limit passes. The last check after the deadline means a condition that turns true
// during the final sleep still counts.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Each search starts one past the previous hit, so overlapping matches count too: "aa" in "aaa"
// gives 2.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Answers every HTTP request with a small JSON body while it is up; while it
// is down the port refuses connections. Stands in for the IP echo.
class Echo {
 public:
  // The port comes from a listener opened on port 0 through a temporary that lives only for this
  // expression. The port is then exported in TAVRO_IP_ECHO_URL for the controller's probes. port_
  // is declared before url_ because url_'s initializer reads it.
  Echo() : port_(freePort()), url_("TAVRO_IP_ECHO_URL", "http://127.0.0.1:" + std::to_string(port_) + "/") { Up(); }
  ~Echo() { Down(); }

  // Up can run again after Down, which resets fd_ to -1 and joins the thread, so a new socket and
  // server thread replace the old ones. SO_REUSEADDR lets the rebind to the same port succeed
  // while earlier connections linger.
  void Up() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(fd_, 16), 0);
    // The thread captures the descriptor by value, so a later Up with a new fd_ does not change
    // the socket it serves. Its loop ends when accept4 fails, which Down causes with shutdown.
    server_ = std::jthread([fd = fd_] {
      for (int conn; (conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        char request[4096];
        (void)::recv(conn, request, sizeof request, 0);
        const std::string_view answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 18\r\nConnection: close\r\n\r\n{\"ip\":\"192.0.2.1\"}";
        (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(conn);
      }
    });
  }
  // A second call, as from the destructor after an explicit Down, returns at the fd_ check. The
  // order matters: shutdown wakes the blocked accept, join waits for the thread to leave, and only
  // then is the descriptor closed and forgotten.
  void Down() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    server_.join();
    ::close(fd_);
    fd_ = -1;
  }

 private:
  static int freePort() { return sys::TcpListener::Listen("127.0.0.1", 0)->Port(); }

  int port_;
  testing_support::ScopedEnv url_;
  int fd_ = -1;
  std::jthread server_;
};

// The fixture shares one manual clock with the controller it builds, so timers in the controller
// fire only when a test advances that clock.
class Worker : public testing::Test {
 protected:
  void SetUp() override {
    TAVRO_REQUIRE_NETNS();
    // Taken before any controller exists; expectNothingLeft compares against it after each
    // disconnect.
    before_ = netns::NetworkState();
  }

  // The controller gets the fake engine directory, the test log, the timings and the shared manual
  // clock. Tests call this once, before any helper that reads controller_.
  vpn::Controller& make(vpn::Timings timings = defaultTimings()) {
    controller_.emplace(engine_.Path(), log_.get(), timings, clock_);
    return *controller_;
  }

  // The adapter wait is 300 ms and the probe timeout is 2 s; every other field keeps the default
  // of vpn::Timings.
  static vpn::Timings defaultTimings() {
    vpn::Timings t;
    t.adapterWait = 300ms;
    t.probeTimeout = 2s;
    return t;
  }

  // Everything is as before the test's first connect.
  void expectNothingLeft() {
    // Engines and the adapter are polled because their teardown can finish after Disconnect
    // returns. The network state and the generated config are checked only once.
    EXPECT_TRUE(waitFor([&] { return netns::EnginesRunning(engine_) == 0; })) << "engines left running";
    EXPECT_TRUE(waitFor([] { return !netns::HasLink("tavro0"); })) << "the adapter is left";
    EXPECT_EQ(netns::NetworkState(), before_);
    EXPECT_FALSE(testing_support::Exists(engine_ / "config.gen.json"));
  }

  bool waitForMessage(const std::string& message) {
    return waitFor([&] { return controller_->GetStatus().Message == message; });
  }
  // This counts across the whole log, so earlier lines count too. With times = 2, it waits for a
  // second occurrence.
  bool waitForLog(const std::string& line, std::size_t times = 1) {
    return waitFor([&] { return occurrences(log_.Text(), line) >= times; });
  }

  EngineDir engine_;
  testing_support::TestLog log_;
  std::shared_ptr<vpn::ManualClock> clock_ = std::make_shared<vpn::ManualClock>();
  nlohmann::json before_;
  std::optional<vpn::Controller> controller_;
};

// Four threads spin on go so their Connect calls start at nearly the same moment. The one that
// wins builds the tunnel, and the others must get kRefused.
TEST_F(Worker, OfConcurrentConnectsExactlyOneBuildsTheTunnel) {
  testing_support::TempDir shimDir;
  const netns::IpShim shim(shimDir);
  vpn::Controller& controller = make();

  std::atomic<bool> go = false;
  std::vector<base::Result<>> results(4);
  std::vector<std::jthread> callers;
  for (auto& result : results) {
    callers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      result = controller.Connect(kLink, "S");
    });
  }
  go = true;
  // Clearing the vector joins every jthread, so all four results are written before they are read.
  callers.clear();

  int succeeded = 0;
  for (const auto& result : results) {
    if (result) {
      ++succeeded;
    } else {
      EXPECT_EQ(result.error().Message(), kRefused);
    }
  }
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(controller.GetStatus().State, ipc::ConnState::Connected);
  EXPECT_EQ(netns::EnginesRunning(engine_), 2) << "one engine and one tun2socks";
  int bypassRoutes = 0;
  // This counts the shim-recorded ip commands that mention the server's /32 and carry no "del"
  // argument, that is, additions of the bypass route.
  for (const auto& argv : shim.Commands()) {
    const bool adds = std::find(argv.begin(), argv.end(), "del") == argv.end();
    if (adds && std::find(argv.begin(), argv.end(), "203.0.113.7/32") != argv.end()) ++bypassRoutes;
  }
  EXPECT_EQ(bypassRoutes, 1) << "routing applied once";

  controller.Disconnect();
  expectNothingLeft();
}

// First this measures how long a full connect takes here. Then, for each step 0..12, it starts a
// connect and disconnects after step/12 of that time. For a 600 ms connect, step 6 waits 300 ms.
// The steps run from just after the state leaves Disconnected to about when the connect ends.
TEST_F(Worker, ADisconnectAtAnyPointOfAConnectWinsAndLeavesNothing) {
  vpn::Controller& controller = make();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(controller.Connect(kLink, "S"));
  const auto connectTime = std::chrono::steady_clock::now() - start;
  controller.Disconnect();

  constexpr int kSteps = 12;
  int cancelled = 0;
  for (int step = 0; step <= kSteps; ++step) {
    SCOPED_TRACE("disconnect after " + std::to_string(step) + "/" + std::to_string(kSteps) + " of a connect");
    base::Result<> connected;
    std::jthread connecting([&] { connected = controller.Connect(kLink, "S"); });
    // Waiting for the state to leave Disconnected makes sure the Disconnect comes after the
    // Connect has begun.
    ASSERT_TRUE(waitFor([&] { return controller.GetStatus().State != ipc::ConnState::Disconnected; }));
    std::this_thread::sleep_for(connectTime * step / kSteps);
    controller.Disconnect();
    // This is checked before join: the Disconnect alone must leave the state Disconnected, without
    // waiting for the connecting thread.
    EXPECT_EQ(controller.GetStatus().State, ipc::ConnState::Disconnected) << "as the disconnect answered";
    connecting.join();
    // At late steps the connect may finish before the disconnect, so only a failed connect has to
    // carry kCancelled.
    if (!connected) {
      EXPECT_EQ(connected.error().Message(), kCancelled);
      ++cancelled;
    }
    EXPECT_EQ(controller.GetStatus().State, ipc::ConnState::Disconnected);
    EXPECT_EQ(controller.State(), vpn::TunnelState::Disconnected);
    expectNothingLeft();
  }
  EXPECT_GT(cancelled, 0) << "some disconnects came while the connect was under way";

  // Nothing of those connects comes back later.
  clock_->Advance(10min);
  // The ten-minute advance fires any timer a cancelled connect left behind. The real 200 ms sleep
  // gives such a timer's work time to show before the checks.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(controller.GetStatus().State, ipc::ConnState::Disconnected);
  EXPECT_EQ(netns::EnginesRunning(engine_), 0);
}

TEST_F(Worker, ADisconnectDuringAPendingReconnectionEndsTheSeries) {
  vpn::Controller& controller = make();
  controller.SetKillSwitch(true);
  engine_.XrayMode("die-after 200");
  ASSERT_TRUE(controller.Connect(kLink, "S"));
  ASSERT_TRUE(waitForMessage("Переподключение… (попытка 1 из 3)")) << log_.Text();
  EXPECT_EQ(controller.State(), vpn::TunnelState::Reconnecting);
  // This is the count of engine starts so far; any attempt started after the Disconnect would
  // raise it.
  const auto crashed = engine_.Seen("xray");

  controller.Disconnect();
  EXPECT_EQ(controller.GetStatus().State, ipc::ConnState::Disconnected);
  EXPECT_NE(log_.Text().find("attemptReconnect(): отменено — пользователь уже отключился/переподключился"),
            std::string::npos);
  engine_.XrayMode("serve");
  // With the engine now serving, a still-scheduled attempt would start it and could succeed. The
  // unchanged count shows that none ran.
  clock_->Advance(10min);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(engine_.Seen("xray"), crashed) << "no attempt started after the disconnect";
  EXPECT_EQ(controller.GetStatus().State, ipc::ConnState::Disconnected);
  EXPECT_FALSE(controller.GetStatus().KillSwitchHold) << "no kill switch against the user's wish";
  expectNothingLeft();
}

TEST_F(Worker, TheReconnectSeriesRunsOnTheClock) {
  vpn::Controller& controller = make();
  engine_.XrayMode("die-after 200");
  ASSERT_TRUE(controller.Connect(kLink, "S"));
  ASSERT_TRUE(waitForMessage("Переподключение… (попытка 1 из 3)")) << log_.Text();
  EXPECT_NE(log_.Text().find("watchProcesses(): туннель неожиданно завершился: fake xray: dying on purpose"),
            std::string::npos);
  EXPECT_EQ(netns::EnginesRunning(engine_), 0) << "the dead tunnel's processes were stopped";
  EXPECT_FALSE(netns::HasLink("tavro0"));
  // From here on, each attempt's engine exits at once with status 3, as the final log line
  // records.
  engine_.XrayMode("silent-exit");  // every attempt fails

  const auto started = std::chrono::steady_clock::now();
  // Advancing by each delay runs the next attempt, and its failure shows the following status.
  // After 5 s, attempt 1 fails and the status names attempt 2. After 15 s more, attempt 2 fails.
  // After 30 s more, the series gives up.
  const std::pair<std::chrono::seconds, const char*> steps[] = {
      {5s, "Переподключение… (попытка 2 из 3)"},
      {15s, "Переподключение… (попытка 3 из 3)"},
      {30s, "Не удалось восстановить соединение после 3 попыток"},
  };
  for (int i = 0; i < 3; ++i) {
    clock_->Advance(steps[i].first - 1ms);
    std::this_thread::sleep_for(50ms);
    // One millisecond short of the delay, the count of failure lines must still equal the number
    // of attempts already run.
    EXPECT_EQ(occurrences(log_.Text(), "не удалась"), static_cast<std::size_t>(i)) << "no attempt before its time";
    clock_->Advance(1ms);
    ASSERT_TRUE(waitForMessage(steps[i].second)) << controller.GetStatus().Message << "\n" << log_.Text();
    EXPECT_NE(log_.Text().find("attemptReconnect(): попытка " + std::to_string(i + 1) + " не удалась: "),
              std::string::npos);
  }
  // The series spans 50 s of simulated time, so finishing in under 5 s of real time shows the
  // delays came from the manual clock.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the delays came from the clock";
  EXPECT_NE(log_.Text().find("attemptReconnect(): попытки исчерпаны (3), причина: движок завершился сразу после "
                             "запуска (exit status 3)"),
            std::string::npos);
  EXPECT_EQ(controller.GetStatus().State, ipc::ConnState::Error);
  // After a failed series, the reported status is Error while the tunnel itself is Disconnected.
  EXPECT_EQ(controller.State(), vpn::TunnelState::Disconnected);
  expectNothingLeft();

  engine_.XrayMode("serve");
  ASSERT_TRUE(controller.Connect(kLink, "S")) << "a connect after the series works";
  controller.Disconnect();
}

TEST_F(Worker, TheHealthMonitorNeedsTwoFailedProbesInARow) {
  Echo echo;
  vpn::Controller& controller = make();
  ASSERT_TRUE(controller.Connect(kLink, "S"));
  const std::string ok = "probeInternet(): ok";
  const std::string failed = "healthMonitor(): проверка связи не прошла";

  // The first probe is due 800 ms after connecting; later advances of 20 s each bring one more
  // probe.
  clock_->Advance(800ms);  // the first probe
  ASSERT_TRUE(waitFor([&] { return controller.GetStatus().InternetOK == true; })) << log_.Text();
  EXPECT_EQ(controller.GetStatus().ExitIP, "192.0.2.1");

  echo.Down();
  clock_->Advance(20s);
  ASSERT_TRUE(waitForLog(failed + " (1 подряд)")) << log_.Text();
  echo.Up();
  clock_->Advance(20s);
  // This is the second ok line in the log, counting the first probe's.
  ASSERT_TRUE(waitForLog(ok, 2)) << "a good probe resets the count";
  echo.Down();
  clock_->Advance(20s);
  // The count is back to 1 rather than 2, which shows the good probe in between reset it, and one
  // failure alone keeps the tunnel Connected.
  ASSERT_TRUE(waitForLog(failed + " (1 подряд)", 2)) << log_.Text();
  EXPECT_EQ(controller.GetStatus().State, ipc::ConnState::Connected);
  clock_->Advance(20s);
  ASSERT_TRUE(waitForLog(failed + " (2 подряд)")) << log_.Text();
  ASSERT_TRUE(waitForMessage("Переподключение… (попытка 1 из 3)")) << log_.Text();
  EXPECT_NE(log_.Text().find("(причина: нет интернета через туннель)"), std::string::npos);

  // The attempt reconnects; only the first probe that gets through ends the series.
  echo.Up();
  // 5 s is the delay before the first attempt of the series.
  clock_->Advance(5s);
  ASSERT_TRUE(waitFor([&] { return controller.GetStatus().State == ipc::ConnState::Connected; })) << log_.Text();
  controller.Disconnect();
  expectNothingLeft();
}

// A stand-in `nft` first on PATH that fails every run, as on a machine
// without nftables.
class FailingNft {
 public:
  // dir_ is declared before path_, so it exists when path_'s initializer reads it. The temp
  // directory goes first on PATH, ahead of the inherited value, or an empty string if PATH is
  // unset.
  FailingNft() : path_("PATH", dir_.Path() + ":" + std::string(getenv("PATH") ? getenv("PATH") : "")) {
    testing_support::WriteFile(dir_ / "nft", "#!/bin/sh\necho 'nft: injected failure' >&2\nexit 1\n");
    // Without the execute bit, the script would not run as nft.
    chmod((dir_ / "nft").c_str(), 0755);
  }

 private:
  testing_support::TempDir dir_;
  testing_support::ScopedEnv path_;
};

// Listing succeeds only while the table exists; any exception from netns::Run counts as the table
// being absent.
bool trafficBlockInPlace() {
  try {
    netns::Run({"nft", "list", "table", "inet", "tavro_block"});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

class WorkerKillSwitch : public Worker {
 protected:
  // Connects, loses the tunnel and lets every attempt of the series fail;
  // onceLost runs when the tunnel is lost.
  void loseTheTunnelForGood(const std::function<void()>& onceLost = [] {}) {
    // This uses controller_, so the test must call make before calling it.
    controller_->SetKillSwitch(true);
    engine_.XrayMode("die-after 200");
    ASSERT_TRUE(controller_->Connect(kLink, "S"));
    ASSERT_TRUE(waitForMessage("Переподключение… (попытка 1 из 3)")) << log_.Text();
    onceLost();
    engine_.XrayMode("silent-exit");
    for (int attempt = 1; attempt <= 3; ++attempt) {
      // The clock moves only once the attempt's time is set.
      ASSERT_TRUE(waitForMessage("Переподключение… (попытка " + std::to_string(attempt) + " из 3)")) << log_.Text();
      // 30 s covers the longest delay of the series, so one advance starts any of the three
      // attempts.
      clock_->Advance(30s);
      ASSERT_TRUE(waitForLog("attemptReconnect(): попытка " + std::to_string(attempt) + " не удалась")) << log_.Text();
    }
    ASSERT_TRUE(waitForLog("attemptReconnect(): попытки исчерпаны"));
  }
};

TEST_F(WorkerKillSwitch, AFailedHoldIsHeldByThePacketFilterAndLeavesNothingInTheWay) {
  testing_support::TempDir shimDir;
  const netns::IpShim shim(shimDir);
  vpn::Controller& controller = make();
  // The failure is armed only after the tunnel is lost, so the first connect routes normally.
  loseTheTunnelForGood([&] { shim.FailOn("128.0.0.0/1"); });  // the hold's routing step fails

  ASSERT_TRUE(waitFor([&] { return controller.GetStatus().KillSwitchHold; })) << log_.Text();
  EXPECT_EQ(controller.GetStatus().Message, "Kill switch: трафик заблокирован — подключитесь заново или отключите VPN");
  EXPECT_NE(log_.Text().find("engageKillSwitch(): настройка маршрутизации: "), std::string::npos);
  EXPECT_EQ(controller.State(), vpn::TunnelState::Blocked);
  EXPECT_TRUE(trafficBlockInPlace());
  // No engine may stay running under the hold, including tun2socks, which would otherwise hold the
  // adapter.
  EXPECT_EQ(netns::EnginesRunning(engine_), 0) << "no lone tun2socks holds the adapter";

  // A pattern that no command carries switches off the injected failure before the reconnect.
  shim.FailOn("no command has these arguments");
  engine_.XrayMode("serve");
  const auto connected = controller.Connect(kLink, "S");
  ASSERT_TRUE(connected) << connected.error().Message();
  EXPECT_FALSE(trafficBlockInPlace()) << "the block comes down once the tunnel is up";
  controller.Disconnect();
  expectNothingLeft();
}

TEST_F(WorkerKillSwitch, WithoutAPacketFilterAFailedHoldSaysTrafficGoesDirect) {
  testing_support::TempDir shimDir;
  const netns::IpShim shim(shimDir);
  // With nft failing as well as the routing step, the hold has no packet filter to fall back on.
  // So KillSwitchHold stays false, and the message names the failed step.
  const FailingNft nft;
  vpn::Controller& controller = make();
  loseTheTunnelForGood([&] { shim.FailOn("128.0.0.0/1"); });

  ASSERT_TRUE(waitFor([&] {
    return controller.GetStatus().Message.starts_with("Не удалось восстановить соединение, и");
  })) << controller.GetStatus().Message
      << "\n"
      << log_.Text();
  EXPECT_NE(controller.GetStatus().Message.find("(настройка маршрутизации)"), std::string::npos);
  EXPECT_FALSE(controller.GetStatus().KillSwitchHold);
  EXPECT_EQ(netns::EnginesRunning(engine_), 0) << "no lone tun2socks holds the adapter";

  shim.FailOn("no command has these arguments");
  engine_.XrayMode("serve");
  const auto connected = controller.Connect(kLink, "S");
  ASSERT_TRUE(connected) << connected.error().Message();
  controller.Disconnect();
  expectNothingLeft();
}

TEST_F(WorkerKillSwitch, AConnectFromTheHoldThatFailsHoldsAgain) {
  vpn::Controller& controller = make();
  loseTheTunnelForGood();
  ASSERT_TRUE(waitFor([&] { return controller.GetStatus().KillSwitchHold; })) << log_.Text();

  // The engine is still in silent-exit mode, so this connect fails. The block must stay in place
  // through and after it.
  const auto failed = controller.Connect(kLink, "S");  // the engine still fails
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "движок завершился сразу после запуска (exit status 3)");
  EXPECT_TRUE(controller.GetStatus().KillSwitchHold) << controller.GetStatus().Message;
  EXPECT_EQ(controller.State(), vpn::TunnelState::Blocked);
  EXPECT_TRUE(trafficBlockInPlace()) << "no moment without protection";

  controller.Disconnect();
  // Disconnecting from the hold removes the packet-filter block.
  EXPECT_FALSE(trafficBlockInPlace());
  expectNothingLeft();
}

TEST_F(WorkerKillSwitch, TheSeriesReachesANamedServerAtItsLastAddress) {
  // The name is known only until the tunnel is lost; under the block it
  // could not be looked up anyway.
  const std::string hosts = testing_support::ReadFile("/etc/hosts");
  // The name resolves only until the tunnel is lost. After the hosts file is restored, the attempt
  // has to use the address recorded at connect time.
  testing_support::WriteFile("/etc/hosts", hosts + "203.0.113.8 vpn.test\n");
  vpn::Controller& controller = make();
  controller.SetKillSwitch(true);
  engine_.XrayMode("die-after 200");
  ASSERT_TRUE(controller.Connect("vless://11111111-2222-3333-4444-555555555555@vpn.test:443?type=tcp#S", "S"));
  ASSERT_TRUE(waitForMessage("Переподключение… (попытка 1 из 3)")) << log_.Text();
  testing_support::WriteFile("/etc/hosts", hosts);
  engine_.XrayMode("serve");

  clock_->Advance(5s);
  ASSERT_TRUE(waitFor([&] { return controller.GetStatus().State == ipc::ConnState::Connected; })) << log_.Text();
  // Exactly one route for the old address shows the bypass was added again from the recorded
  // address.
  EXPECT_EQ(netns::IpJson({"-4", "route", "show", "203.0.113.8/32"}).size(), 1u) << "the bypass to the old address";
  controller.Disconnect();
  expectNothingLeft();
}

TEST_F(Worker, AServerNameThatResolvesToThisMachineIsABadConfigurationAndLeavesNothing) {
  const std::string hosts = testing_support::ReadFile("/etc/hosts");
  // The destructor restores the hosts file on every exit from the test, including a failed ASSERT.
  struct RestoreHosts {
    const std::string& text;
    ~RestoreHosts() { testing_support::WriteFile("/etc/hosts", text); }
  } restore{hosts};
  struct Case {
    const char* address;
    std::string error;
  };
  const Case cases[] = {
      {netns::kLocal,
       std::string("Некорректный конфиг сервера: адрес ") + netns::kLocal + " принадлежит этому компьютеру"},
      {"127.0.0.2", "Некорректный конфиг сервера: адрес 127.0.0.2 недопустим для сервера"},
  };
  vpn::Controller& controller = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    testing_support::WriteFile("/etc/hosts", hosts + c.address + " vpn.test\n");
    const auto connected =
        controller.Connect("vless://11111111-2222-3333-4444-555555555555@vpn.test:443?type=tcp#S", "S");
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().Message(), c.error);
    EXPECT_EQ(controller.GetStatus().State, ipc::ConnState::Error);
    EXPECT_EQ(controller.GetStatus().Message, c.error);
    // The two cases have different errors, so each must appear in the log exactly once.
    EXPECT_EQ(occurrences(log_.Text(), "routing: IP сервера отклонён: " + c.error), 1u) << log_.Text();
    expectNothingLeft();
    const auto journal = vpn::Journal(engine_ / "tunnel.journal").Entries();
    ASSERT_TRUE(journal) << journal.error().Message();
    // An empty journal shows the rejected connect left no engine or change recorded for cleanup.
    EXPECT_TRUE(journal->empty()) << "every engine and change is struck off";
  }
}

}  // namespace
