#include "core/vless.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>

namespace {

constexpr const char* kLink =
    "vless://11111111-2222-3333-4444-555555555555@vpn.example.com:443?encryption=none&flow=xtls-rprx-vision"
    "&type=tcp&security=reality&sni=www.example.com&fp=chrome&pbk=PUBKEY&sid=ab12&spx=%2F#DE%201";

std::string base64(const std::string& bytes, bool padded) {
  const int variant = padded ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.pop_back();  // the terminating zero
  return out;
}

std::string wrapAt76(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + "\r\n";
  return out;
}

TEST(DecodeSubscription, ReturnsTheFirstNonBlankLine) {
  struct Case {
    const char* name;
    std::string subscription;
    std::optional<std::string> link;  // none: fails
    std::string error = {};
  };
  const std::string link = kLink;
  const Case cases[] = {
      {"padded, blank lines around", base64("\n  \r\n" + link + "\n", true), link},
      {"unpadded, blank lines around", base64("\n  \r\n" + link + "\n", false), link},
      {"white space around the Base64", " \n" + base64(link, true) + "\t\n", link},
      {"second link ignored", base64(link + "\r\nvless://other@h:1\n", true), link},
      {"lines of 76 characters", wrapAt76(base64(link + "\n" + link, true)), link},
      {"carriage return kept off the link", base64(link + "\r", true), link},
      {"all lines blank", base64("\n \r\n\t\n", true), std::nullopt, "пустая подписка"},
      {"empty", "", std::nullopt, "пустая подписка"},
      {"a bare link", link, std::nullopt},
      {"URL-safe alphabet", "-_-_", std::nullopt},
      {"blank inside", "dm xl c3M6Ly94", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = core::DecodeSubscription(c.subscription);
    if (c.link) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.link) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      if (!c.error.empty()) {
        EXPECT_EQ(got.error().Message(), c.error) << c.name;
      }
    }
  }
}

TEST(DecodeSubscription, NamesWhereTheBase64Breaks) {
  const auto got = core::DecodeSubscription("dmxlc3M*");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "illegal base64 data at input byte 7");
}

