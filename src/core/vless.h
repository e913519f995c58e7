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

// Parses a vless:// link. Only the structure is checked: UUID, port range and
// parameter values are taken as they stand.
base::Result<VlessLink> ParseVless(std::string_view link);

}  // namespace core
