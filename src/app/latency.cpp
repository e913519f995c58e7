// Latency to the servers: ICMP echo first, TCP connection times when no echo
// comes back.

#include <chrono>
#include <vector>

#include "api/pingstat.h"
#include "app/app.h"
#include "netprobe/netprobe.h"
#include "sys/net.h"

namespace app {
namespace {

using namespace std::chrono_literals;

constexpr int kSamples = 3;
constexpr int kEchoTimeoutMillis = 2000;
constexpr auto kConnectTimeout = 2s;
// Only a guard against a resolver that never answers: longer than the
// system resolver's own give-up time with its default settings (two tries
// of 5 s at each of up to three servers).
constexpr auto kLookupLimit = 40s;

}  // namespace

int App::PingServer(const std::string& host, std::int64_t port) {
  if (host.empty() || port <= 0) return -1;
  // The resolver gives an IPv4-mapped IPv6 literal back in its IPv4 form.
  auto addresses = sys::LookupIPv4(host, kLookupLimit);
  if (addresses && addresses->empty()) {
    addresses = base::Fail(base::Errorf("lookup %s: нет IPv4-адресов", host));
  }
  if (!addresses) {
    logf("PingServer(%s): имя не разрешилось: %v", host, addresses.error());
    return -1;
  }
  const std::string address = addresses->front();

  std::vector<int> samples;
  for (int i = 0; i < kSamples; ++i) samples.push_back(netprobe::PingICMP(address, kEchoTimeoutMillis));
  if (const int best = api::BestPing(samples); best >= 0) {
    logf("PingServer(%s -> %s): ICMP замеры=%v мс, итог=%d мс", host, address, samples, best);
    return best;
  }
  const int viaTCP = pingTCP(address, port);
  logf("PingServer(%s -> %s:%d): ICMP не прошёл, по TCP %d мс (может быть занижено)", host, address, port, viaTCP);
  return viaTCP;
}

int App::pingTCP(const std::string& address, std::int64_t port) {
  // ConnectTime refuses a port outside 1–65535 without an attempt.
  std::vector<int> samples;
  for (int i = 0; i < kSamples; ++i) samples.push_back(netprobe::ConnectTime(address, port, kConnectTimeout));
  return api::BestPing(samples);
}

}  // namespace app
