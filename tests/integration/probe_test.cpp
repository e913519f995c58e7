// The internet probe and the speed test against misbehaving servers,
// through the fake engine's SOCKS5 entry, all on loopback.

#include "vpn/probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/vless.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_log.h"
#include "sys/http.h"
#include "sys/net.h"
#include "sys/process.h"
#include "vpn/proc.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Binding port 0 makes the kernel pick a free loopback port. The listener closes when this
// function returns, so the HTTPS server started next can bind that port.
int freePort() {
  auto listener = sys::TcpListener::Listen("127.0.0.1", 0);
  return listener->Port();
}

// The fake engine with its SOCKS5 entry, and the HTTPS test server.
class ProbeServers : public testing::Test {
 protected:
  // The CA comes first because the server's certificate and key are made from it. caVar_ keeps
  // TAVRO_CA_FILE pointing at that CA for as long as the fixture lives, so the probe accepts the
  // test server's certificate.
  void SetUp() override {
    const auto ca = testing_support::MakeTestCA(dir_.Path(), {"127.0.0.1"});
    caVar_.emplace("TAVRO_CA_FILE", ca.caFile);
    webPort_ = freePort();
    auto web = sys::Process::Start(
        {.program = TAVRO_HTTPS_SERVER, .args = {"127.0.0.1", std::to_string(webPort_), ca.certFile, ca.keyFile}});
    ASSERT_TRUE(web);
    web_ = *web;
    // Polls every 10 ms, up to 500 times (about 5 s), for the server's "listening" line. It stops
    // early if the process exits, and the assertion below then prints whatever the process wrote.
    for (int i = 0; i < 500 && web_->Output().find("listening") == std::string::npos && !web_->Done(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(web_->Output().find("listening"), std::string::npos) << web_->Output();

    auto socks = core::NewLocalSocks();
    ASSERT_TRUE(socks);
    socks_ = *socks;
    // The link only supplies the config; the SOCKS5 port, user and password written into it are
    // the ones the tests then use to reach the engine.
    const auto link = core::ParseVless("vless://id@203.0.113.7:1");
    testing_support::WriteFile(dir_ / "config.json",
                               *core::BuildXrayConfig(*link, false, "", socks_.Port, socks_.User, socks_.Pass, true));
    auto engine = vpn::startProc(TAVRO_FAKE_XRAY, {"run", "-config", dir_ / "config.json"}, dir_.Path(), std::nullopt);
    ASSERT_TRUE(engine);
    engine_ = *engine;
    // Blocks until the SOCKS5 port accepts connections or the engine exits, so no test dials an
    // engine that is still starting.
    ASSERT_TRUE(vpn::waitLocalPortOrExit(socks_.Port, {}, *engine_));
  }

  void TearDown() override {
    // A pointer is still null when SetUp stopped before starting that process, so only the
    // processes that did start are killed.
    for (const auto& proc : {engine_, web_}) {
      if (proc) (void)proc->Kill();
    }
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(webPort_) + path; }

  testing_support::TempDir dir_;
  std::optional<testing_support::ScopedEnv> caVar_;
  int webPort_ = 0;
  core::LocalSocks socks_;
  std::shared_ptr<sys::Process> web_;
  std::shared_ptr<sys::Process> engine_;
};

// Any HTTP answer counts as reached, including a 500, a body that is not JSON and a body that
// never ends; only a server that never answers does not. The exit IP is taken from the body even
// on a 500, and it stays empty when the body cannot be read as the expected reply.
TEST_F(ProbeServers, AnyAnswerCountsAsReached) {
  struct Case {
    const char* path;
    bool reached;
    const char* exitIP;
  };
  const Case cases[] = {
      {"/echo", true, "127.0.0.1"}, {"/status500", true, "192.0.2.55"}, {"/not-json", true, ""}, {"/endless", true, ""},
      {"/hang", false, ""},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    const vpn::ProbeResult result = vpn::probeInternet(socks_, url(c.path), 1500ms, nullptr);
    // The probe's limit is 1500 ms, and one extra second of slack covers the proxy handshake and
    // the teardown of the connection.
    EXPECT_LT(Clock::now() - start, 2500ms) << c.path << ": the probe keeps to its time limit";
    EXPECT_EQ(result.reached, c.reached) << c.path;
    EXPECT_EQ(result.exitIP, c.exitIP) << c.path;
  }
}

TEST_F(ProbeServers, WithoutAnEngineTheProbeFailsAndSoDoesTheSpeedTest) {
  // A default-constructed LocalSocks names no running SOCKS5 entry, so both calls fail.
  const core::LocalSocks never{};
  EXPECT_FALSE(vpn::probeInternet(never, url("/echo"), 1s, nullptr).reached);
  const auto rate = vpn::speedTest(never, url("/file"), 1s, nullptr);
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error().Message(), "не удалось измерить скорость");

  // Same port and user but a different password: the engine refuses the SOCKS5 login, and the
  // probe reports not reached.
  core::LocalSocks wrongPassword = socks_;
  wrongPassword.Pass = "0000";
  EXPECT_FALSE(vpn::probeInternet(wrongPassword, url("/echo"), 1s, nullptr).reached);
}

TEST_F(ProbeServers, SpeedTestReadsTheFirstEightMillionBytes) {
  const auto rate = vpn::speedTest(socks_, url("/file"), 20s, nullptr);
  ASSERT_TRUE(rate) << rate.error().Message();
  EXPECT_GT(*rate, 0);

  // A server that ignores Range and sends 100 MB: reading stops at the limit.
  const auto body = sys::HttpDo({.url = url("/norange"),
                                 .deadline = 20s,
                                 .proxy = "socks5h://127.0.0.1:" + std::to_string(socks_.Port),
                                 .proxyUser = socks_.User,
                                 .proxyPass = socks_.Pass,
                                 .caFile = dir_ / "ca.pem",
                                 .bodyLimit = vpn::kSpeedTestBytes,
                                 .keepBody = false});
  // The transfer ends at the cap without an error: limited is set and received equals the cap
  // exactly, not the 100 MB the server offers.
  EXPECT_FALSE(body.error);
  EXPECT_TRUE(body.limited);
  EXPECT_EQ(body.received, vpn::kSpeedTestBytes);
  EXPECT_TRUE(vpn::speedTest(socks_, url("/norange"), 20s, nullptr));
}

TEST_F(ProbeServers, AStalledDownloadStillYieldsARateAtTheDeadline) {
  const testing_support::TestLog log;
  const auto start = Clock::now();
  // The server sends 1,000,000 bytes and then stalls, so the download hits the 1500 ms deadline,
  // and a rate is still returned from the bytes read so far.
  const auto rate = vpn::speedTest(socks_, url("/stall"), 1500ms, log.get());
  const std::chrono::duration<double> took = Clock::now() - start;
  ASSERT_TRUE(rate) << rate.error().Message();
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 3s);
  // 1,000,000 bytes arrived before the stall.
  EXPECT_NEAR(*rate * took.count() * 1'000'000 / 8, 1'000'000, 50'000);
  // The read error at the deadline is logged, but it does not turn the result into a failure.
  EXPECT_NE(log.Text().find("SpeedTest(): чтение: "), std::string::npos);
}

}  // namespace
