// The account methods of App (subscription, referral, share link, bot links,
// promo codes, devices, trial) and the update check, against the
// development backend and a scripted service.

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "app/methods.h"
#include "app_fixture.h"

namespace {

using namespace std::chrono_literals;
using app_testing::Page;
using nlohmann::json;
using nlohmann::ordered_json;

// An empty argument array, passed to app::Call for methods that take no arguments.
const json kNoArgs = json::array();

// Counts non-overlapping occurrences, because each search resumes past the previous match: in
// "aaaa" the part "aa" counts 2, not 3.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Returns the keys in the object's own order, so tests can compare the exact field order a method
// produced.
std::vector<std::string> keysOf(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Account method tests. Each test gets a fresh development backend from AppFixture, plus a
// version-file URL and an enabled application log.
class AccountTest : public app_testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Stops here if the fixture's setup already failed fatally, since the backend would then be
    // missing.
    if (HasFatalFailure()) return;
    // Points the update check at the development backend's version file; UpdateCheckTest counts
    // the requests for that file.
    env_.emplace_back("TAVRO_VERSION_URLS", base() + "app/version-pc.json");
    // The application log is where the failures of some methods go.
    ASSERT_TRUE(applog::SaveEnabled(dir_ / "programdata/TAVRO/logs", true));
  }

  // Everything the backend has logged, once the requests made so far are in
  // it: a marker request is sent and awaited.
  std::string requestLog() {
    // Marker count taken before and after: newCode sends one more GET /dev/code, and once its line
    // shows up, the requests sent before it are in the output too.
    const auto marks = [&] { return count(backend_->Output(), "GET /dev/code "); };
    const std::size_t before = marks();
    (void)newCode();
    // Polls up to 500 times at 10 ms, about five seconds, and returns the output even if the
    // marker never appears.
    for (int i = 0; i < 500 && marks() == before; ++i) std::this_thread::sleep_for(10ms);
    return backend_->Output();
  }

  // Waits for a line the backend prints and returns what follows `prefix` on it.
  std::string printed(const std::string& prefix) {
    // Uses the same five-second polling. rfind takes the latest matching line, so a prefix printed
    // twice yields the newer value.
    for (int i = 0; i < 500; ++i) {
      const std::string out = backend_->Output();
      if (const auto at = out.rfind(prefix); at != std::string::npos) {
        const auto from = at + prefix.size();
        // If the line has no newline yet, find returns npos and the length wraps to a huge value,
        // so substr takes the rest of the output.
        return out.substr(from, out.find('\n', from) - from);
      }
      std::this_thread::sleep_for(10ms);
    }
    // An empty string means the prefix never appeared; callers assert against it.
    return {};
  }

  // Posts JSON straight to the backend without going through App, verifying its certificate
  // against the backend's test CA. A non-empty token adds a bearer header.
  sys::HttpResult post(const std::string& path, const json& body, const std::string& token = {}) {
    std::vector<std::string> headers{"Content-Type: application/json"};
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return sys::HttpDo({.url = base() + path,
                        .method = "POST",
                        .body = body.dump(),
                        .headers = headers,
                        .caFile = dir_ / "backend/ca.pem"});
  }

  // Signs `a` in with a new, confirmed e-mail account that has no Telegram.
  void signInByEmail(app::App& a, const std::string& email) {
    ASSERT_TRUE(a.Register(email, kPassword));
    // The development backend prints the confirmation mail instead of sending it, and the code is
    // read from that printed line.
    const std::string code = printed("письмо для " + email + ": подтвердите адрес по ссылке /dev/verify?code=");
    ASSERT_FALSE(code.empty());
    // Opening the verify link confirms the address before the login, so the account counts as
    // verified.
    ASSERT_EQ(sys::HttpDo({.url = base() + "dev/verify?code=" + code, .caFile = dir_ / "backend/ca.pem"}).status, 200);
    ASSERT_TRUE(a.Login(email, kPassword));
  }

