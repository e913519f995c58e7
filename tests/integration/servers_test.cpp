// The servers screen's methods (list, change with its cooldown) and the
// activity feed, against the development backend and a scripted service.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/methods.h"
#include "app_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The argument list for methods called through app::Call that take no arguments.
const json kNoArgs = json::array();

// The local time zone for the duration of a test.
class ScopedTimeZone {
 public:
  // Sets TZ and then calls tzset, so that local-time formatting in the test uses the given zone.
  explicit ScopedTimeZone(const char* zone) : env_("TZ", zone) { tzset(); }
  ~ScopedTimeZone() { tzset(); }

 private:
  testing_support::ScopedEnv env_;
};

class ServersTest : public app_testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    if (HasFatalFailure()) return;
    // Turns on saving the app's log, so the tests can search it through appLog.
    ASSERT_TRUE(applog::SaveEnabled(dir_ / "programdata/TAVRO/logs", true));
  }

  // Asks the development backend, through its dev/fail endpoint, to fail with the given status and
  // optional retry_after, and asserts that the backend accepted the request.
  void failBackend(const json& how) {
    ASSERT_EQ(sys::HttpDo(
                  {.url = base() + "dev/fail", .method = "POST", .body = how.dump(), .caFile = dir_ / "backend/ca.pem"})
                  .status,
              200);
  }

  // The backend's own event list of the signed-in account.
  json backendEvents(const std::string& token) {
    // Reads the account's events straight from the backend with the account's bearer token,
    // bypassing the app.
    const auto reply = sys::HttpDo({.url = base() + "api/events?limit=20",
                                    .headers = {"Authorization: Bearer " + token},
                                    .caFile = dir_ / "backend/ca.pem"});
    return json::parse(reply.body)["events"];
  }

  // Waits until the backend holds n events of the account (uploads run in the background).
  void waitForBackendEvents(const std::string& token, std::size_t n) {
    // Polls every 10 ms, up to 500 times (about 5 s). The assertion after the loop also catches
    // the case where more than n events arrived.
    for (int i = 0; i < 500 && backendEvents(token).size() < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(backendEvents(token).size(), n);
  }

  static std::string appLog(app::App& a) { return testing_support::ReadFile(a.log().Path()); }
};

TEST_F(ServersTest, WithoutASessionNothingIsAsked) {
  app::App a;
  // Both methods fail before any request is made; for ChangeServer, {2} is the id of the chosen
  // server.
  for (const auto& [method, args] : {std::pair<const char*, json>{"GetServers", kNoArgs}, {"ChangeServer", {2}}}) {
    const auto result = app::Call(a, method, args);
    ASSERT_FALSE(result) << method;
    EXPECT_EQ(result.error().Message(), "нет активной сессии") << method;
  }
  // The backend's output contains no /api/ request, so nothing was asked of the API.
  EXPECT_EQ(backend_->Output().find("/api/"), std::string::npos);
}

