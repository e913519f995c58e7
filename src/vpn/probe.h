#pragma once

// Requests through the engine's local SOCKS5 entry: the internet probe and
// the download speed test. Both resolve names on the far side of the tunnel.

#include <chrono>
#include <string>

#include "applog/applog.h"
#include "base/error.h"
#include "core/xrayconfig.h"

namespace vpn {

// How a request reaches the local entry.
struct SocksDialer {
  std::string proxy;  // socks5h://127.0.0.1:<port>
  std::string user;
  std::string pass;
};

base::Result<SocksDialer> proxyDialer(int port, const std::string& user, const std::string& pass);

struct ProbeResult {
  bool reached = false;
  std::string exitIP;  // the echo's "ip"; empty when the answer had none
};

// GET <echo URL>?format=json through the entry. Any response counts as
// reached; a transfer failure or the time limit does not.
ProbeResult probeInternet(const core::LocalSocks& socks, const std::string& echoURL, std::chrono::milliseconds timeout,
                          applog::Logger* log);

// Downloads the first 8,000,000 bytes of the test file through the entry
// within the deadline; megabits (10^6 bits) per second.
base::Result<double> speedTest(const core::LocalSocks& socks, const std::string& fileURL,
                               std::chrono::milliseconds deadline, applog::Logger* log);

inline constexpr std::uint64_t kSpeedTestBytes = 8'000'000;

}  // namespace vpn