  // A session of the same account on another device; its token.
  std::string signInElsewhere(const std::string& email, const std::string& label) {
    // A login with its own device label creates a separate session, which appears as another
    // device in GetDevices.
    const auto reply = post("api/login", {{"email", email}, {"password", kPassword}, {"device_label", label}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    // The token lets the test call the backend as that device and see whether it has been revoked.
    return json::parse(reply.body)["token"];
  }

  // Makes the development backend answer with this status, so the App call that follows sees that
  // failure.
  void failBackend(int status) { ASSERT_EQ(post("dev/fail", {{"status", status}}).status, 200); }

  // Reads the App's log file, where some methods write their failures along with the HTTP status
  // and detail.
  static std::string appLog(app::App& a) { return testing_support::ReadFile(a.log().Path()); }

  static constexpr const char* kPassword = "password1";
};

// Each account method in the table refuses without a session, sends no /api/ request and records
// no event.
TEST_F(AccountTest, WithoutASessionNothingIsSent) {
  app::App a;
  const std::pair<const char*, json> calls[] = {
      {"GetSubscription", kNoArgs},    {"GetReferralLink", kNoArgs}, {"GetDevices", kNoArgs},     {"RevokeDevice", {1}},
      {"RevokeOtherDevices", kNoArgs}, {"RequestTrial", kNoArgs},    {"ApplyPromo", {"TAVRO30"}},
  };
  for (const auto& [method, args] : calls) {
    const auto result = app::Call(a, method, args);
    ASSERT_FALSE(result) << method;
    EXPECT_EQ(result.error().Message(), "нет активной сессии") << method;
  }
  // requestLog waits for its marker, so a missing /api/ line does not just mean a request still in
  // flight.
  EXPECT_EQ(requestLog().find("/api/"), std::string::npos);
  EXPECT_TRUE(a.events().All().empty());
}

TEST_F(AccountTest, TheSubscriptionCardOfATelegramAccount) {
  app::App a;
  // A dev code signs in as a Telegram account; the checks below pin the trial that the backend
  // gives it.
  ASSERT_TRUE(a.AuthByCode(newCode()));
  const auto card = app::Call(a, "GetSubscription", kNoArgs);
  ASSERT_TRUE(card) << card.error().Message();
  // Checks the exact field order, since keysOf keeps the object's insertion order.
  EXPECT_EQ(keysOf(*card),
            (std::vector<std::string>{"TrafficText", "TrafficProgress", "TrafficWarn", "DateText", "DateProgress",
                                      "DateWarn", "DaysLeft", "Tariff", "Server", "Active", "CanRequestTrial",
                                      "IsTelegramLinked", "IsEmailLinked", "IsEmailVerified"}));
  EXPECT_EQ((*card)["Server"], "Германия");
  EXPECT_EQ((*card)["Tariff"], "Пробный");
  EXPECT_EQ((*card)["TrafficText"], "0 ГБ / 50 ГБ");
  EXPECT_EQ((*card)["DaysLeft"], 3);
  EXPECT_TRUE((*card)["DateText"].get<std::string>().ends_with("(осталось 3 дн.)")) << (*card)["DateText"];
  EXPECT_TRUE((*card)["DateWarn"]) << "three days left: the backend asks to warn";
  EXPECT_TRUE((*card)["Active"]);
  EXPECT_FALSE((*card)["CanRequestTrial"]);
  EXPECT_TRUE((*card)["IsTelegramLinked"]);
  EXPECT_FALSE((*card)["IsEmailLinked"]);

  const auto link = app::Call(a, "GetReferralLink", kNoArgs);
  ASSERT_TRUE(link) << link.error().Message();
  EXPECT_EQ(*link, "https://t.me/TestBot?start=ref_DEV1");

  // After a forced 401 the method returns a session-expired message meant for the user, while the
  // raw status goes to the log.
  failBackend(401);
  const auto expired = a.GetSubscription();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "Сессия истекла — войдите заново.");
  EXPECT_NE(appLog(a).find("GetSubscription(): http 401"), std::string::npos);
}

// A fresh e-mail account has no subscription: it has no end date and is not active, and it may
// request a trial once.
TEST_F(AccountTest, AnEmailAccountWithoutSubscriptionRequestsATrial) {
  app::App a;
  signInByEmail(a, "anna@example.com");
  const auto card = app::Call(a, "GetSubscription", kNoArgs);
  ASSERT_TRUE(card) << card.error().Message();
  EXPECT_TRUE((*card)["DaysLeft"].is_null());
  EXPECT_EQ((*card)["DateText"], "Бессрочно ∞");
  EXPECT_FALSE((*card)["Active"]);
  EXPECT_TRUE((*card)["CanRequestTrial"]);
  EXPECT_TRUE((*card)["IsEmailLinked"]);
  EXPECT_TRUE((*card)["IsEmailVerified"]);

  // Referral links need Telegram, so an account with only an e-mail gets an error that asks it to
  // link Telegram first.
  const auto link = app::Call(a, "GetReferralLink", kNoArgs);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), "Сначала привяжите Telegram — бонус начисляется через бота");

  // The trial makes the subscription active with three days left.
  ASSERT_TRUE(app::Call(a, "RequestTrial", kNoArgs));
  const auto after = a.GetSubscription();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Active);
  EXPECT_EQ(after->DaysLeft, 3);

  // A second trial request fails with the backend's detail, which the log also records with its
  // HTTP 400.
  const auto again = app::Call(a, "RequestTrial", kNoArgs);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "Пробный период уже использован");
  EXPECT_NE(appLog(a).find("RequestTrial(): http 400: Пробный период уже использован"), std::string::npos);
}

