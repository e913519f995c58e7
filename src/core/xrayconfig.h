#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/vless.h"

namespace core {

// The engine's local SOCKS5 entry for one connection: a loopback port that
// was free when chosen, guarded by a random user name and password.
struct LocalSocks {
  int Port = 0;
  std::string User;  // 16 lower-case hex digits
  std::string Pass;  // 32 lower-case hex digits

  // "127.0.0.1:<port>"
  std::string Addr() const;
  // "socks5://<user>:<pass>@127.0.0.1:<port>"
  std::string ProxyURL() const;
};

base::Result<LocalSocks> NewLocalSocks();

// n bytes from the system's secure random source as 2n lower-case hex digits.
base::Result<std::string> randomHex(std::size_t n);

struct DNSServers {
  std::string_view Primary;
  std::string_view Secondary;
};

// The DNS servers of the tunnel: ad-blocking resolvers or plain ones.
DNSServers DNSPair(bool adBlock);

// The engine configuration (JSON text) for one connection.
base::Result<std::string> BuildXrayConfig(const VlessLink& link, bool splitRouting, const std::string& localAddr,
                                          int port, const std::string& user, const std::string& pass, bool adBlock);

}  // namespace core
