// App against the development backend and a scripted stand-in of the
// service on a local socket.

#include "app/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "app/methods.h"
#include "app_fixture.h"
#include "support/temp_dir.h"
#include "sys/http.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

using app_testing::AppFixture;
using app_testing::Page;

TEST_F(AppFixture, WithoutASessionNothingIsContacted) {
  app::App a;
  Page page;
  a.startup(page.host());
  for (const char* method : {"Connect", "LinkTelegram", "LinkEmail", "ResendEmailVerification", "CancelEmailLink"}) {
    const auto args = std::string(method) == "LinkEmail"      ? nlohmann::json{"a@b.c", "password1"}
                      : std::string(method) == "LinkTelegram" ? nlohmann::json{"123"}
                                                              : nlohmann::json::array();
    const auto result = app::Call(a, method, args);
    ASSERT_FALSE(result) << method;
    EXPECT_EQ(result.error().Message(), "нет активной сессии") << method;
  }
  // The log is checked only after the loop, so none of the five refusals may add an entry.
  EXPECT_TRUE(a.events().All().empty()) << "a refused connect records nothing";
  // No "POST" in the backend's captured output is taken to mean that no request was sent.
  EXPECT_EQ(backend_->Output().find("POST"), std::string::npos);
  EXPECT_FALSE(a.IsLinked());
  EXPECT_FALSE(a.IsOnboardingSeen());
  // The onboarding flag can be set and read without a session.
  a.MarkOnboardingSeen();
  EXPECT_TRUE(a.IsOnboardingSeen());
}

TEST_F(AppFixture, SignInConnectAndDisconnectThroughTheService) {
  const auto service = healthyService();
  // A 100 ms poll keeps status changes well inside the roughly two seconds that sawState waits.
  app::App a({.poll = 100ms});
  Page page;
  a.startup(page.host());

  // A code the backend rejects must come back as an error, not as a token.
  const auto wrong = app::Call(a, "AuthByCode", {"000000"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "Неверный или устаревший код") << "the server's detail without emoji";

  const auto token = app::Call(a, "AuthByCode", {newCode()});
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_TRUE(a.IsLinked());
  const std::string tokenFile = dir_ / "config/Tavro/token.bin";
  ASSERT_TRUE(testing_support::Exists(tokenFile));
  // 0600 is octal: the owner may read and write the token file, and nobody else has any access.
  EXPECT_EQ(testing_support::ModeOf(tokenFile), 0600u);
  EXPECT_TRUE(a.IsOnboardingSeen()) << "a signed-in user never sees the introduction";

  ASSERT_TRUE(app::Call(a, "Connect", nlohmann::json::array()));
  EXPECT_EQ(link_, "vless://00000000-0000-0000-0000-000000000000@203.0.113.7:443?type=tcp&security=none#Dev");
  // All() lists the newest entry first, as the later checks in this file also rely on, so front()
  // is the entry this Connect added.
  const auto events = a.events().All();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().Type, "vpn_connected");
  EXPECT_EQ(events.front().Message, "Подключено к Германия");
  const auto status = app::Call(a, "GetVpnStatus", nlohmann::json::array());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "connected");
  // Polls the recording page up to 200 times at 10 ms, which is about 2 s. Only the last
  // "vpn:status" event is compared. The page is filled while the test runs, so it is read under
  // page.mu.
  const auto sawState = [&](const char* state) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(page.mu);
        if (!page.events.empty() && page.events.back().first == "vpn:status" &&
            page.events.back().second["state"] == state) {
          return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(sawState("connected"));

  a.Disconnect();
  // Disconnect must record its event before it returns, so this is checked without waiting.
  EXPECT_EQ(a.events().All().front().Type, "vpn_disconnected");
  ASSERT_TRUE(sawState("disconnected"));
  // At a 100 ms poll this allows about three more status reads. An app that emitted on every poll
  // rather than on every change would add extra "disconnected" entries.
  std::this_thread::sleep_for(300ms);  // a few more polls of an unchanged status
  std::vector<std::string> states;
  {
    std::lock_guard lock(page.mu);
    for (const auto& [event, data] : page.events) {
      if (event == "vpn:status") states.push_back(data["state"]);
    }
  }
  // The first "disconnected" is the status reported before Connect, so each of the three states
  // appears exactly once.
  EXPECT_EQ(states, (std::vector<std::string>{"disconnected", "connected", "disconnected"})) << "one event per change";

  a.Logout();
  EXPECT_FALSE(a.IsLinked());
  EXPECT_FALSE(testing_support::Exists(tokenFile));
}

