#pragma once

// The system side of routing: each operation turns one step of the routing
// sequence into this system's commands. Order, labels, logging and what a
// failure means are decided by the caller (routing.cpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vpn/command.h"

namespace vpn::platform {

inline constexpr std::string_view kAdapterAddress = "10.6.0.2";

// What it takes to give the system its own DNS settings back.
struct DNSUndo {
  std::optional<std::string> resolvConf;  // the resolver file's content before we replaced it
};

struct RouteCandidate {
  std::string gateway;
  std::string localAddr;
  long long metric = 0;
};

CommandResult addServerBypass(const std::string& serverIP, const std::string& gateway);
CommandResult deleteServerBypass(const std::string& serverIP);

// Keeps traffic sent from localAddr (the engine's direct exit) on the gateway.
CommandResult addSplitBypass(const std::string& localAddr, const std::string& gateway);
CommandResult deleteSplitBypass();

CommandResult setAdapterAddress(const std::string& iface);
CommandResult setPrimaryDNS(const std::string& iface, std::string_view primary, DNSUndo& undo);
CommandResult addSecondaryDNS(const std::string& iface, std::string_view primary, std::string_view secondary,
                              const DNSUndo& undo);
// Nothing to restore when the settings lived on the adapter only.
std::optional<CommandResult> restoreDNS(const DNSUndo& undo);

CommandResult addDefaultRoute(const std::string& iface);
// None where the system has no separate interface metric.
std::optional<CommandResult> setInterfaceMetric(const std::string& iface);

void removeStaleIPv6Blackhole();
CommandResult addIPv6Blackhole();
CommandResult deleteIPv6Blackhole();

// The system's IPv4 default routes that have a gateway, in listing order.
base::Result<std::vector<RouteCandidate>> defaultRouteCandidates();

// Reads `ip -j -4 route show default` and `ip -j -4 address show` output.
std::vector<RouteCandidate> parseDefaultRoutes(std::string_view routesJSON, std::string_view addressesJSON);

}  // namespace vpn::platform