TEST_F(ServersTest, TheListAndAChangeThatStartsTheCooldown) {
  const auto service = healthyService();
  app::App a;
  const auto token = a.AuthByCode(newCode());
  ASSERT_TRUE(token);

  const auto list = app::Call(a, "GetServers", kNoArgs);
  ASSERT_TRUE(list) << list.error().Message();
  // retryAfter 0 means no cooldown is running, and cooldown gives its full length in seconds.
  EXPECT_EQ(*list, nlohmann::ordered_json::parse(R"({"servers":[
      {"id":1,"name":"Германия","host":"de.dev.tavro","port":443},
      {"id":2,"name":"Нидерланды","host":"nl.dev.tavro","port":443},
      {"id":3,"name":"Финляндия","host":"fi.dev.tavro","port":443}],
      "retryAfter":0,"cooldown":60})"));

  const auto changed = app::Call(a, "ChangeServer", {2});
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_EQ(*changed, nlohmann::ordered_json::parse(R"({"ok":true,"message":"","retryAfter":0})"));
  // Id 2 is the second server in the list, and its name becomes the subscription's server.
  EXPECT_EQ(a.GetSubscription()->Server, "Нидерланды");
  const auto local = a.events().All();
  ASSERT_EQ(local.size(), 1U);
  EXPECT_EQ(local[0].Type, "server_changed");
  EXPECT_EQ(local[0].Message, "Сервер изменён");
  {
    // methods_ collects what the scripted service was asked, guarded by mu_. It is still empty
    // after the server change.
    std::lock_guard lock(mu_);
    EXPECT_TRUE(methods_.empty()) << "a change of server leaves the tunnel alone";
  }

  // Within the cooldown: the list says how long is left, and a change is an outcome to count down.
  const auto during = a.GetServers();
  ASSERT_TRUE(during);
  EXPECT_GT(during->RetryAfter, 0);
  EXPECT_LE(during->RetryAfter, 60);
  // The backend's 429 comes back as a successful result with OK false and a countdown, not as an
  // error.
  const auto refused = a.ChangeServer(3);
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_FALSE(refused->OK);
  EXPECT_GT(refused->RetryAfter, 0);
  EXPECT_LE(refused->RetryAfter, 60);
  EXPECT_EQ(refused->Message, "Слишком много попыток. Подождите немного и повторите.");
  EXPECT_EQ(a.events().All().size(), 1U) << "a refused change is no event";
  // The log keeps the HTTP status and the backend's own text, while the user sees the generic
  // message.
  EXPECT_NE(appLog(a).find("ChangeServer(3): http 429: Сервер можно сменить позже"), std::string::npos);
}

TEST_F(ServersTest, ARefusalIsAnOutcomeOnlyWithARetryAfter) {
  app::App a;
  ASSERT_TRUE(a.AuthByCode(newCode()));

  // The outcomes depend on whether the reply says when to retry. A 429 with retry_after 120 gives
  // ok false and retryAfter 120.
  failBackend({{"status", 429}, {"retry_after", 120}});
  const auto counted = app::Call(a, "ChangeServer", {2});
  ASSERT_TRUE(counted) << counted.error().Message();
  EXPECT_EQ(*counted,
            nlohmann::ordered_json::parse(
                R"({"ok":false,"message":"Слишком много попыток. Подождите немного и повторите.","retryAfter":120})"));

  // A 429 without retry_after is an error, with the same user message.
  failBackend({{"status", 429}});
  const auto plain = a.ChangeServer(2);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "Слишком много попыток. Подождите немного и повторите.");

  // A 503 with retry_after 30 becomes an outcome with a 30-second countdown, just as a 429 would.
  failBackend({{"status", 503}, {"retry_after", 30}});
  const auto down = a.ChangeServer(2);
  ASSERT_TRUE(down) << "any refusal that says when to retry is counted down";
  EXPECT_EQ(down->RetryAfter, 30);

  failBackend({{"status", 500}});
  const auto list = a.GetServers();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "Сервер временно недоступен. Попробуйте позже.");
  EXPECT_NE(appLog(a).find("GetServers(): http 500: Сбой для проверки"), std::string::npos);
  // None of the refusals or failures added an event to the local log.
  EXPECT_TRUE(a.events().All().empty());
}

