/*
 * Sends the internet probe and the speed test as HTTP requests through the engine's local SOCKS5
 * entry on 127.0.0.1. Both build the proxy with proxyDialer, which turns the entry's port and
 * credentials into a socks5h URL, then hand the request to sys::HttpDo with the configured CA file
 * and a body limit. probeInternet counts any HTTP status as reached and takes the exit address
 * from the JSON echo. speedTest times a ranged download and turns the bytes received into megabits
 * per second.
 */
#include "vpn/probe.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "settings/settings.h"
#include "sys/http.h"

namespace vpn {
namespace {

// An echo answer is a few bytes; anything longer is not read further.
constexpr std::uint64_t kEchoBodyLimit = 64 * 1024;

// Logging is optional: with a null logger every message is dropped, so callers may pass nullptr.
template <class... Args>
void logf(applog::Logger* log, std::string_view format, const Args&... args) {
  if (log != nullptr) log->Printf(format, args...);
}

// A URL with no query gets "?format=json"; one that already has a query such as "?a=1" gets
// "&format=json" instead.
std::string withFormatJSON(const std::string& url) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "format=json";
}

}  // namespace

// Ports outside 1..65535, such as 0 when no local entry is set, fail before any request is made.
// The socks5h scheme has the proxy resolve host names, which is why names are looked up on the far
// side of the tunnel.
base::Result<SocksDialer> proxyDialer(int port, const std::string& user, const std::string& pass) {
  if (port <= 0 || port > 65535) return base::Fail(base::Errorf("нет локального SOCKS-входа (порт %d)", port));
  return SocksDialer{base::Sprintf("socks5h://127.0.0.1:%d", port), user, pass};
}

ProbeResult probeInternet(const core::LocalSocks& socks, const std::string& echoURL, std::chrono::milliseconds timeout,
                          applog::Logger* log) {
  const auto dialer = proxyDialer(socks.Port, socks.User, socks.Pass);
  // Without a usable entry the probe reports a default ProbeResult: not reached, no exit address.
  if (!dialer) {
    logf(log, "probeInternet(): proxyDialer: ошибка: %v", dialer.error());
    return {};
  }
  const sys::HttpResult answer = sys::HttpDo({.url = withFormatJSON(echoURL),
                                              .deadline = timeout,
                                              .proxy = dialer->proxy,
                                              .proxyUser = dialer->user,
                                              .proxyPass = dialer->pass,
                                              .caFile = settings::CAFile(),
                                              .bodyLimit = kEchoBodyLimit});
  // Status 0 means no HTTP answer arrived at all, and only then does the probe fail; HttpDo's
  // error is logged when it has one, otherwise a generic one.
  if (answer.status == 0) {
    logf(log, "probeInternet(): запрос через туннель: ошибка: %v",
         answer.error ? *answer.error : base::Error("нет ответа"));
    return {};
  }
  // Whatever the status: an answer came back through the tunnel. The
  // address counts only from a whole, well-formed echo object.
  std::string exitIP;
  if (!answer.error && !answer.limited) {
    // Parsing with exceptions off turns malformed JSON into a discarded value, which is not an
    // object, so a bad echo just leaves exitIP empty.
    const auto echo = nlohmann::json::parse(answer.body, nullptr, false);
    if (echo.is_object() && echo.contains("ip") && echo["ip"].is_string()) exitIP = echo["ip"].get<std::string>();
  }
  logf(log, "probeInternet(): ok, exitIP=%s", exitIP);
  return {true, exitIP};
}

base::Result<double> speedTest(const core::LocalSocks& socks, const std::string& fileURL,
                               std::chrono::milliseconds deadline, applog::Logger* log) {
  const auto dialer = proxyDialer(socks.Port, socks.User, socks.Pass);
  if (!dialer) {
    logf(log, "SpeedTest(): proxyDialer: %v", dialer.error());
    return base::Fail("не удалось измерить скорость");
  }
  // The clock starts before the request, so connection setup through the tunnel counts in the
  // measured time.
  const auto start = std::chrono::steady_clock::now();
  // The range 0..kSpeedTestBytes-1 asks for exactly 8,000,000 bytes, and bodyLimit stops reading
  // there if the server sends more; only the byte count is used.
  const sys::HttpResult answer = sys::HttpDo({.url = fileURL,
                                              .headers = {base::Sprintf("Range: bytes=0-%d", kSpeedTestBytes - 1)},
                                              .deadline = deadline,
                                              .proxy = dialer->proxy,
                                              .proxyUser = dialer->user,
                                              .proxyPass = dialer->pass,
                                              .caFile = settings::CAFile(),
                                              .bodyLimit = kSpeedTestBytes,
                                              .keepBody = false});
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (answer.status == 0) {
    logf(log, "SpeedTest(): %v", answer.error ? *answer.error : base::Error("нет ответа"));
    return base::Fail("не удалось измерить скорость");
  }
  // A cut-off download (the deadline, a broken connection) still measures what arrived.
  if (answer.error) logf(log, "SpeedTest(): чтение: %v", *answer.error);
  // No bytes, or no measurable time, would give zero or a division by zero, so both are failures.
  if (answer.received == 0 || elapsed.count() <= 0) return base::Fail("не удалось измерить скорость");
  // Bits over seconds: 8,000,000 bytes in 4 s gives 8,000,000 * 8 / 1,000,000 / 4 = 16 Mbit/s.
  return static_cast<double>(answer.received) * 8 / 1'000'000 / elapsed.count();
}

}  // namespace vpn
