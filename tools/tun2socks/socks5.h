#pragma once

// SOCKS5 (RFC 1928) with user/password authentication (RFC 1929): the
// messages a client sends and the parsing of what the server answers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "packet.h"

namespace tun2socks::socks5 {

inline constexpr std::uint8_t kConnect = 0x01;
inline constexpr std::uint8_t kUDPAssociate = 0x03;

// "socks5://user:pass@IPv4:port"; user and password may be percent-encoded.
struct Proxy {
  std::string user;
  std::string pass;
  Endpoint server;
};
base::Result<Proxy> ParseProxyURL(const std::string& url);

// Offers user/password as the only method.
std::vector<std::uint8_t> Greeting();
// Empty when the user or the password is longer than 255 bytes.
std::vector<std::uint8_t> AuthRequest(const std::string& user, const std::string& pass);
std::vector<std::uint8_t> Request(std::uint8_t command, Endpoint target);

// The server's answer to a request. NeedMore says how many bytes the whole
// reply has once enough of it is known (at least the bytes given plus one).
struct Reply {
  enum class Status { NeedMore, Done, Bad } status = Status::NeedMore;
  std::size_t length = 0;
  std::uint8_t code = 0xFF;       // 0 succeeded
  std::optional<Endpoint> bound;  // set for an IPv4 bound address
};
Reply ParseReply(std::span<const std::uint8_t> bytes);

// The header before each datagram on the UDP relay.
std::vector<std::uint8_t> UDPHeader(Endpoint target);

struct RelayedDatagram {
  Endpoint src;
  std::span<const std::uint8_t> payload;
};
// A datagram from the relay: only unfragmented ones from an IPv4 source.
std::optional<RelayedDatagram> ParseRelayed(std::span<const std::uint8_t> bytes);

}  // namespace tun2socks::socks5