TEST_F(ServersTest, TheFeedComesFromTheBackendWhileItAnswers) {
  // In the POSIX TZ form "MSK-3", the minus means three hours ahead of UTC.
  ScopedTimeZone moscow("MSK-3");
  app::App a;
  // Entries made while signed out stay local.
  a.events().Add("vpn_error", "Нет соединения с интернетом. Проверьте сеть и попробуйте снова.");
  a.events().Add("vpn_connected", "Германия");
  const auto token = a.AuthByCode(newCode());
  ASSERT_TRUE(token);

  // value() throws if the call failed, so an empty array here means an answered, empty feed.
  EXPECT_EQ(app::Call(a, "GetEvents", kNoArgs).value(), json::array()) << "an empty backend list is an empty feed";

  // An entry made while signed in is uploaded in the background; the wait covers that upload.
  a.events().Add("server_changed", "Сервер изменён");
  waitForBackendEvents(*token, 1);
  const auto post = sys::HttpDo({.url = base() + "api/events",
                                 .method = "POST",
                                 .body = R"({"event_type":"trial_started"})",
                                 .headers = {"Content-Type: application/json", "Authorization: Bearer " + *token},
                                 .caFile = dir_ / "backend/ca.pem"});
  ASSERT_EQ(post.status, 200) << post.body;
  waitForBackendEvents(*token, 2);

  // The feed is newest first: the directly posted trial_started comes before the uploaded change.
  // A code with no label mapping is shown as the raw code.
  const auto rows = a.GetEvents();
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0].Label, "trial_started");
  EXPECT_EQ(rows[1].Label, "Сервер изменён");
  const json stored = backendEvents(*token);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Subtitle, "") << "backend rows carry no subtitle";
    // The backend's list is in the same order as the feed, so the rows can be compared index by
    // index.
    EXPECT_EQ(rows[i].Time, app::formatEventTime(stored[i]["created_at"]));
    EXPECT_NE(rows[i].Time, stored[i]["created_at"]) << "shown in local time";
  }

  // The backend down: the local log, newest first, with messages.
  failBackend({{"status", 503}});
  const auto local = app::Call(a, "GetEvents", kNoArgs);
  ASSERT_TRUE(local);
  ASSERT_EQ(local->size(), 3U);
  EXPECT_EQ((*local)[0]["label"], "Сервер изменён");
  EXPECT_EQ((*local)[1]["label"], "Подключение");
  EXPECT_EQ((*local)[1]["subtitle"], "Германия");
  EXPECT_EQ((*local)[2]["label"], "Ошибка");
  const auto entries = a.events().All();
  // events().All() is in the same order as the fallback feed, so each row's time is checked
  // against the entry at the same index.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ((*local)[i]["time"], app::formatLocalMillis(entries[i].TimestampMillis));
  }

  a.Logout();
  // After logout the feed is again the three local entries.
  EXPECT_EQ(a.GetEvents().size(), 3U) << "signed out: the local log";
}

// A UTC stamp ending in Z, or one with no zone, is converted to local time as dd.MM HH:mm, and
// fractional seconds are dropped. For example, 22:30:59 UTC on 31 Dec plus three hours gives 01:30
// on 1 Jan. An explicit offset, an impossible date, an unpadded month, another format and an empty
// string are all returned unchanged.
TEST(EventTime, ServerTimesReadInTheLocalZone) {
  ScopedTimeZone moscow("MSK-3");
  const std::pair<const char*, const char*> cases[] = {
      {"2025-02-14T06:05:00.5Z", "14.02 09:05"},
      {"2025-02-14T06:05:00Z", "14.02 09:05"},
      {"2025-02-14T06:05:00", "14.02 09:05"},
      {"2025-12-31T22:30:59.123456Z", "01.01 01:30"},
      {"2025-02-14T06:05:00+03:00", "2025-02-14T06:05:00+03:00"},
      {"2025-02-30T06:05:00Z", "2025-02-30T06:05:00Z"},
      {"2025-2-14T06:05:00Z", "2025-2-14T06:05:00Z"},
      {"14.02.2025", "14.02.2025"},
      {"", ""},
  };
  for (const auto& [stamp, shown] : cases) EXPECT_EQ(app::formatEventTime(stamp), shown) << stamp;
  // 2025-02-14 06:05:30 UTC in milliseconds.
  EXPECT_EQ(app::formatLocalMillis(1739513130000), "14.02 09:05");
}

// Labels match whole codes only: matching is case-sensitive, and a prefix or an extended code is
// not recognised. An unknown code is returned as it is.
TEST(EventTime, LabelsMatchWholeCodesExactly) {
  const std::pair<const char*, const char*> cases[] = {
      {"vpn_connected", "Подключение"},
      {"payment_refunded", "Stars возвращены"},
      {"support_report_received", "Обращение в поддержку получено"},
      {"trial_started", "trial_started"},
      {"VPN_CONNECTED", "VPN_CONNECTED"},
      {"vpn_connected_again", "vpn_connected_again"},
      {"vpn", "vpn"},
      {"", ""},
  };
  for (const auto& [code, label] : cases) EXPECT_EQ(data::EventLabel(code), label) << code;
}

}  // namespace
