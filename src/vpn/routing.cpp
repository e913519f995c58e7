#include "vpn/routing.h"

#include "base/format.h"
#include "core/xrayconfig.h"
#include "sys/net.h"
#include "vpn/proc.h"

namespace vpn {
namespace {

template <class... Args>
void logf(applog::Logger* log, std::string_view format, const Args&... args) {
  if (log != nullptr) log->Printf(format, args...);
}

bool failed(const CommandResult& step) { return step.error.has_value(); }

}  // namespace

void logStep(applog::Logger* log, std::string_view label, const CommandResult& step) {
  if (log == nullptr) return;
  if (step.error) {
    log->Printf("routing: %s: ошибка: %s", label, stepDetail(step));
  } else if (!step.output.empty()) {
    log->Printf("routing: %s: ok (%s)", label, tailOutput(step.output));
  } else {
    log->Printf("routing: %s: ok", label);
  }
}

base::Result<routingCleanup> configureRouting(const std::string& iface, const std::string& serverHost,
                                              const std::string& gateway, const std::string& localAddr, bool adBlock,
                                              applog::Logger* log, Journal& journal) {
  logf(log, "routing: настройка начата iface=%s server=%s шлюз=%s", iface, serverHost, gateway);

  const auto serverIP = resolveIPv4(serverHost);
  if (!serverIP) {
    logf(log, "routing: resolveIPv4(%s): ошибка: %v", serverHost, serverIP.error());
    return base::Fail(base::Errorf("не удалось определить IP сервера (%s): %w", serverHost, serverIP.error()));
  }
  logf(log, "routing: IP сервера определён: %s", *serverIP);

  CommandResult step = platform::addServerBypass(*serverIP, gateway);
  logStep(log, "route add (bypass сервера)", step);
  if (failed(step)) return base::Fail(base::Errorf("route add (bypass сервера) не выполнился: %s", stepDetail(step)));

  routingCleanup cleanup{.serverIP = *serverIP, .log = log, .journal = &journal};
  const auto fatal = [&cleanup](const base::Error& error) {
    cleanup.run();
    return base::Fail(error);
  };

  if (!localAddr.empty()) {
    // Whatever part of the bypass got in is removed again on the way out.
    cleanup.splitFrom = localAddr;
    step = platform::addSplitBypass(localAddr, gateway);
    logStep(log, "ip rule (сплит-туннель: трафик с локального адреса мимо туннеля)", step);
    if (failed(step)) return fatal(base::Errorf("не удалось настроить сплит-туннель: %s", stepDetail(step)));
  }

  step = platform::setAdapterAddress(iface);
  logStep(log, "netsh set address (IP адаптера)", step);
  if (failed(step)) return fatal(base::Errorf("не удалось назначить IP адаптеру %s: %s", iface, stepDetail(step)));

  const core::DNSServers dns = core::DNSPair(adBlock);
  logStep(log, base::Sprintf("DNS: блокировка рекламы=%v, серверы %s/%s", adBlock, dns.Primary, dns.Secondary), {});

  step = platform::setPrimaryDNS(iface, dns.Primary, cleanup.dns);
  logStep(log, "netsh set dnsservers (primary)", step);
  if (failed(step)) return fatal(base::Errorf("не удалось настроить DNS: %s", stepDetail(step)));

  logStep(log, "netsh add dnsservers (secondary, best-effort)",
          platform::addSecondaryDNS(iface, dns.Primary, dns.Secondary, cleanup.dns));

  step = platform::addDefaultRoute(iface);
  logStep(log, "netsh add route 0.0.0.0/0", step);
  if (failed(step)) return fatal(base::Errorf("не удалось добавить маршрут 0.0.0.0/0: %s", stepDetail(step)));

  if (const auto metric = platform::setInterfaceMetric(iface)) {
    logStep(log, "netsh set interface metric (best-effort)", *metric);
  }

  platform::removeStaleIPv6Blackhole();
  step = platform::addIPv6Blackhole();
  logStep(log, "netsh ipv6 add route ::/0 (blackhole, best-effort)", step);
  cleanup.ipv6Blocked = !failed(step);

  logf(log, "routing: настройка завершена успешно");
  return cleanup;
}

void routingCleanup::run() const {
  if (!serverIP.empty()) logStep("route delete (снятие bypass сервера)", platform::deleteServerBypass(serverIP));
  if (ipv6Blocked) logStep("netsh ipv6 delete route (снятие блокировки)", platform::deleteIPv6Blackhole());
  if (!splitFrom.empty()) logStep("ip rule del (снятие сплит-туннеля)", platform::deleteSplitBypass());
  if (const auto restored = platform::restoreDNS(dns)) logStep("восстановление DNS системы", *restored);
}

base::Result<DefaultGateway> defaultRoute() {
  const auto candidates = platform::defaultRouteCandidates();
  if (!candidates) return base::Fail(candidates.error());
  return pickDefaultRoute(*candidates);
}

base::Result<DefaultGateway> pickDefaultRoute(const std::vector<platform::RouteCandidate>& candidates) {
  const platform::RouteCandidate* best = nullptr;
  for (const auto& candidate : candidates) {
    if (best == nullptr || candidate.metric < best->metric) best = &candidate;
  }
  if (best == nullptr) return base::Fail("маршрут по умолчанию не найден в route print");
  return DefaultGateway{best->gateway, best->localAddr};
}

base::Result<std::string> resolveIPv4(const std::string& host) {
  if (auto literal = sys::IPv4Form(host)) return *literal;
  const auto addresses = sys::LookupIPv4(host, kCommandTimeout);
  if (!addresses) return base::Fail(addresses.error());
  if (addresses->empty()) return base::Fail(base::Errorf("нет A-записи для %s", host));
  return addresses->front();
}

}  // namespace vpn
