// The backend client against the development backend: every endpoint's
// shapes, end to end over HTTPS.

#include <gtest/gtest.h>

#include <regex>

#include <thread>

#include "api/client.h"
#include "core/vless.h"
#include "data/eventlog.h"
#include "support/temp_dir.h"
#include "sys/http.h"
#include "sys/net.h"
#include "sys/process.h"

namespace {

using namespace std::chrono_literals;

// Starts the development backend as a child process on a free local port with its data in a temp
// dir. It waits until the backend prints its sign-in code, then points the CA variable at the
// backend's certificate and builds a client for its base URL. Each test talks to a fresh backend,
// which is killed in TearDown.
class DevBackend : public testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the OS pick a free port. The listener is a temporary, so the port is released
    // before the backend binds to it.
    port_ = sys::TcpListener::Listen("127.0.0.1", 0)->Port();
    auto proc = sys::Process::Start(
        {.program = TAVRO_DEVBACKEND,
         .args = {"--port", std::to_string(port_), "--data", dir_ / "data", "--vless", kLink, "--version", "1.3.0"}});
    ASSERT_TRUE(proc);
    proc_ = *proc;
    // Waits at most 1000 × 10 ms = 10 s, and stops early if the process exits.
    for (int i = 0; i < 1000 && proc_->Output().find("код для входа: ") == std::string::npos && !proc_->Done(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(proc_->Output().find("код для входа: "), std::string::npos) << proc_->Output();
    // ca_ and client_ are optionals so that both can be created here, in order, after the backend
    // is up.
    ca_.emplace("TAVRO_CA_FILE", dir_ / "data/ca.pem");
    client_.emplace(std::vector<std::string>{base()});
  }
  void TearDown() override {
    // The result of Kill is discarded. TearDown only needs the process to be gone.
    if (proc_) (void)proc_->Kill();
  }

  // The base ends in "/", so paths are appended without a leading slash.
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string newCode() const {
    const auto answer = sys::HttpDo({.url = base() + "dev/code", .caFile = dir_ / "data/ca.pem"});
    // dev/code answers with a JSON object whose "code" field is a fresh sign-in code.
    return nlohmann::json::parse(answer.body)["code"];
  }
  std::string signIn() {
    // The third device field, "dev-pc", is what the Devices checks later expect as the model. A
    // failed sign-in throws, which ends the test with the server's message.
    const auto auth = client_->Auth(ctx_, {newCode(), {"Linux", "linux", "dev-pc", "Linux (amd64)"}});
    if (!auth) throw std::runtime_error(auth.error().Message());
    return api::Bearer(auth->Token);
  }

  static constexpr const char* kLink = "vless://11111111-2222-3333-4444-555555555555@203.0.113.7:443?type=tcp#DEV";
  testing_support::TempDir dir_;
  int port_ = 0;
  std::shared_ptr<sys::Process> proc_;
  std::optional<testing_support::ScopedEnv> ca_;
  std::optional<api::Client> client_;
  const api::Context ctx_{};
};

TEST_F(DevBackend, SignInSubscriptionAndConfig) {
  const auto wrong = client_->Auth(ctx_, {.Code = "000000"});
  ASSERT_FALSE(wrong);
  // Own<APIError>() exposes the HTTP status of a failed call.
  EXPECT_EQ(wrong.error().Own<api::APIError>()->StatusCode, 400);

  const std::string auth = signIn();
  const auto sub = client_->Subscription(ctx_, auth);
  ASSERT_TRUE(sub) << sub.error().Message();
  EXPECT_TRUE(sub->IsActive);
  EXPECT_TRUE(sub->IsTelegramLinked);
  EXPECT_TRUE(sub->DaysLeft.has_value());
  EXPECT_EQ(sub->ReferralCode.value_or("").substr(0, 3), "DEV");

  const auto config = client_->Config(ctx_, auth);
  ASSERT_TRUE(config);
  // The link given to the backend with --vless must decode back unchanged from the config's
  // subscription.
  EXPECT_EQ(core::DecodeSubscription(config->Subscription), std::string(kLink));
  EXPECT_FALSE(config->ServerName.empty());

  const auto devices = client_->Devices(ctx_, auth);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->Devices.size(), 1u);
  EXPECT_TRUE(devices->Devices[0].Current);
  EXPECT_EQ(devices->Devices[0].DeviceModel, "dev-pc");

