// The diagnostics checklist: which rows a state of the account, the service
// and the tunnel gives, against the development backend and a scripted
// service.

#include <gtest/gtest.h>

#include "app/methods.h"
#include "app_fixture.h"

namespace {

using nlohmann::json;

// One diagnostics row reduced to the fields the tests compare. The defaulted == and PrintTo let
// GoogleTest compare rows and print readable diffs.
struct Row {
  std::string label, state, detail;
  bool operator==(const Row&) const = default;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.label << " | " << r.state << " | " << r.detail; }

// Keeps only label, state and detail of each step, in order.
std::vector<Row> rowsOf(const std::vector<app::DiagnosticStep>& steps) {
  std::vector<Row> rows;
  for (const auto& s : steps) rows.push_back({s.Label, s.State, s.Detail});
  return rows;
}

// Rows every signed-in run starts with when the account and service are fine. The "ok" rows carry
// no detail.
const Row kToken{"Токен авторизации", "ok", ""};
const Row kSubscription{"Подписка", "ok", ""};
const Row kConfig{"Конфиг сервера", "ok", ""};
const Row kService{"Служба TAVRO", "ok", ""};
const Row kTunnel{"VPN-туннель", "ok", ""};

class DiagnosticsTest : public app_testing::AppFixture {
 protected:
  // A service in a given state; "check_internet" answers with `probe`, or fails without one.
  std::unique_ptr<app_testing::ScriptedService> serviceWith(ipc::Status status, std::optional<ipc::Status> probe) {
    // The lambda captures status and probe by copy, so the service still has them after this
    // helper returns. Every method except check_internet is answered with status.
    return std::make_unique<app_testing::ScriptedService>(dir_ / "svc.sock", [=](const ipc::Request& r) {
      if (r.method == "check_internet") {
        if (!probe) return ipc::Response{.OK = false, .Error = "проверка не удалась"};
        return ipc::Response{.OK = true, .Status = probe};
      }
      return ipc::Response{.OK = true, .Status = status};
    });
  }
};

TEST_F(DiagnosticsTest, SignedOutGivesOneRow) {
  app::App a;
  // Called through the method registry, so the result is the JSON the page receives.
  const auto rows = app::Call(a, "RunDiagnostics", json::array());
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, nlohmann::ordered_json::parse(
                       R"([{"label":"Токен авторизации","state":"fail","detail":"Токена нет — войдите заново"}])"));
  // A signed-out run sends no API request to the backend.
  EXPECT_EQ(backend_->Output().find("/api/"), std::string::npos);
}

TEST_F(DiagnosticsTest, WithoutTheServiceTheListEndsAtIt) {
  app::App a;
  ASSERT_TRUE(a.AuthByCode(newCode()));
  // With no service listening, the list stops at the service row, and no tunnel rows follow.
  EXPECT_EQ(
      rowsOf(a.RunDiagnostics()),
      (std::vector<Row>{kToken,
                        kSubscription,
                        kConfig,
                        {"Служба TAVRO", "fail", "Не установлена или не отвечает — см. подсказку на главном экране"}}));
}

TEST_F(DiagnosticsTest, BackendFailuresAreRowsAndTheChecksGoOn) {
  const auto service = serviceWith({}, std::nullopt);
  app::App a;
  ASSERT_TRUE(a.AuthByCode(newCode()));
  ASSERT_EQ(sys::HttpDo({.url = base() + "dev/fail",
                         .method = "POST",
                         .body = R"({"status":503})",
                         .caFile = dir_ / "backend/ca.pem"})
                .status,
            200);
  const auto rows = rowsOf(a.RunDiagnostics());
  // 7 rows: the four account and service rows plus the three tunnel rows of a default status, as
  // in the disconnected case below.
  ASSERT_EQ(rows.size(), 7U);
  EXPECT_EQ(rows[1], (Row{"Подписка", "fail", "Сервер временно недоступен. Попробуйте позже."}));
  EXPECT_EQ(rows[2], (Row{"Конфиг сервера", "fail", "Сервер временно недоступен. Попробуйте позже."}));
  // The service row is still checked and passes after both backend rows failed.
  EXPECT_EQ(rows[3], kService);
}

