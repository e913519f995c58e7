/*
 * Unit tests of the API layer's pure helpers: Retry-After parsing, header and query encoding, the
 * JSON forms of request records, decoding of response records with optional fields and strict
 * types, and the order in which a client tries its base URLs.
 */
#include <gtest/gtest.h>

#include "api/client.h"
#include "api/records.h"

namespace {

// Only whole positive seconds up to 86400 count. Surrounding whitespace and a leading plus are
// accepted; zero, negatives, fractions, HTTP dates and words all give 0.
TEST(ParseRetryAfter, WholeSecondsFromOneToADay) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {" \t120 ", 120},
      {"86400", 86400},
      {"86401", 0},
      {"0", 0},
      {"-5", 0},
      {"soon", 0},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
      {"", 0},
      {"+30", 30},
      {"1.5", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(api::ParseRetryAfter(text), want) << text;
}

TEST(Encoding, HeaderAndQueryForms) {
  // The header form escapes everything outside letters, digits and "-_.~", spaces and parentheses
  // included, and escapes each UTF-8 byte on its own, so a two-byte letter becomes two escapes.
  EXPECT_EQ(api::percentEncode("Windows (amd64)"), "Windows%20%28amd64%29");
  EXPECT_EQ(api::percentEncode("М"), "%D0%9C");
  EXPECT_EQ(api::percentEncode("a-b_c.d~e"), "a-b_c.d~e");
  // The query form turns a space into '+' and escapes the separators '&', '?' and '='.
  EXPECT_EQ(api::queryEncode("отчёт 1.txt"), "%D0%BE%D1%82%D1%87%D1%91%D1%82+1.txt");
  EXPECT_EQ(api::queryEncode("a&b?c=d"), "a%26b%3Fc%3Dd");
  EXPECT_EQ(api::Bearer("t0k"), "Bearer t0k");
}

TEST(Records, KeysLeftOutExactlyWhereTheyMayBe) {
  // Unset device fields are left out. An event payload is kept when it is present but empty, and
  // dropped only when it is nullopt.
  EXPECT_EQ(api::ToJSON(api::AuthRequest{.Code = "123456"}).dump(), R"({"code":"123456"})");
  EXPECT_EQ(api::ToJSON(api::AuthRequest{"1", {"Linux", "linux", "pc", "Linux (amd64)"}}).dump(),
            R"({"code":"1","device_label":"Linux","platform":"linux","device_model":"pc",)"
            R"j("system_version":"Linux (amd64)"})j");
  EXPECT_EQ(api::ToJSON(api::EventCreateRequest{"vpn_connected", std::string()}).dump(),
            R"({"event_type":"vpn_connected","payload":""})");
  EXPECT_EQ(api::ToJSON(api::EventCreateRequest{"x", std::nullopt}).dump(), R"({"event_type":"x"})");
  // Of seven fields only five keys appear: server and last_error stay as "" while the last two
  // empty fields are dropped, so leaving a key out depends on the field, not only on emptiness.
  EXPECT_EQ(api::ToJSON(api::SupportReportRequest{"1.2.4", "Linux", "disconnected", "", "", "", ""}).dump(),
            R"({"app_version":"1.2.4","android_version":"Linux","status":"disconnected","server":"","last_error":""})");
  EXPECT_EQ(api::ToJSON(api::PasswordResetConfirm{"code", "secret"}).dump(),
            R"({"token":"code","new_password":"secret"})");
  EXPECT_EQ(api::ToJSON(api::ServerChangeRequest{7}).dump(), R"({"server_id":7})");
}

TEST(Records, OptionalValuesStayApartFromZero) {
  api::SubscriptionResponse r;
  // Unknown keys are ignored; null and absent keys leave optional fields unset, which differs from
  // a present zero.
  ASSERT_TRUE(api::FromJSON(nlohmann::json::parse(R"({"is_active":true,"traffic_limit_gb":null,"traffic_used_gb":3,
      "days_left":0,"unknown":{"x":1}})"),
                            r));
  EXPECT_TRUE(r.IsActive);
  EXPECT_FALSE(r.TrafficLimitGB) << "null is unlimited, not a limit of 0";
  EXPECT_EQ(r.DaysLeft, 0);
  EXPECT_FALSE(r.ExpiresAt);
  EXPECT_EQ(r.TrafficUsedGB, 3);

  api::ServersResponse servers;
  ASSERT_TRUE(
      api::FromJSON(nlohmann::json::parse(
                        R"({"servers":[{"id":1,"name":"DE","host":"de.example","port":443}],"change_cooldown":60})"),
                    servers));
  ASSERT_EQ(servers.Servers.size(), 1u);
  EXPECT_EQ(servers.Servers[0].Host, "de.example");
  EXPECT_EQ(servers.ChangeCooldown, 60);
}

TEST(Records, WrongTypesAreErrors) {
  // Each text has one wrongly typed field or is not an object at all, and decoding must fail
  // rather than coerce the value.
  for (const char* text :
       {R"({"is_active":"yes"})", R"({"traffic_used_gb":"3"})", R"({"days_left":1.5})", "[]", R"({"expires_at":5})"}) {
    api::SubscriptionResponse r;
    EXPECT_FALSE(api::FromJSON(nlohmann::json::parse(text), r)) << text;
  }
  api::ServersResponse servers;
  // A wrong type inside one array element fails the whole response, as does an object where the
  // array belongs.
  EXPECT_FALSE(api::FromJSON(nlohmann::json::parse(R"({"servers":[{"id":"1"}]})"), servers));
  EXPECT_FALSE(api::FromJSON(nlohmann::json::parse(R"({"servers":{}})"), servers));
}

TEST(Candidates, TheCurrentBaseFirstThenTheTableInOrder) {
  // A fresh client starts on the first base and offers the rest in the order of the table.
  const api::Client client({"https://a/", "https://b/", "https://c/"});
  EXPECT_EQ(client.candidates(), (std::vector<std::string>{"https://a/", "https://b/", "https://c/"}));
  EXPECT_EQ(client.BaseURL(), "https://a/");
}

}  // namespace