TEST_F(AccountTest, TheShareLinkEncodesTheWholeLink) {
  env_.emplace_back("TAVRO_SHARE_BASE_URL", "https://share.example/");
  app::App a;
  Page page;
  a.startup(page.host());
  ASSERT_TRUE(app::Call(a, "OpenTelegramShare", {"https://site.example/r?a=1&b=два"}));
  std::lock_guard lock(page.mu);
  // The whole page URL is encoded as a single parameter: its ?, & and = become %3F, %26 and %3D so
  // they cannot split the outer query, its Cyrillic letters become UTF-8 bytes, and spaces in the
  // text become +.
  EXPECT_EQ(page.opened,
            (std::vector<std::string>{
                "https://share.example/share/url"
                "?url=https%3A%2F%2Fsite.example%2Fr%3Fa%3D1%26b%3D%D0%B4%D0%B2%D0%B0"
                "&text=%D0%9F%D0%BE%D0%BF%D1%80%D0%BE%D0%B1%D1%83%D0%B9+TAVRO+VPN+%E2%80%94+"
                "%D0%B1%D1%8B%D1%81%D1%82%D1%80%D0%BE+%D0%B8+%D0%BD%D0%B5%D0%B7%D0%B0%D0%BC%D0%B5%D1%82%D0%BD%D0%BE"}));
}

// Which bot link OpenBotForBuyOrExtend opens depends on the session: getcode when signed out, a
// merge token when no Telegram account is linked, and buy when one is.
TEST_F(AccountTest, BuyingOpensTheBotWithWhatItNeeds) {
  app::App a;
  Page page;
  a.startup(page.host());
  const auto lastOpened = [&] {
    std::lock_guard lock(page.mu);
    return page.opened.empty() ? std::string() : page.opened.back();
  };

  a.OpenBotForBuyOrExtend();  // signed out: a sign-in code first
  EXPECT_EQ(lastOpened(), "https://t.me/TestBot?start=getcode");
  signInByEmail(a, "boris@example.com");
  // After the getcode link, the next deep-link code links Telegram to the signed-in e-mail
  // account, and the page is told so through deeplink:linked.
  a.HandleDeepLinkCode(newCode());
  {
    std::lock_guard lock(page.mu);
    ASSERT_FALSE(page.events.empty());
    EXPECT_EQ(page.events.back().first, "deeplink:linked") << "the code was asked for, as with OpenBotForCode";
  }

  a.Logout();
  signInByEmail(a, "vera@example.com");
  // The merge token must be exactly 48 lowercase hex characters, as the regex requires.
  ASSERT_TRUE(app::Call(a, "OpenBotForBuyOrExtend", kNoArgs));  // no Telegram: joined through a link token
  EXPECT_TRUE(std::regex_match(lastOpened(), std::regex("https://t\\.me/TestBot\\?start=merge_[0-9a-f]{48}")))
      << lastOpened();

  a.Logout();
  ASSERT_TRUE(a.AuthByCode(newCode()));
  a.OpenBotForBuyOrExtend();  // Telegram attached already
  EXPECT_EQ(lastOpened(), "https://t.me/TestBot?start=buy");

  failBackend(503);
  a.OpenBotForBuyOrExtend();
  EXPECT_EQ(lastOpened(), "https://t.me/TestBot?start=buy") << "a backend failure still opens the bot";
  std::lock_guard lock(page.mu);
  // Four calls give four links: getcode, merge, buy and buy again. The sign-ins and the deep-link
  // step open none.
  EXPECT_EQ(page.opened.size(), 4u) << "one link per request";
}