TEST_F(AppFixture, AnExpiredSessionIsRecordedAsTheUserReadsIt) {
  const auto service = healthyService();
  app::App a;
  ASSERT_TRUE(a.AuthByCode(newCode()));
  // Tells the development backend to answer later API calls with 401. caFile trusts the backend's
  // own certificate authority for this direct request.
  ASSERT_EQ(sys::HttpDo({.url = base() + "dev/fail",
                         .method = "POST",
                         .body = R"({"status":401})",
                         .caFile = dir_ / "backend/ca.pem"})
                .status,
            200);
  // The user-facing error and the recorded vpn_error entry must carry the same text.
  const auto connected = a.Connect();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().Message(), "Сессия истекла — войдите заново.");
  EXPECT_EQ(a.events().All().front().Type, "vpn_error");
  EXPECT_EQ(a.events().All().front().Message, "Сессия истекла — войдите заново.");
}

TEST_F(AppFixture, WithoutAServiceTheInstallationAsksForRights) {
  std::filesystem::create_directories(dir_ / "bin");
  // The stub pkexec appends its arguments to pkexec.log, prints a dismissal on stderr and exits
  // with 126. This imitates a user who closes the rights prompt.
  testing_support::WriteFile(
      dir_ / "bin/pkexec", "#!/bin/sh\necho \"pkexec $*\" >> \"" + dir_ / "pkexec.log" +
                               "\"\necho 'Error executing command as another user: Request dismissed' >&2\nexit 126\n");
  chmod((dir_ / "bin/pkexec").c_str(), 0755);
  // Putting the stub's directory first in PATH makes the app run it instead of any real pkexec.
  env_.emplace_back("PATH", dir_ / "bin:" + std::string(getenv("PATH")));
  env_.emplace_back("TAVRO_SYSTEMD_UNIT_DIR", dir_ / "units");
  app::App a;
  ASSERT_TRUE(a.AuthByCode(newCode()));
  // The 3 s bound fails if the app goes on waiting for the service after pkexec has already
  // refused.
  const auto start = std::chrono::steady_clock::now();
  const auto connected = a.Connect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "a refusal does not wait for the service";
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().Message(),
            "не удалось запросить права администратора: Error executing command as another user: Request dismissed");
  // Installing the service is asked for through pkexec with "-install-service" among the
  // arguments.
  EXPECT_NE(testing_support::ReadFile(dir_ / "pkexec.log").find("-install-service"), std::string::npos);
  EXPECT_EQ(a.events().All().front().Type, "vpn_error");
}

TEST_F(AppFixture, AdBlockingReconnectsAndTheTrayTogglesABlock) {
  const auto service = healthyService();
  app::App a;
  ASSERT_TRUE(a.AuthByCode(newCode()));
  ASSERT_TRUE(a.Connect());
  {
    // methods_ is shared with the scripted service and guarded by mu_. Clearing it leaves only the
    // calls that SetAdBlock causes.
    std::lock_guard lock(mu_);
    methods_.clear();
  }
  ASSERT_TRUE(a.SetAdBlock(false));
  {
    std::lock_guard lock(mu_);
    // The setting is sent first, then the tunnel is taken down, checked with ping and brought up
    // again.
    EXPECT_EQ(methods_, (std::vector<std::string>{"set_ad_block", "disconnect", "ping", "connect"}));
  }
  // Newest first: the reconnect's vpn_connected sits above config_refreshed.
  EXPECT_EQ(a.events().All()[0].Type, "vpn_connected");
  EXPECT_EQ(a.events().All()[1].Type, "config_refreshed");

  // A held kill switch: the tray's toggle disconnects.
  {
    std::lock_guard lock(mu_);
    // The status is reset to its defaults before the error state and the held flag are set, so
    // nothing from the earlier connection remains.
    status_ = ipc::Status{};
    status_.State = ipc::ConnState::Error;
    status_.KillSwitchHold = true;
    methods_.clear();
  }
  a.ToggleFromTray();
  {
    std::lock_guard lock(mu_);
    // The toggle reads the status first. A held kill switch leads to disconnect even though the
    // state is Error.
    EXPECT_EQ(methods_, (std::vector<std::string>{"status", "disconnect"}));
  }
  // Disconnected: the toggle connects.
  a.ToggleFromTray();
  EXPECT_EQ(a.events().All().front().Type, "vpn_connected");

  // A forced refresh leaves the same two newest entries as the ad-block reconnect.
  ASSERT_TRUE(a.ForceRefreshConfig());
  const auto events = a.events().All();
  EXPECT_EQ(events[0].Type, "vpn_connected");
  EXPECT_EQ(events[1].Type, "config_refreshed");
}

