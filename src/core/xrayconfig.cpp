/*
 * Produces the JSON configuration handed to the proxy engine for one connection, plus the loopback
 * SOCKS credentials it is given. NewLocalSocks picks a port and random credentials;
 * BuildXrayConfig takes those values with a parsed VlessLink and assembles a SOCKS inbound, the
 * VLESS outbound from vlessOutbound, a freedom outbound and a blackhole, adding routing rules and
 * DNS only for split routing. The document is serialized through base::MarshalIndent.
 */
#include "core/xrayconfig.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "sys/net.h"

namespace core {
namespace {

using nlohmann::json;

json vlessOutbound(const VlessLink& link) {
  json user = {{"id", link.UUID}, {"encryption", link.Encryption}};
  // flow is written only when the link names one, and realitySettings only for security "reality";
  // the REALITY fields are copied even when empty.
  if (!link.Flow.empty()) user["flow"] = link.Flow;

  json stream = {{"network", link.Type}};
  if (!link.Security.empty()) stream["security"] = link.Security;
  if (link.Security == "reality") {
    stream["realitySettings"] = {{"serverName", link.SNI},
                                 {"fingerprint", link.Fingerprint},
                                 {"publicKey", link.PublicKey},
                                 {"shortId", link.ShortID},
                                 {"spiderX", link.SpiderX}};
  }

  // One server with one user, nested under vnext.
  json server = {{"address", link.Address}, {"port", link.Port}, {"users", json::array({user})}};
  return {{"protocol", "vless"},
          {"tag", "proxy"},
          {"settings", {{"vnext", json::array({server})}}},
          {"streamSettings", stream}};
}

json splitRules() {
  // Every rule sends its matches to the outbound tagged "direct".
  const auto direct = [](const char* kind, json list) {
    return json{{"type", "field"}, {"outboundTag", "direct"}, {kind, std::move(list)}};
  };
  return json::array({
      direct("ip", json::array({"geoip:private"})),
      direct("ip", json::array({"geoip:ru"})),
      direct("domain", json::array({"geosite:category-ru", "geosite:yandex", "geosite:vk", "geosite:mailru"})),
  });
}

}  // namespace

std::string LocalSocks::Addr() const { return base::Sprintf("127.0.0.1:%d", Port); }

std::string LocalSocks::ProxyURL() const { return base::Sprintf("socks5://%s:%s@127.0.0.1:%d", User, Pass, Port); }

base::Result<std::string> randomHex(std::size_t n) {
  // sodium_init returns a negative value only on failure; repeated calls are harmless.
  if (sodium_init() < 0) {
    return base::Fail(base::Errorf("не удалось получить случайные данные: %w", base::Error("sodium_init")));
  }
  std::string bytes(n, '\0');
  randombytes_buf(bytes.data(), n);
  // Room for two hex digits per byte plus the NUL that sodium_bin2hex writes, which pop_back
  // removes; e.g. n = 8 gives a 17-byte buffer and 16 digits.
  std::string hex(2 * n + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(bytes.data()), n);
  // The raw bytes are wiped once they are kept only as hex.
  sodium_memzero(bytes.data(), n);
  hex.pop_back();
  return hex;
}

base::Result<LocalSocks> NewLocalSocks() {
  // Port 0 lets the system choose a free loopback port; the listener is closed again so the engine
  // can bind that port, which is free only as of this moment.
  auto listener = sys::TcpListener::Listen("127.0.0.1", 0);
  if (!listener) return base::Fail(base::Errorf("не удалось выбрать локальный порт: %w", listener.error()));
  LocalSocks socks;
  socks.Port = listener->Port();
  if (auto closed = listener->Close(); !closed) {
    return base::Fail(base::Errorf("не удалось освободить локальный порт: %w", closed.error()));
  }
  auto user = randomHex(8);
  if (!user) return base::Fail(user.error());
  auto pass = randomHex(16);
  if (!pass) return base::Fail(pass.error());
  socks.User = std::move(*user);
  socks.Pass = std::move(*pass);
  return socks;
}

DNSServers DNSPair(bool adBlock) {
  // Views of string literals, so they stay valid for the life of the program.
  if (adBlock) return {"94.140.14.14", "94.140.15.15"};
  return {"1.1.1.1", "1.0.0.1"};
}

base::Result<std::string> BuildXrayConfig(const VlessLink& link, bool splitRouting, const std::string& localAddr,
                                          int port, const std::string& user, const std::string& pass, bool adBlock) {
  // A password-protected SOCKS inbound on loopback with UDP relaying, using the credentials from
  // NewLocalSocks.
  json inbound = {
      {"listen", "127.0.0.1"},
      {"port", port},
      {"protocol", "socks"},
      {"tag", "tun2socks-in"},
      {"settings",
       {{"auth", "password"}, {"accounts", json::array({json{{"user", user}, {"pass", pass}}})}, {"udp", true}}}};

  json direct = {{"protocol", "freedom"}, {"tag", "direct"}};
  // Direct traffic is sent from localAddr only under split routing with an address given;
  // otherwise the engine leaves the source to the system.
  if (splitRouting && !localAddr.empty()) direct["sendThrough"] = localAddr;

  json doc = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds", json::array({inbound})},
      {"outbounds", json::array({vlessOutbound(link), direct, json{{"protocol", "blackhole"}, {"tag", "block"}}})}};
  if (splitRouting) {
    const DNSServers dns = DNSPair(adBlock);
    // IPIfNonMatch: when no domain rule matches, the engine resolves the name and tries the IP
    // rules.
    doc["routing"] = {{"domainStrategy", "IPIfNonMatch"}, {"rules", splitRules()}};
    doc["dns"] = {{"servers", json::array({dns.Primary, dns.Secondary})}};
  }

  try {
    // Exceptions from the JSON library become an error result instead of leaving this function.
    return base::MarshalIndent(doc);
  } catch (const json::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
}

}  // namespace core