// The change-server link opens the bot and also records exactly one server_change_requested event.
TEST_F(AccountTest, ChangingTheServerInTheBotIsRecorded) {
  app::App a;
  Page page;
  a.startup(page.host());
  ASSERT_TRUE(app::Call(a, "OpenBotForChangeServer", kNoArgs));
  const auto events = a.events().All();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "server_change_requested");
  EXPECT_EQ(events[0].Message, "Открыт бот для смены сервера");
  std::lock_guard lock(page.mu);
  EXPECT_EQ(page.opened, (std::vector<std::string>{"https://t.me/TestBot?start=change_server"}));
}

// The codes go through app::Call in order, so the repeated TAVRO30 meets the already-used state
// left by its first redemption.
TEST_F(AccountTest, PromoCodes) {
  app::App a;
  ASSERT_TRUE(a.AuthByCode(newCode()));
  struct Case {
    const char* code;
    bool ok;
    const char* text;  // the result or the error
  };
  const Case cases[] = {
      {"TAVRO30", true, "Промокод применён: +30 дн."},  // the server's message without emoji
      {"CONFETTI", true, "Промокод активирован"},       // a message of emoji only
      {"NOPE", false, "Такого промокода нет"},         {"TAVRO30", false, "Этот промокод уже использован"},
      {" BONUS7", false, "Такого промокода нет"},  // sent as typed
  };
  for (const auto& c : cases) {
    const auto result = app::Call(a, "ApplyPromo", {c.code});
    ASSERT_EQ(result.has_value(), c.ok) << c.code;
    // A success yields the message string and a failure yields the error text, so one column of
    // the table serves both.
    EXPECT_EQ(c.ok ? result->get<std::string>() : result.error().Message(), c.text) << c.code;
  }
  const auto events = a.events().All();
  // The expected order puts CONFETTI, which was redeemed after TAVRO30, at index 0, so All lists
  // the newest event first.
  ASSERT_EQ(events.size(), 2u) << "only redeemed codes are recorded";
  EXPECT_EQ(events[0].Type, "promo_redeemed");
  EXPECT_EQ(events[0].Message, "Промокод CONFETTI активирован");
  EXPECT_EQ(events[1].Message, "Промокод TAVRO30 активирован");
  // The log keeps the server's detail with its emoji, while the error returned for NOPE above has
  // the emoji stripped.
  EXPECT_NE(appLog(a).find("ApplyPromo(NOPE): http 400: 🙁 Такого промокода нет"),
            std::string::npos);
}

// Two extra logins make three devices. RevokeDevice signs out one of them, and RevokeOtherDevices
// signs out all but the current one.
TEST_F(AccountTest, DevicesAreListedAndSignedOut) {
  app::App a;
  signInByEmail(a, "gleb@example.com");
  const std::string phone = signInElsewhere("gleb@example.com", "Phone");
  const std::string tablet = signInElsewhere("gleb@example.com", "Tablet");

  const auto listed = app::Call(a, "GetDevices", kNoArgs);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(keysOf((*listed)[0]), (std::vector<std::string>{"id", "label", "platform", "device_model", "system_version",
                                                            "app_version", "created_at", "last_used_at", "current"}));
  // Device ids keyed by label. Three distinct labels give three entries, which the size check
  // confirms.
  std::map<std::string, std::int64_t> ids;  // by label
  for (const auto& d : *listed) {
    ids[d["label"]] = d["id"];
    // Only the App's own session, labelled Linux, may be marked current.
    EXPECT_EQ(d["current"], d["label"] == "Linux") << "this computer is marked: " << d.dump();
    if (d["current"]) {
      EXPECT_EQ(d["platform"], "linux");
    }
  }
  ASSERT_EQ(ids.size(), 3u);

  // RevokeDevice takes a number, so passing the id as a string fails app::Call's argument check.
  const auto wrongType = app::Call(a, "RevokeDevice", {std::to_string(ids["Phone"])});
  ASSERT_FALSE(wrongType);
  EXPECT_EQ(wrongType.error().Message(), "неверные аргументы метода RevokeDevice");
  const auto unknown = app::Call(a, "RevokeDevice", {999999});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "Функция пока недоступна. Мы уже работаем над этим.");

  ASSERT_TRUE(app::Call(a, "RevokeDevice", {ids["Phone"]}));
  // Returns the status of a direct subscription request made with another device's token; 401
  // means that session is gone.
  const auto subscriptionOf = [&](const std::string& token) {
    return sys::HttpDo({.url = base() + "api/subscription",
                        .headers = {"Authorization: Bearer " + token},
                        .caFile = dir_ / "backend/ca.pem"})
        .status;
  };
  EXPECT_EQ(subscriptionOf(phone), 401) << "the revoked device is signed out";
  EXPECT_EQ(subscriptionOf(tablet), 200);
  ASSERT_EQ(a.GetDevices()->size(), 2u);

  // Revoking the others also ends the tablet's session and leaves only this computer, which is
  // marked current.
  ASSERT_TRUE(app::Call(a, "RevokeOtherDevices", kNoArgs));
  EXPECT_EQ(subscriptionOf(phone), 401);
  EXPECT_EQ(subscriptionOf(tablet), 401);
  const auto left = a.GetDevices();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_TRUE(left->front().Current);
}

