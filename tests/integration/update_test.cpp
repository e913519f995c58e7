// The update check against local HTTPS servers.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "sys/net.h"
#include "sys/process.h"
#include "update/checker.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class VersionHosts : public testing::Test {
 protected:
  void SetUp() override {
    const auto ca = testing_support::MakeTestCA(dir_.Path(), {"127.0.0.1"});
    caVar_.emplace("TAVRO_CA_FILE", ca.caFile);
    std::filesystem::create_directories(dir_ / "files");
    // The listener is a temporary destroyed at the end of this statement, so the port the system
    // picked for port 0 is free again for the server process to bind.
    port_ = sys::TcpListener::Listen("127.0.0.1", 0)->Port();
    auto web =
        sys::Process::Start({.program = TAVRO_HTTPS_SERVER,
                             .args = {"127.0.0.1", std::to_string(port_), ca.certFile, ca.keyFile, dir_ / "files"}});
    ASSERT_TRUE(web);
    web_ = *web;
    // Polls up to 500 times at 10 ms, about 5 s, for the server to print "listening". If it never
    // does, setup goes on and the tests fail on their own requests.
    for (int i = 0; i < 500 && web_->Output().find("listening") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  void TearDown() override { (void)web_->Kill(); }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  void publish(const std::string& name, const std::string& json) const {
    testing_support::WriteFile(dir_ / ("files/" + name), json);
  }
  // Sets the checker's host list, primary first, comma-separated. emplace destroys any earlier
  // ScopedEnv before making the new one, so a second call in one test replaces the list.
  void hosts(const std::string& primary, const std::string& mirror) {
    urlsVar_.emplace("TAVRO_VERSION_URLS", url(primary) + "," + url(mirror));
  }

  testing_support::TempDir dir_;
  std::optional<testing_support::ScopedEnv> caVar_;
  std::optional<testing_support::ScopedEnv> urlsVar_;
  int port_ = 0;
  std::shared_ptr<sys::Process> web_;
};

TEST_F(VersionHosts, AFailingPrimaryLeavesItToTheMirror) {
  // The installer URL names another host, yet the test expects its path and query on the fixture's
  // server. minSupportedVersion equal to version makes the offer mandatory.
  publish("newer.json",
          R"({"version":"1.2.5","installerUrl":"https://elsewhere.example/file?x=1","changelog":"Исправления",)"
          R"("minSupportedVersion":"1.2.5"})");
  hosts("/status503", "/files/newer.json");
  const auto found = update::Check();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Version, "1.2.5");
  EXPECT_EQ(found->Changelog, "Исправления");
  EXPECT_TRUE(found->Mandatory);
  EXPECT_EQ(found->InstallerURL, url("/file?x=1")) << "fetched from the host that served the file";
  EXPECT_EQ(found->SizeBytes, 100'000'000) << "the size comes from a HEAD request";
}

// The primary never answers. The check must spend at least 4.9 s on it (the five-second limit less
// timer slack) and under 8 s in all, mirror included.
TEST_F(VersionHosts, AHungPrimaryIsGivenUpAfterFiveSeconds) {
  // No minSupportedVersion gives a non-mandatory offer, and the relative installerUrl is resolved
  // against the serving host.
  publish("newer.json", R"({"version":"1.3","installerUrl":"/app/tavro.exe"})");
  hosts("/hang", "/files/newer.json");
  const auto start = Clock::now();
  const auto found = update::Check();
  const auto took = Clock::now() - start;
  ASSERT_TRUE(found);
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  EXPECT_FALSE(found->Mandatory);
  EXPECT_EQ(found->InstallerURL, url("/app/tavro.exe"));
}

// The primary's 1.2.4 counts as not newer, so Check returns empty at once. Finishing under 3 s
// shows that the hanging mirror was never tried.
TEST_F(VersionHosts, AVersionThatIsNotNewerEndsTheCheck) {
  publish("same.json", R"({"version":"1.2.4","installerUrl":"/x"})");
  hosts("/files/same.json", "/hang");
  const auto start = Clock::now();
  EXPECT_FALSE(update::Check());
  EXPECT_LT(Clock::now() - start, 3s) << "the mirror is not asked";
}

// Each pair yields no offer. HTML is not JSON, a file without installerUrl is dropped despite its
// high version, and "v2.0.0" parses as 0.0.0.
TEST_F(VersionHosts, UnusableFilesAreSkipped) {
  publish("broken.json", "<html>");
  publish("no-installer.json", R"({"version":"9.9.9"})");
  publish("v-prefixed.json", R"({"version":"v2.0.0","installerUrl":"/x"})");
  hosts("/files/broken.json", "/files/no-installer.json");
  EXPECT_FALSE(update::Check());
  hosts("/files/no-installer.json", "/files/v-prefixed.json");
  EXPECT_FALSE(update::Check()) << "a leading v reads as 0.0.0";
}

}  // namespace
