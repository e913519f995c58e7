#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace core {

// A parsed vless:// server link.
struct VlessLink {
  std::string UUID;     // user part before "@", percent-decoded
  std::string Address;  // host, without the brackets of an IPv6 literal
  int Port = 443;       // 443 when absent
  std::string Encryption = "none";
  std::string Flow;
  std::string Type = "tcp";
  std::string Security;
  std::string SNI;
  std::string Fingerprint;
  std::string PublicKey;
  std::string ShortID;
  std::string SpiderX;
  std::string Remark;  // fragment, percent-decoded
};

// Reduces a subscription (standard Base64 of one or more lines) to its first
// non-blank line.
base::Result<std::string> DecodeSubscription(std::string_view subscription);

// Parses a vless:// link. Surrounding white space is dropped; a link with a
// control character anywhere, a port outside 1-65535 or a host that fails
// CheckServerAddress is refused. The UUID and the parameter values are
// taken as they stand.
base::Result<VlessLink> ParseVless(std::string_view link);

// Refuses an IP literal that cannot be a VPN server's address: loopback,
// unspecified, the broadcast address or multicast (an IPv4-mapped IPv6
// address counts as its IPv4 address). Host names and every other literal
// pass; an IPv6 literal may carry a zone ("fe80::1%eth0").
base::Result<> CheckServerAddress(std::string_view host);

}  // namespace core
