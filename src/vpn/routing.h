#pragma once

// Turning the system's IPv4 traffic and DNS into the TUN adapter, with the
// VPN server itself (and, with split tunnelling, the engine's direct exit)
// kept on the physical network, and IPv6 blocked. Commands run without a
// shell under a time limit, neighbouring steps in one run; every step is
// logged with a fixed label, and every change that outlives the adapter is
// written to the journal before it is made.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "applog/applog.h"
#include "base/error.h"
#include "sys/command.h"
#include "vpn/journal.h"
#include "vpn/routing_platform.h"

namespace vpn {

inline constexpr std::chrono::seconds kCommandTimeout{10};

// The status text of a server link or address that cannot be used.
inline constexpr std::string_view kBadServerConfig = "Некорректный конфиг сервера";

// Marks a configureRouting error that refuses the server's address itself:
// the server's configuration is at fault, not the system's routing.
struct BadServerAddress {};

// One log line for a step: ok, ok with output, or its error.
void logStep(applog::Logger* log, std::string_view label, const sys::CommandResult& step);

// The changes of one configuration that outlive the adapter, to be undone.
struct routingCleanup {
  std::string serverIP;  // the server's IPv4 address, as resolved for the bypass route
  bool ipv6Blocked = false;
  std::vector<JournalEntry> changes;  // as recorded in the journal, oldest first
  applog::Logger* log = nullptr;
  Journal* journal = nullptr;  // where the changes are recorded; struck off as they are undone

  // Undoes the changes the journal still lists (each change once, however
  // often this runs, and none that a sweep has undone); failures are only
  // logged.
  void run() const;
};

// Undoes recorded changes in the given order, except that the route and
// rule changes are undone together in one run first; each change is struck
// off the journal once it has been tried. Failures are logged.
void undoChanges(const std::vector<JournalEntry>& changes, Journal& journal, applog::Logger* log);

// Routes everything into the adapter. localAddr (may be empty) is the
// address the engine's direct exit is bound to; its traffic keeps leaving
// by the gateway. A server address that core::CheckServerAddress refuses or
// that belongs to this machine fails with a BadServerAddress error before
// anything is changed.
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