TEST(ParseVless, FillsEveryFieldOfAFullLink) {
  const auto link = core::ParseVless(std::string("  ") + kLink + "\n");
  ASSERT_TRUE(link) << link.error().Message();
  EXPECT_EQ(link->UUID, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(link->Address, "vpn.example.com");
  EXPECT_EQ(link->Port, 443);
  EXPECT_EQ(link->Encryption, "none");
  EXPECT_EQ(link->Flow, "xtls-rprx-vision");
  EXPECT_EQ(link->Type, "tcp");
  EXPECT_EQ(link->Security, "reality");
  EXPECT_EQ(link->SNI, "www.example.com");
  EXPECT_EQ(link->Fingerprint, "chrome");
  EXPECT_EQ(link->PublicKey, "PUBKEY");
  EXPECT_EQ(link->ShortID, "ab12");
  EXPECT_EQ(link->SpiderX, "/");
  EXPECT_EQ(link->Remark, "DE 1");
}

TEST(ParseVless, TableOfLinks) {
  struct Case {
    const char* link;
    std::string field;  // which value to look at
    std::string want;
  };
  const auto pick = [](const core::VlessLink& l, const std::string& field) -> std::string {
    if (field == "UUID") return l.UUID;
    if (field == "Address") return l.Address;
    if (field == "Port") return std::to_string(l.Port);
    if (field == "Encryption") return l.Encryption;
    if (field == "Type") return l.Type;
    if (field == "SNI") return l.SNI;
    if (field == "Flow") return l.Flow;
    if (field == "Remark") return l.Remark;
    if (field == "SpiderX") return l.SpiderX;
    return "?";
  };
  const Case cases[] = {
      {"vless://id@[2001:db8::1]:8443", "Address", "2001:db8::1"},
      {"vless://id@[2001:db8::1]:8443", "Port", "8443"},
      {"vless://id@[fe80::1%25eth0]:443", "Address", "fe80::1%eth0"},
      {"vless://id@host", "Port", "443"},
      {"vless://id@host:", "Port", "443"},
      {"vless://id@host", "Encryption", "none"},
      {"vless://id@host", "Type", "tcp"},
      {"vless://id@host:65535", "Port", "65535"},
      {"vless://id@host:1", "Port", "1"},
      {"vless://id@203.0.113.7", "Address", "203.0.113.7"},
      {"vless://id@[2001:db8::1]", "Address", "2001:db8::1"},
      {"vless://id@vpn.example.com", "Address", "vpn.example.com"},
      {"vless://id@localhost.example", "Address", "localhost.example"},
      {"vless://id@128.0.0.1", "Address", "128.0.0.1"},
      {"vless://id@223.255.255.255", "Address", "223.255.255.255"},
      {"vless://id@240.0.0.1", "Address", "240.0.0.1"},
      {"vless://id@[fe80::1%25eth0]", "Address", "fe80::1%eth0"},
      {"vless://id@host?encryption=&type=", "Encryption", "none"},
      {"vless://id@host?encryption=&type=", "Type", "tcp"},
      {"vless://id@host?sni=first.example&sni=second.example", "SNI", "first.example"},
      {"vless://id@host?sni=&sni=second.example", "SNI", ""},
      {"vless://id@host?spx=%2Fa+b%2Bc", "SpiderX", "/a b+c"},
      {"vless://id@host?spx=%zz&spx=/ok", "SpiderX", "/ok"},
      {"vless://id@host?flow", "Flow", ""},
      {"vless://id@host?unknown=1&flow=f", "Flow", "f"},
      {"vless://id@host#%D0%93%D0%B5%D1%80%D0%BC%D0%B0%D0%BD%D0%B8%D1%8F%20%231", "Remark", "Германия #1"},
      {"vless://id@host#🇩🇪 Германия", "Remark", "🇩🇪 Германия"},
      {"vless://us%65r%40x@host", "UUID", "user@x"},
      {"vless://id:secret@host", "UUID", "id"},
      {"vless://id@host/some/path?type=ws", "Type", "ws"},
  };
  for (const Case& c : cases) {
    const auto link = core::ParseVless(c.link);
    ASSERT_TRUE(link) << c.link << ": " << link.error().Message();
    EXPECT_EQ(pick(*link, c.field), c.want) << c.link;
  }
}

TEST(ParseVless, RejectsWithTheRightText) {
  const std::pair<const char*, const char*> cases[] = {
      {"VLESS://id@host:443", "не vless:// ссылка"},
      {"vmess://id@host:443", "не vless:// ссылка"},
      {"", "не vless:// ссылка"},
      {"vless://@host:443", "нет UUID в ссылке"},
      {"vless://host:443", "нет UUID в ссылке"},
      {"vless://:pass@host:443", "нет UUID в ссылке"},
      {"vless://@:443", "нет UUID в ссылке"},
      {"vless://id@:443", "нет host в ссылке"},
      {"vless://id@", "нет host в ссылке"},
      {"vless://id@?sni=x", "нет host в ссылке"},
  };
  for (const auto& [text, want] : cases) {
    const auto link = core::ParseVless(text);
    ASSERT_FALSE(link) << text;
    EXPECT_EQ(link.error().Message(), want) << text;
  }
}

TEST(ParseVless, RefusesLinksNoServerCanHave) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      // The URL parser would end the link at the NUL: without its REALITY parameters.
      {"vless://id@host:443\0?security=reality&pbk=K"s, "в ссылке управляющий символ"},
      {"vless://id@host:443?security=reality\0&pbk=K"s, "в ссылке управляющий символ"},
      {"vless://id@host:443#S\0"s, "в ссылке управляющий символ"},
      {"vless://id@host:443#S\n[2026-01-01 00:00:00] x", "в ссылке управляющий символ"},
      {"vless://id@ho\rst:443", "в ссылке управляющий символ"},
      {"vless://id@host:443?sni=a\x7f", "в ссылке управляющий символ"},
      {"vless://id@host:0", "порт 0 недопустим"},
      {"vless://id@host:00", "порт 0 недопустим"},
      {"vless://id@127.0.0.1:443", "адрес 127.0.0.1 недопустим для сервера"},
      {"vless://id@127.9.8.7:443", "адрес 127.9.8.7 недопустим для сервера"},
      // Other spellings of an IPv4 address come out of the URL parser in dotted form.
      {"vless://id@127.1:443", "адрес 127.0.0.1 недопустим для сервера"},
      {"vless://id@2130706433:443", "адрес 127.0.0.1 недопустим для сервера"},
      {"vless://id@0x7f.1:443", "адрес 127.0.0.1 недопустим для сервера"},
      {"vless://id@0.0.0.0:443", "адрес 0.0.0.0 недопустим для сервера"},
      {"vless://id@255.255.255.255:443", "адрес 255.255.255.255 недопустим для сервера"},
      {"vless://id@224.0.0.1:443", "адрес 224.0.0.1 недопустим для сервера"},
      {"vless://id@239.255.255.250:443", "адрес 239.255.255.250 недопустим для сервера"},
      {"vless://id@[::1]:443", "адрес ::1 недопустим для сервера"},
      {"vless://id@[::]:443", "адрес :: недопустим для сервера"},
      {"vless://id@[ff02::1]:443", "адрес ff02::1 недопустим для сервера"},
      {"vless://id@[::ffff:127.0.0.1]:443", "адрес ::ffff:127.0.0.1 недопустим для сервера"},
  };
  for (const auto& [text, want] : cases) {
    const auto link = core::ParseVless(text);
    ASSERT_FALSE(link) << text;
    EXPECT_EQ(link.error().Message(), want) << text;
  }
}

TEST(ParseVless, RefusesAPortOutsideTheRange) {
  for (const char* text : {"vless://id@host:65536", "vless://id@host:99999999999", "vless://id@host:-1"}) {
    EXPECT_FALSE(core::ParseVless(text)) << text;
  }
}

TEST(CheckServerAddress, RefusesOnlyAddressesNoServerCanHave) {
  for (const char* host : {"127.0.0.2", "0.1.2.3", "224.0.0.251", "255.255.255.255", "::1", "::", "ff05::2",
                           "::ffff:224.0.0.1", "ff02::1%eth0"}) {
    EXPECT_FALSE(core::CheckServerAddress(host)) << host;
  }
  for (const char* host : {"203.0.113.7", "10.77.0.2", "192.168.1.1", "255.255.255.254", "2001:db8::7", "::2",
                           "::ffff:203.0.113.7", "fe80::1%eth0", "vpn.example.com", "127.0.0.1.example"}) {
    EXPECT_TRUE(core::CheckServerAddress(host)) << host;
  }
}

TEST(ParseVless, PassesOnTheUrlParsersOwnError) {
  for (const char* text :
       {"vless://id@ho st:443", "vless://id@host:44a3", "vless://id@host#a\x01", "vless://id@b@host"}) {
    const auto link = core::ParseVless(text);
    ASSERT_FALSE(link) << text;
    EXPECT_FALSE(link.error().Message().empty());
    EXPECT_EQ(link.error().Message().find("id@"), std::string::npos) << "the link itself stays out of the error";
  }
}

}  // namespace