  ASSERT_TRUE(client_->Logout(ctx_, auth));
  const auto after = client_->Subscription(ctx_, auth);
  ASSERT_FALSE(after);
  // After Logout, the same bearer token must be refused with 401.
  EXPECT_EQ(after.error().Own<api::APIError>()->StatusCode, 401);
}

TEST_F(DevBackend, ServerChangeHasACooldown) {
  const std::string auth = signIn();
  const auto servers = client_->Servers(ctx_, auth);
  ASSERT_TRUE(servers);
  ASSERT_GE(servers->Servers.size(), 2u);
  // 0 means no cooldown yet, so the first change is allowed.
  EXPECT_EQ(servers->ChangeRetryAfter, 0);
  ASSERT_TRUE(client_->ChangeServer(ctx_, auth, {servers->Servers[1].ID}));
  const auto again = client_->ChangeServer(ctx_, auth, {servers->Servers[0].ID});
  ASSERT_FALSE(again);
  const api::APIError* e = again.error().Own<api::APIError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StatusCode, 429);
  EXPECT_GT(e->RetryAfter, 0);
  // The cooldown also shows up in the server list, not only in the refused change.
  EXPECT_GT(client_->Servers(ctx_, auth)->ChangeRetryAfter, 0);
}

TEST_F(DevBackend, EventsNotificationsAndSupport) {
  const std::string auth = signIn();
  ASSERT_TRUE(client_->CreateEvent(ctx_, auth, {"vpn_connected", std::string("Подключено к DE")}));
  const auto events = client_->Events(ctx_, auth, 20);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->Events.size(), 1u);
  EXPECT_EQ(events->Events[0].EventType, "vpn_connected");
  EXPECT_EQ(events->Events[0].Payload, "Подключено к DE");

  const auto all = client_->Notifications(ctx_, auth, -1);
  ASSERT_TRUE(all);
  ASSERT_FALSE(all->Notifications.empty());
  // Passing the last seen id as the cursor must return no notifications.
  const auto none = client_->Notifications(ctx_, auth, all->LastID);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Notifications.empty());

  ASSERT_TRUE(client_->SendSupportMessage(ctx_, auth, {"Не подключается"}));
  // The explicit length keeps the embedded NUL bytes, which a plain C-string constructor would
  // stop at.
  const std::string bytes("PNG\x00\x01 bytes", 12);
  ASSERT_TRUE(client_->UploadSupportFile(ctx_, auth, "снимок экрана.png", bytes));
  const auto messages = client_->SupportMessages(ctx_, auth, 0);
  ASSERT_TRUE(messages);
  // Three messages: the user's text, a support message the backend adds, and the uploaded file.
  ASSERT_EQ(messages->Messages.size(), 3u);
  EXPECT_EQ(messages->Messages[0].Direction, "user") << "the user's own, as the page reads it";
  EXPECT_EQ(messages->Messages[1].Direction, "support");
  const api::SupportMessageItem& file = messages->Messages[2];
  EXPECT_EQ(file.FileName, "снимок экрана.png");
  EXPECT_EQ(file.FileKind, "photo");
  EXPECT_EQ(client_->SupportFile(ctx_, auth, file.ID), bytes);
  // after_id is exclusive, so asking after the last message returns nothing.
  EXPECT_TRUE(client_->SupportMessages(ctx_, auth, file.ID)->Messages.empty());
  EXPECT_TRUE(client_->SupportReport(ctx_, auth, {"1.2.4", "Linux", "error", "DE", "нет сети", "лог", ""}));
}