TEST_F(AppFixture, DeepLinkCodes) {
  // linkWindow bounds how long after OpenBotForCode a deep-link code is taken for linking.
  app::App a({.linkWindow = 300s});
  Page page;
  a.startup(page.host());
  a.HandleDeepLinkCode("111111");  // signed out: the page signs in with it
  ASSERT_TRUE(a.AuthByCode(newCode()));
  a.HandleDeepLinkCode("222222");  // signed in, nothing asked for: no linking
  a.OpenBotForCode();
  a.HandleDeepLinkCode(newCode());  // asked for: links Telegram
  a.HandleDeepLinkCode(newCode());  // one code per request
  std::lock_guard lock(page.mu);
  // The bot link is opened exactly once, by OpenBotForCode.
  ASSERT_EQ(page.opened, (std::vector<std::string>{"https://t.me/TestBot?start=getcode"}));
  std::vector<std::string> got;
  for (const auto& [event, data] : page.events) {
    // Status events are skipped, and string payloads are appended to the event name so each entry
    // can be compared as one string.
    if (event != "vpn:status") got.push_back(event + (data.is_string() ? " " + data.get<std::string>() : ""));
  }
  // Four events: two codes passed on to the page, the linking, and then a fourth code passed on
  // again because the request was already used.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "deeplink:code 111111");
  EXPECT_EQ(got[1], "deeplink:code 222222");
  EXPECT_EQ(got[2], "deeplink:linked");
  // Only the prefix is compared, since newCode() gives a fresh value each run.
  EXPECT_TRUE(got[3].starts_with("deeplink:code "));
}

TEST_F(AppFixture, TheRegistryKnowsEveryMethodAndItsArguments) {
  app::App a;
  for (const char* name :
       {"IsLinked", "Connect", "Disconnect", "GetVpnStatus", "SetAdBlock", "SetKillSwitch", "IsLoggingEnabled",
        "SetLoggingEnabled", "SpeedTest", "HandleDeepLinkCode", "InstallService"}) {
    const auto names = app::MethodNames();
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  EXPECT_EQ(app::Call(a, "Nope", nlohmann::json::array()).error().Message(), "неизвестный метод Nope");
  // "yes" is a string where a bool is expected, so the call is refused by argument checking before
  // the method runs.
  EXPECT_EQ(app::Call(a, "SetAdBlock", {"yes"}).error().Message(), "неверные аргументы метода SetAdBlock");
  EXPECT_EQ(*app::Call(a, "IsLinked", nlohmann::json::array()), false);

  ASSERT_TRUE(app::Call(a, "SetLoggingEnabled", {true})) << "succeeds without a service";
  EXPECT_EQ(*app::Call(a, "IsLoggingEnabled", nlohmann::json::array()), true);
  // With no service reachable, the status reads as disconnected rather than as an error.
  EXPECT_EQ((*app::Call(a, "GetVpnStatus", nlohmann::json::array()))["state"], "disconnected");
}

TEST_F(AppFixture, LogoutTakesDownAnyTunnelButAPlainDisconnectedOne) {
  const auto service = healthyService();
  app::App a;
  struct Case {
    ipc::ConnState state;
    bool hold;
    bool disconnects;
  };
  // Only a plain Disconnected state without a held kill switch skips the disconnect. Disconnected
  // with a hold still gets one.
  const Case cases[] = {
      {ipc::ConnState::Connected, false, true},     {ipc::ConnState::Connecting, false, true},
      {ipc::ConnState::Error, true, true},          {ipc::ConnState::Disconnected, true, true},
      {ipc::ConnState::Disconnected, false, false},
  };
  for (const auto& c : cases) {
    // Each case signs in afresh, because the previous case's Logout ended the session.
    ASSERT_TRUE(a.AuthByCode(newCode()));
    {
      std::lock_guard lock(mu_);
      status_ = ipc::Status{};
      status_.State = c.state;
      status_.KillSwitchHold = c.hold;
      methods_.clear();
    }
    a.Logout();
    EXPECT_FALSE(a.IsLinked());
    std::lock_guard lock(mu_);
    const std::vector<std::string> want =
        c.disconnects ? std::vector<std::string>{"status", "disconnect"} : std::vector<std::string>{"status"};
    EXPECT_EQ(methods_, want) << ipc::StateText(c.state) << (c.hold ? " with a held kill switch" : "");
  }
}

}  // namespace