// The update check: a scripted service that knows of an update, or of none.
class UpdateCheckTest : public AccountTest {
 protected:
  // Starts a scripted service on the App's socket path that answers every request with success and
  // the given update, or with none.
  std::unique_ptr<app_testing::ScriptedService> serviceAnswering(std::optional<update::Info> update) {
    return std::make_unique<app_testing::ScriptedService>(
        dir_ / "svc.sock", [update](const ipc::Request&) { return ipc::Response{.OK = true, .Update = update}; });
  }
  // Counts fetches of the version file, which show whether the App fell back to checking the
  // network itself.
  std::size_t versionFileRequests() { return count(requestLog(), "GET /app/version-pc.json "); }
};

TEST_F(UpdateCheckTest, TheServiceIsAskedFirst) {
  app::App a;
  {
    // Each service lives only inside its block, so its socket is closed before the next service
    // listens on the same path.
    const auto service = serviceAnswering(update::Info{"1.3.0", "https://dl.example/app/x", "Новое", true, 42});
    const auto found = app::Call(a, "CheckUpdate", kNoArgs);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->dump(), R"({"version":"1.3.0","installerUrl":"https://dl.example/app/x","changelog":"Новое",)"
                             R"("mandatory":true,"sizeBytes":42})");
  }
  {
    const auto service = serviceAnswering(std::nullopt);
    const auto none = app::Call(a, "CheckUpdate", kNoArgs);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->is_null()) << "the service's none is final";
  }
  // Neither answer led to a fetch of the version file, and the fallback line never reached the
  // log.
  EXPECT_EQ(versionFileRequests(), 0u);
  EXPECT_EQ(appLog(a).find("CheckUpdate(): служба не ответила"), std::string::npos);
}

// With no service listening, CheckUpdate reads the backend's version file itself and logs that it
// did so.
TEST_F(UpdateCheckTest, WithoutTheServiceTheApplicationChecksItself) {
  app::App a;
  const auto found = app::Call(a, "CheckUpdate", kNoArgs);
  ASSERT_TRUE(found);
  const ordered_json want = {{"version", "1.2.5"},
                             {"installerUrl", base() + "app/tavro-pc-1.2.5"},
                             {"changelog", "Версия для разработки"},
                             {"mandatory", false},
                             {"sizeBytes", 1024 * 1024}};
  EXPECT_EQ(*found, want);
  EXPECT_EQ(versionFileRequests(), 1u);
  EXPECT_NE(appLog(a).find("CheckUpdate(): служба не ответила, проверяю сам"), std::string::npos);

  // A service that answers with a refusal is no answer either.
  const auto refusing = std::make_unique<app_testing::ScriptedService>(
      dir_ / "svc.sock", [](const ipc::Request&) { return ipc::Response{.OK = false, .Error = "занято"}; });
  // The refusing service counts as no answer, so the check falls back and fetches the version file
  // a second time.
  ASSERT_TRUE(app::Call(a, "CheckUpdate", kNoArgs));
  EXPECT_EQ(versionFileRequests(), 2u);
}

// CheckUpdateNow goes past the service, whose none would otherwise be final, and fetches the
// version file directly.
TEST_F(UpdateCheckTest, AskingNowGoesToTheNetwork) {
  const auto service = serviceAnswering(std::nullopt);
  app::App a;
  // The running version is 1.2.4, lower than the 1.2.5 that the file offers, so an update object
  // comes back.
  EXPECT_EQ(*app::Call(a, "GetAppVersion", kNoArgs), "1.2.4");
  const auto found = app::Call(a, "CheckUpdateNow", kNoArgs);
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->is_object());
  EXPECT_EQ((*found)["version"], "1.2.5");
  EXPECT_EQ(versionFileRequests(), 1u);
  EXPECT_NE(appLog(a).find("CheckUpdateNow(): проверка по нажатию"), std::string::npos);
}

}  // namespace