TEST_F(DevBackend, CodesAndDevicesLookLikeTheProducts) {
  const std::string code = newCode();
  EXPECT_TRUE(std::regex_match(code, std::regex("[A-Z0-9]{8}"))) << code;
  // A raw request is used so that the X-App-Version header can be set. The backend must record
  // that value as the device's app version.
  const auto signedIn = sys::HttpDo({.url = base() + "api/auth",
                                     .method = "POST",
                                     .body = nlohmann::json{{"code", code}, {"device_label", "ноутбук"}}.dump(),
                                     .headers = {"Content-Type: application/json", "X-App-Version: 1.2.4"},
                                     .caFile = dir_ / "data/ca.pem"});
  ASSERT_EQ(signedIn.status, 200) << signedIn.body;
  // Bearer() wraps the bare token from the raw JSON answer into the header form the client calls
  // take.
  const std::string auth = api::Bearer(nlohmann::json::parse(signedIn.body)["token"]);
  const auto devices = client_->Devices(ctx_, auth);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->Devices.size(), 1u);
  EXPECT_EQ(devices->Devices[0].AppVersion, "1.2.4");
}

// Input a client should never send is refused with 400, and nothing it sent
// can make a later answer undecodable.
TEST_F(DevBackend, BadInputIsA400) {
  // Drops the 7-character "Bearer " prefix, because ask builds its own Authorization header.
  const std::string token = signIn().substr(7);
  const auto ask = [&](const std::string& method, const std::string& path, const std::string& body = {}) {
    return sys::HttpDo({.url = base() + path,
                        .method = method,
                        .body = body,
                        .headers = {"Content-Type: application/json", "Authorization: Bearer " + token},
                        .caFile = dir_ / "data/ca.pem"})
        .status;
  };
  // Out-of-range ids and limits, wrong JSON types, a float id, non-numeric or negative query
  // values, a body that is not an object, and a file name whose percent-escapes are not valid
  // UTF-8.
  const struct {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"POST", "api/server/change", R"({"server_id":18446744073709551615})"},
      {"POST", "api/server/change", R"({"server_id":"2"})"},
      {"POST", "api/server/change", R"({"server_id":1e3})"},
      {"POST", "api/devices/revoke", R"({"device_id":99999999999999999999})"},
      {"POST", "api/devices/revoke", R"({"device_id":[1]})"},
      {"GET", "api/support/messages?after_id=99999999999999999999", ""},
      {"GET", "api/support/messages?after_id=abc", ""},
      {"GET", "api/notifications?since=1x", ""},
      {"GET", "api/events?limit=-1", ""},
      {"GET", "api/events?limit=18446744073709551616", ""},
      {"POST", "api/support/messages", R"(["text"])"},
      {"POST", "api/support/messages/file?filename=%FF%FE.png", "bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.method, c.path, c.body), 400) << c.method << " " << c.path << " " << c.body;
  // The list still decodes and is empty, so none of the refused requests stored a message.
  const auto messages = client_->SupportMessages(ctx_, "Bearer " + token, 0);
  ASSERT_TRUE(messages) << messages.error().Message();
  EXPECT_TRUE(messages->Messages.empty());
}

TEST_F(DevBackend, EmailAccountsTrialAndPromo) {
  const auto short_ = client_->Register(ctx_, {"user@example.com", "short"});
  ASSERT_FALSE(short_);
  // The second argument to Register is the password. Its length check is reported through the
  // error's Detail.
  EXPECT_EQ(short_.error().Own<api::APIError>()->Detail, "Пароль должен быть не короче 8 символов");
  const auto registered = client_->Register(ctx_, {"user@example.com", "long enough"});
  ASSERT_TRUE(registered);
  EXPECT_NE(registered->Message.find("user@example.com"), std::string::npos);

  // The confirmation link is printed for the person running the backend.
  const std::string out = proc_->Output();
  const auto at = out.find("/dev/verify?code=");
  ASSERT_NE(at, std::string::npos) << out;
  // Skips the leading "/" and takes 22 characters: the 16 of "dev/verify?code=" plus the next six
  // as the code.
  const auto confirmed = sys::HttpDo({.url = base() + out.substr(at + 1, 22), .caFile = dir_ / "data/ca.pem"});
  EXPECT_EQ(confirmed.status, 200);

  const auto login = client_->Login(ctx_, {"user@example.com", "long enough", {}});
  ASSERT_TRUE(login) << login.error().Message();
  const std::string auth = api::Bearer(login->Token);
  auto sub = client_->Subscription(ctx_, auth);
  ASSERT_TRUE(sub);
  EXPECT_FALSE(sub->IsActive);
  EXPECT_TRUE(sub->CanRequestTrial);
  EXPECT_TRUE(sub->IsEmailVerified);
  // Without an active subscription the config request must fail.
  EXPECT_FALSE(client_->Config(ctx_, auth)) << "no subscription, no configuration";

  ASSERT_TRUE(client_->RequestTrial(ctx_, auth));
  // The trial can be requested only once per account, and a promo code can be applied only once.
  EXPECT_FALSE(client_->RequestTrial(ctx_, auth));
  const auto promo = client_->ApplyPromo(ctx_, auth, {"TAVRO30"});
  ASSERT_TRUE(promo);
  EXPECT_NE(promo->Message.find("+30"), std::string::npos);
  EXPECT_FALSE(client_->ApplyPromo(ctx_, auth, {"TAVRO30"}));
  sub = client_->Subscription(ctx_, auth);
  // 33 days is the promo's 30 plus three from the trial.
  EXPECT_EQ(sub->DaysLeft, 33);
}

TEST_F(DevBackend, TheEventLogCopiesEntriesWhileSignedIn) {
  // Points the token store and the log's local files at the temp dir for this test only.
  testing_support::ScopedEnv config("XDG_CONFIG_HOME", dir_ / "config");
  data::TokenStore tokens;
  {
    data::EventLog log(tokens, *client_);
    // Written while no token is stored.
    log.Add("vpn_error", "до входа");  // signed out: kept locally, never sent
  }
  const std::string auth = signIn();
  // SetToken takes the bare token without the "Bearer " prefix.
  ASSERT_TRUE(tokens.SetToken(auth.substr(std::string("Bearer ").size())));
  {
    data::EventLog log(tokens, *client_);
    log.Add("vpn_connected", "Подключено к DE");
    // Both entries are kept locally, including the one written while signed out.
    EXPECT_EQ(log.All().size(), 2u);
  }  // waits for the upload
  const auto events = client_->Events(ctx_, auth, 20);
  ASSERT_TRUE(events);
  // Only the entry written after sign-in reached the backend.
  ASSERT_EQ(events->Events.size(), 1u);
  EXPECT_EQ(events->Events[0].EventType, "vpn_connected");
  EXPECT_EQ(events->Events[0].Payload, "Подключено к DE");
}

TEST_F(DevBackend, CanBeToldToFail) {
  const std::string auth = signIn();
  const auto fail = [&](const std::string& body) {
    return sys::HttpDo({.url = base() + "dev/fail", .method = "POST", .body = body, .caFile = dir_ / "data/ca.pem"});
  };
  ASSERT_EQ(fail(R"({"status":503})").status, 200);
  const auto down = client_->Subscription(ctx_, auth);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Own<api::APIError>()->StatusCode, 503);
  // An empty failure spec turns the forced failure off again.
  ASSERT_EQ(fail("{}").status, 200);
  EXPECT_TRUE(client_->Subscription(ctx_, auth));
}

}  // namespace
