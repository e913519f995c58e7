#pragma once

// Turning the system's IPv4 traffic and DNS into the TUN adapter, with the
// VPN server itself (and, with split tunnelling, the engine's direct exit)
// kept on the physical network, and IPv6 blocked. Every change is one
// system command run without a shell under a time limit, logged with a
// fixed label.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "applog/applog.h"
#include "base/error.h"
#include "vpn/command.h"
#include "vpn/journal.h"
#include "vpn/routing_platform.h"

namespace vpn {

inline constexpr std::chrono::seconds kCommandTimeout{10};

// One log line for a step: ok, ok with output, or its error.
void logStep(applog::Logger* log, std::string_view label, const CommandResult& step);

// The changes of one configuration that outlive the adapter, to be undone.
struct routingCleanup {
  std::string serverIP;  // bypass route to delete; empty: none
  bool ipv6Blocked = false;
  std::string splitFrom;  // local address whose bypass rule was added; empty: none
  platform::DNSUndo dns;  // how to give the system its DNS settings back
  applog::Logger* log = nullptr;
  Journal* journal = nullptr;  // where the changes are recorded; struck off as they are undone

  // Undoes the recorded changes; failures are only logged.
  void run() const;
  void logStep(std::string_view label, const CommandResult& step) const { vpn::logStep(log, label, step); }
};

// Routes everything into the adapter. localAddr (may be empty) is the
// address the engine's direct exit is bound to; its traffic keeps leaving
// by the gateway.
// Every change is recorded in the journal before it is made.
base::Result<routingCleanup> configureRouting(const std::string& iface, const std::string& serverHost,
                                              const std::string& gateway, const std::string& localAddr, bool adBlock,
                                              applog::Logger* log, Journal& journal);

struct DefaultGateway {
  std::string gateway;
  std::string localAddr;  // the address of the interface that carries the route
};

// The IPv4 default route with the smallest metric (the first among equals).
base::Result<DefaultGateway> defaultRoute();
base::Result<DefaultGateway> pickDefaultRoute(const std::vector<platform::RouteCandidate>& candidates);

// The server's IPv4 address: a literal as it stands, else the first A record.
base::Result<std::string> resolveIPv4(const std::string& host);

}  // namespace vpn
