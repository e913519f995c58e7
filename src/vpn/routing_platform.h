#pragma once

// The system side of routing: each operation turns one step of the routing
// sequence into this system's commands. Order, labels, logging, journaling
// and what a failure means are decided by the caller (routing.cpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sys/command.h"
#include "vpn/journal.h"

namespace vpn::platform {

inline constexpr std::string_view kAdapterAddress = "10.6.0.2";

// One step of the sequence as commands, run together with the neighbouring
// steps (Linux: lines of one `ip -batch` run).
struct Step {
  std::vector<std::vector<std::string>> commands;
};

// Runs the steps in order, in as few program starts as the system allows.
// Without keepGoing it stops at the first step that fails: one result per
// step that ran, the failed one last. With keepGoing every step is tried
// and has its own result.
std::vector<sys::CommandResult> runSteps(const std::vector<Step>& steps, bool keepGoing = false);

Step addServerBypass(const std::string& serverIP, const std::string& gateway);
// Keeps traffic sent from localAddr (the engine's direct exit) on the gateway.
Step addSplitBypass(const std::string& localAddr, const std::string& gateway);
Step setAdapterAddress(const std::string& iface);
Step addDefaultRoute(const std::string& iface);
Step addIPv6Blackhole();
// The step that undoes a recorded route or rule change; none for other kinds.
std::optional<Step> undoStep(const JournalEntry& entry);

// None where the system has no separate interface metric.
std::optional<sys::CommandResult> setInterfaceMetric(const std::string& iface);

// How the DNS settings will be changed, decided before anything changes.
struct DNSPlan {
  bool resolved = false;  // set on the adapter for the system's resolver; they go away with it
  // The resolver file is one we wrote, left behind by a run that was
  // killed: not the system's own, so not to be saved.
  bool leftover = false;
  std::optional<JournalEntry> backup;  // what gives the system its own settings back
};

base::Result<DNSPlan> planDNS();
sys::CommandResult setPrimaryDNS(const std::string& iface, std::string_view primary, const DNSPlan& plan);
sys::CommandResult addSecondaryDNS(const std::string& iface, std::string_view primary, std::string_view secondary,
                                   const DNSPlan& plan);
// Gives back the settings a ResolverFile or ResolverLink entry saved.
sys::CommandResult restoreDNS(const JournalEntry& backup);

// The kill switch's packet filter (see blockTraffic); removing a filter that
// is not there succeeds.
sys::CommandResult applyTrafficBlock(const std::string& serverIP, const std::string& iface);
sys::CommandResult removeTrafficBlock();

struct RouteCandidate {
  std::string gateway;
  std::string localAddr;
  long long metric = 0;
};

// The system's IPv4 default routes that have a gateway, in listing order.
base::Result<std::vector<RouteCandidate>> defaultRouteCandidates();

// Reads `ip -j -4 route show default` and `ip -j -4 address show` output.
std::vector<RouteCandidate> parseDefaultRoutes(std::string_view routesJSON, std::string_view addressesJSON);

}  // namespace vpn::platform
