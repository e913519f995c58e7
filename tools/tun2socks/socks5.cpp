#include "socks5.h"

#include <arpa/inet.h>

#include <charconv>

namespace tun2socks::socks5 {
namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kATypIPv4 = 1, kATypDomain = 3, kATypIPv6 = 4;

void appendEndpoint(std::vector<std::uint8_t>& out, Endpoint e) {
  out.push_back(kATypIPv4);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(e.ip >> shift));
  out.push_back(static_cast<std::uint8_t>(e.port >> 8));
  out.push_back(static_cast<std::uint8_t>(e.port));
}

Endpoint readEndpoint(std::span<const std::uint8_t> b) {  // 4 address bytes, 2 port bytes
  return {static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
              static_cast<std::uint32_t>(b[2]) << 8 | b[3],
          static_cast<std::uint16_t>(b[4] << 8 | b[5])};
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    unsigned value = 0;
    if (i + 2 >= s.size()) return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, value, 16);
    if (ec != std::errc() || end != s.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// Bytes of the address after ATYP, or 0 when unknown; a domain needs its length byte.
std::size_t addressLength(std::span<const std::uint8_t> b, std::size_t atypAt) {
  switch (b[atypAt]) {
    case kATypIPv4: return 4;
    case kATypIPv6: return 16;
    case kATypDomain: return 1u + b[atypAt + 1];  // the caller holds at least ATYP and one more byte
    default: return 0;
  }
}

}  // namespace

base::Result<Proxy> ParseProxyURL(const std::string& url) {
  const auto bad = [&] { return base::Fail("unsupported proxy " + url.substr(0, url.find("://") + 3) + "…"); };
  const std::string scheme = "socks5://";
  if (url.rfind(scheme, 0) != 0) return bad();
  const std::string rest = url.substr(scheme.size());
  const auto at = rest.rfind('@');
  const auto colon = rest.rfind(':');
  if (at == std::string::npos || colon == std::string::npos || colon < at) return bad();
  const std::string credentials = rest.substr(0, at);
  const auto split = credentials.find(':');
  if (split == std::string::npos) return bad();
  auto user = percentDecode(credentials.substr(0, split));
  auto pass = percentDecode(credentials.substr(split + 1));
  const std::string host = rest.substr(at + 1, colon - at - 1);
  const std::string portText = rest.substr(colon + 1);
  in_addr addr{};
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (!user || !pass || ::inet_pton(AF_INET, host.c_str(), &addr) != 1 || ec != std::errc() ||
      end != portText.data() + portText.size() || port == 0 || port > 65535) {
    return bad();
  }
  return Proxy{std::move(*user), std::move(*pass), Endpoint{ntohl(addr.s_addr), static_cast<std::uint16_t>(port)}};
}

std::vector<std::uint8_t> Greeting() { return {kVersion, 1, 0x02}; }

std::vector<std::uint8_t> AuthRequest(const std::string& user, const std::string& pass) {
  if (user.size() > 255 || pass.size() > 255) return {};
  std::vector<std::uint8_t> out{1, static_cast<std::uint8_t>(user.size())};
  out.insert(out.end(), user.begin(), user.end());
  out.push_back(static_cast<std::uint8_t>(pass.size()));
  out.insert(out.end(), pass.begin(), pass.end());
  return out;
}

std::vector<std::uint8_t> Request(std::uint8_t command, Endpoint target) {
  std::vector<std::uint8_t> out{kVersion, command, 0};
  appendEndpoint(out, target);
  return out;
}

Reply ParseReply(std::span<const std::uint8_t> b) {
  // VER REP RSV ATYP ADDR PORT
  if (b.size() < 5) return {.status = Reply::Status::NeedMore, .length = 5};
  if (b[0] != kVersion || b[2] != 0) return {.status = Reply::Status::Bad};
  const std::size_t address = addressLength(b, 3);
  if (address == 0) return {.status = Reply::Status::Bad};
  const std::size_t length = 4 + address + 2;
  if (b.size() < length) return {.status = Reply::Status::NeedMore, .length = length};
  Reply r{.status = Reply::Status::Done, .length = length, .code = b[1]};
  if (b[3] == kATypIPv4) r.bound = readEndpoint(b.subspan(4, 6));
  return r;
}

std::vector<std::uint8_t> UDPHeader(Endpoint target) {
  std::vector<std::uint8_t> out{0, 0, 0};
  appendEndpoint(out, target);
  return out;
}

std::optional<RelayedDatagram> ParseRelayed(std::span<const std::uint8_t> b) {
  // RSV(2) FRAG ATYP ADDR PORT DATA
  if (b.size() < 10 || b[2] != 0 || b[3] != kATypIPv4) return std::nullopt;
  return RelayedDatagram{readEndpoint(b.subspan(4, 6)), b.subspan(10)};
}

}  // namespace tun2socks::socks5