TEST_F(DiagnosticsTest, AnInactiveSubscriptionFailsItsRowOnly) {
  const auto service = serviceWith({}, std::nullopt);
  app::App a;
  // An e-mail account, confirmed, that never had a subscription.
  ASSERT_TRUE(a.Register("vera@example.com", "password1"));
  // The backend prints a confirmation link for a new e-mail account. The code follows this mark
  // and runs to the end of the line.
  const std::string mark = "подтвердите адрес по ссылке /dev/verify?code=";
  std::string out = backend_->Output();
  // Waits up to 500 × 10 ms, because the line may appear after Register returns.
  for (int i = 0; i < 500 && out.find(mark) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out = backend_->Output();
  }
  // rfind takes the most recent link in the output.
  const auto at = out.rfind(mark);
  ASSERT_NE(at, std::string::npos);
  // The length is the newline's position minus the end of the mark, so the code is cut without its
  // line break.
  const std::string code = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
  ASSERT_EQ(sys::HttpDo({.url = base() + "dev/verify?code=" + code, .caFile = dir_ / "backend/ca.pem"}).status, 200);
  ASSERT_TRUE(a.Login("vera@example.com", "password1"));
  const auto rows = rowsOf(a.RunDiagnostics());
  ASSERT_EQ(rows.size(), 7U);
  EXPECT_EQ(rows[1], (Row{"Подписка", "fail", "Подписка не активна"}));
  EXPECT_EQ(rows[3], kService);
}

// The rows after the service, for each state of the tunnel.
TEST_F(DiagnosticsTest, TheTunnelRowsFollowTheServicesStatus) {
  // In the cases below, the tunnel and split-tunnel rows follow the status, while the internet and
  // IP rows follow the check_internet answer. Connecting is the exception: there the IP comes from
  // the status.
  const ipc::Status disconnected{.ExitIP = ""};
  ipc::Status connected{.State = ipc::ConnState::Connected, .ServerName = "Германия"};
  ipc::Status probedOK = connected;
  probedOK.InternetOK = true;
  probedOK.ExitIP = "203.0.113.7";
  ipc::Status probedDown = connected;
  probedDown.InternetOK = false;
  ipc::Status split = connected;
  split.SplitTunnel = true;
  ipc::Status splitFailed = connected;
  splitFailed.SplitTunnelError = "не удалось настроить сплит-туннель: exit status 2";
  // A connecting status that still carries an exit address shows that address in the IP row, while
  // the tunnel rows fail.
  ipc::Status connecting{.State = ipc::ConnState::Connecting, .ExitIP = "198.51.100.1"};

  const Row noTunnel{"VPN-туннель", "fail", "VPN не подключён"};
  const Row connectFirst{"Интернет через VPN", "fail", "Сначала подключитесь"};
  const Row noIP{"Внешний IP", "fail", "IP не определён"};
  const Row notAsked{"Сплит-туннель (РФ напрямую)", "fail", "не запрашивался"};
  const struct {
    const char* name;
    ipc::Status status;
    std::optional<ipc::Status> probe;
    std::vector<Row> tail;
  } cases[] = {
      {"disconnected", disconnected, std::nullopt, {noTunnel, connectFirst, noIP}},
      {"connecting, with an address left from before",
       connecting,
       std::nullopt,
       {noTunnel, connectFirst, {"Внешний IP", "ok", "198.51.100.1"}}},
      {"connected, internet through the tunnel",
       split,
       probedOK,
       {kTunnel,
        {"Интернет через VPN", "ok", ""},
        {"Внешний IP", "ok", "203.0.113.7"},
        {"Сплит-туннель (РФ напрямую)", "ok", ""}}},
      {"connected, the probe call failed",
       connected,
       std::nullopt,
       {kTunnel,
        {"Интернет через VPN", "fail", "Ещё не проверено — подождите немного после подключения"},
        noIP,
        notAsked}},
      {"connected without internet",
       splitFailed,
       probedDown,
       {kTunnel,
        {"Интернет через VPN", "fail", "Туннель поднят, но интернета нет"},
        noIP,
        {"Сплит-туннель (РФ напрямую)", "fail", "не удалось настроить сплит-туннель: exit status 2"}}},
  };
  // One signed-in App runs every case. Each case's service is destroyed at the end of the
  // iteration, before the next one binds the same socket path.
  app::App a;
  ASSERT_TRUE(a.AuthByCode(newCode()));
  for (const auto& c : cases) {
    const auto service = serviceWith(c.status, c.probe);
    std::vector<Row> expected{kToken, kSubscription, kConfig, kService};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(rowsOf(a.RunDiagnostics()), expected) << c.name;
  }
}

}  // namespace
