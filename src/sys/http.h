#pragma once

// One HTTPS exchange over libcurl, optionally through a SOCKS5 proxy, with
// a deadline for the whole exchange and a cap on the body it reads.
// Certificates are always verified; redirects are not followed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace sys {

// libcurl's code of a failed transfer, kept on the error for callers that
// tell kinds of failure apart.
struct CurlCode {
  int code;
};

struct HttpRequest {
  std::string url;
  std::string method = "GET";             // GET, HEAD or POST
  std::optional<std::string> body;        // sent with POST
  std::vector<std::string> headers;       // "Name: value"
  std::chrono::milliseconds deadline{0};  // whole exchange; 0: none
  std::string proxy;                      // e.g. "socks5h://127.0.0.1:1080"; empty: direct
  std::string proxyUser;
  std::string proxyPass;
  std::string caFile;                 // extra CA bundle trusted besides the system's
  std::uint64_t bodyLimit = 1 << 20;  // reading stops after this many body bytes
  bool keepBody = true;               // false: count the body, keep none of it
};

struct HttpResult {
  long status = 0;                                           // 0: no response arrived
  std::string body;                                          // when kept
  std::uint64_t received = 0;                                // body bytes read
  bool limited = false;                                      // reading stopped at bodyLimit
  std::int64_t contentLength = -1;                           // as the server declared it; -1 when it did not
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::optional<base::Error> error;                          // a transfer failure, before or during the body

  // The first value of a response header; none when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

HttpResult HttpDo(const HttpRequest& request);

// What kind of transfer failure an error (or what it wraps) reports.
enum class FailureKind { Other, NoConnection, TimedOut, MalformedURL };
FailureKind KindOf(const base::Error& error);

}  // namespace sys
