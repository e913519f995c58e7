#include "core/xrayconfig.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "support/temp_dir.h"
#include "sys/net.h"

namespace {

std::string golden(const std::string& name) {
  return testing_support::ReadFile(std::string(TAVRO_GOLDEN_DIR) + "/" + name);
}

core::VlessLink mustParse(const std::string& text) {
  auto link = core::ParseVless(text);
  if (!link) throw std::runtime_error(link.error().Message());
  return *link;
}

TEST(BuildXrayConfig, MatchesTheGoldenTexts) {
  struct Case {
    const char* golden;
    std::string link;
    bool split;
    std::string localAddr;
    int port;
    std::string user;
    std::string pass;
    bool adBlock;
  };
  const Case cases[] = {
      {"reality-split-adblock.json",
       "vless://11111111-2222-3333-4444-555555555555@vpn.example.com:443?encryption=none&flow=xtls-rprx-vision"
       "&type=tcp&security=reality&sni=www.example.com&fp=chrome&pbk=PUBKEY&sid=ab12&spx=%2F#DE",
       true, "192.168.1.10", 10808, "0123456789abcdef", "0123456789abcdef0123456789abcdef", true},
      {"tls-no-flow-no-split.json",
       "vless://id%22%3Cx%3E%26%E2%80%A8%E2%80%A9%5C@[2001:db8::7]:8443?security=tls&sni=dropped.example"
       "&fp=chrome&pbk=dropped&type=ws",
       false, "192.168.1.10", 2080, "u", "p", true},
      {"reality-no-sni-no-local-address.json", "vless://uuid@203.0.113.9?security=reality&pbk=K", true, "", 1080, "u",
       "p", false},
  };
  for (const Case& c : cases) {
    const auto text = core::BuildXrayConfig(mustParse(c.link), c.split, c.localAddr, c.port, c.user, c.pass, c.adBlock);
    ASSERT_TRUE(text) << c.golden;
    EXPECT_EQ(*text, golden(c.golden)) << c.golden;
  }
}

TEST(BuildXrayConfig, LinkTextsStayDataInsideStrings) {
  // A link crafted to smuggle structure into the document.
  const std::string hostile = R"(","port":1,"x":{"y":")";
  core::VlessLink link = mustParse("vless://id@host.example?security=reality");
  link.UUID = hostile;
  link.SNI = "}\n]\u2028</script>";
  link.Flow = std::string("\x01\x7f\xff", 3);  // control characters and a broken byte
  const auto text = core::BuildXrayConfig(link, true, "10.0.0.2", 1, "u", "p", true);
  ASSERT_TRUE(text);
  const auto doc = nlohmann::json::parse(*text);
  const auto& out = doc["outbounds"][0];
  EXPECT_EQ(out["settings"]["vnext"][0]["users"][0]["id"], hostile);
  EXPECT_EQ(out["streamSettings"]["realitySettings"]["serverName"], "}\n]\u2028</script>");
  EXPECT_EQ(out["settings"]["vnext"][0]["users"][0]["flow"], "\x01\x7f\xef\xbf\xbd");
  EXPECT_EQ(out["settings"]["vnext"][0].size(), 3u);
  EXPECT_EQ(doc.size(), 5u);
  EXPECT_EQ(text->find('<'), std::string::npos);
  EXPECT_EQ(text->find("\xe2\x80\xa8"), std::string::npos);
}

TEST(DNSPair, ChoosesTheResolversByAdBlocking) {
  EXPECT_EQ(core::DNSPair(true).Primary, "94.140.14.14");
  EXPECT_EQ(core::DNSPair(true).Secondary, "94.140.15.15");
  EXPECT_EQ(core::DNSPair(false).Primary, "1.1.1.1");
  EXPECT_EQ(core::DNSPair(false).Secondary, "1.0.0.1");
}

TEST(RandomHex, GivesTwoLowerCaseDigitsPerByte) {
  for (const std::size_t n : {0u, 1u, 8u, 16u}) {
    const auto hex = core::randomHex(n);
    ASSERT_TRUE(hex);
    EXPECT_TRUE(std::regex_match(*hex, std::regex("[0-9a-f]*")));
    EXPECT_EQ(hex->size(), 2 * n);
  }
}

TEST(NewLocalSocks, GivesAFreeLoopbackPortAndFreshCredentials) {
  const auto a = core::NewLocalSocks();
  const auto b = core::NewLocalSocks();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(a->User, std::regex("[0-9a-f]{16}")));
  EXPECT_TRUE(std::regex_match(a->Pass, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(a->User, b->User);
  EXPECT_NE(a->Pass, b->Pass);
  EXPECT_GT(a->Port, 0);
  EXPECT_EQ(a->Addr(), "127.0.0.1:" + std::to_string(a->Port));
  EXPECT_EQ(a->ProxyURL(), "socks5://" + a->User + ":" + a->Pass + "@127.0.0.1:" + std::to_string(a->Port));
  // The port was released: the engine can take it.
  EXPECT_TRUE(sys::TcpListener::Listen("127.0.0.1", a->Port));
}

}  // namespace
