// Linux: routes and rules with iproute2, DNS with systemd-resolved when it
// runs, else by rewriting /etc/resolv.conf and restoring it afterwards.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "sys/fs.h"
#include "sys/net.h"
#include "vpn/routing.h"

namespace vpn::platform {
namespace {

using Args = std::vector<std::string>;

constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr const char* kResolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";
constexpr std::size_t kResolvConfLimit = 64 * 1024;

// The table and rule priorities of the split-tunnel bypass: first the main
// table without its routes of prefix length 0 or 1 (the default route and
// the tunnel's two halves), so the local network and the server route still
// apply; then a table whose only route is the old default.
constexpr const char* kBypassTable = "7291";
constexpr const char* kMainRulePriority = "7290";
constexpr const char* kBypassRulePriority = "7291";

CommandResult ip(const Args& args) { return runHiddenTimeout(kCommandTimeout, "ip", args); }

// Several IPv4 ip commands in one run (starting a program costs more than
// the commands themselves). Without force the run stops at the first
// failure; with it every command is tried. Arguments are fixed words and IP
// literals, never text that could change how a line is read.
CommandResult ipBatch(const std::vector<Args>& commands, bool force = false) {
  std::string input;
  for (const Args& args : commands) {
    for (const std::string& arg : args) {
      if (arg.empty() || arg.find_first_of(" \t\n\"'\\#") != std::string::npos) {
        return {{}, base::Errorf("недопустимый аргумент команды ip: %q", arg)};
      }
      input += arg + (&arg == &args.back() ? "\n" : " ");
    }
  }
  Args args{"-4", "-batch", "-"};
  if (force) args.insert(args.begin(), "-force");
  CommandResult result = runHiddenTimeout(kCommandTimeout, "ip", args, input);
  // Drop ip's "Command failed -:N" trailers; the reason is the line before.
  std::string kept;
  for (const std::string_view line : base::Split(result.output, "\n")) {
    if (line.starts_with("Command failed ")) continue;
    kept += (kept.empty() ? "" : "\n") + std::string(line);
  }
  result.output = std::move(kept);
  return result;
}

bool resolvedRuns() { return ::access(kResolvedSocket, F_OK) == 0; }

// Rewrites the resolver file in place: it may be a bind mount or a link
// that a rename would break.
CommandResult writeResolvConf(const std::string& content, sys::Access access) {
  int flags = O_WRONLY | O_CLOEXEC | (access == sys::Access::Append ? O_APPEND : O_CREAT | O_TRUNC);
  const int fd = ::open(kResolvConf, flags, 0644);
  if (fd < 0) return {{}, sys::ErrnoError("open", kResolvConf, errno)};
  sys::File file(fd);
  if (auto written = file.Write(content); !written) return {{}, written.error()};
  return {};
}

}  // namespace

CommandResult addServerBypass(const std::string& serverIP, const std::string& gateway) {
  return ip({"-4", "route", "replace", serverIP + "/32", "via", gateway, "metric", "5"});
}

CommandResult deleteServerBypass(const std::string& serverIP) {
  return ip({"-4", "route", "del", serverIP + "/32", "metric", "5"});
}

CommandResult addSplitBypass(const std::string& localAddr, const std::string& gateway) {
  // Rules left behind by an earlier run would pile up: drop them first.
  (void)deleteSplitBypass();
  return ipBatch({
      {"route", "replace", "default", "via", gateway, "table", kBypassTable},
      {"rule", "add", "from", localAddr, "lookup", "main", "suppress_prefixlength", "1", "priority", kMainRulePriority},
      {"rule", "add", "from", localAddr, "lookup", kBypassTable, "priority", kBypassRulePriority},
  });
}

CommandResult deleteSplitBypass() {
  // Forced, so that a part already gone does not keep the others.
  return ipBatch({{"rule", "del", "priority", kMainRulePriority},
                  {"rule", "del", "priority", kBypassRulePriority},
                  {"route", "flush", "table", kBypassTable}},
                 true);
}

CommandResult setAdapterAddress(const std::string& iface) {
  return ipBatch({{"address", "replace", std::string(kAdapterAddress) + "/24", "dev", iface},
                  {"link", "set", "dev", iface, "up"}});
}

CommandResult setPrimaryDNS(const std::string& iface, std::string_view primary, DNSUndo& undo) {
  if (resolvedRuns()) {
    // Per link, with the catch-all routing domain so that every query uses it.
    CommandResult servers = runHiddenTimeout(kCommandTimeout, "resolvectl", {"dns", iface, std::string(primary)});
    if (servers.error) return servers;
    return runHiddenTimeout(kCommandTimeout, "resolvectl", {"domain", iface, "~."});
  }
  auto current = sys::OpenFile(kResolvConf, {.access = sys::Access::Read});
  std::string saved;
  if (current) {
    auto content = current->ReadAll(kResolvConfLimit);
    if (!content) return {{}, content.error()};
    saved = std::move(*content);
  }
  undo.resolvConf = std::move(saved);
  return writeResolvConf(base::Sprintf("# TAVRO VPN: DNS через туннель\nnameserver %s\n", primary),
                         sys::Access::Rewrite);
}

CommandResult addSecondaryDNS(const std::string& iface, std::string_view primary, std::string_view secondary,
                              const DNSUndo& undo) {
  if (!undo.resolvConf) {
    return runHiddenTimeout(kCommandTimeout, "resolvectl",
                            {"dns", iface, std::string(primary), std::string(secondary)});
  }
  return writeResolvConf(base::Sprintf("nameserver %s\n", secondary), sys::Access::Append);
}

std::optional<CommandResult> restoreDNS(const DNSUndo& undo) {
  if (!undo.resolvConf) return std::nullopt;
  return writeResolvConf(*undo.resolvConf, sys::Access::Rewrite);
}

CommandResult addDefaultRoute(const std::string& iface) {
  // Two halves of the address space instead of one default route: being
  // more specific, they win over the system's default route whatever its
  // metric (a static one often has metric 0, which a metric-1 default would
  // lose to). They belong to the adapter and go away with it.
  return ipBatch({{"route", "replace", "0.0.0.0/1", "dev", iface, "metric", "1"},
                  {"route", "replace", "128.0.0.0/1", "dev", iface, "metric", "1"}});
}

std::optional<CommandResult> setInterfaceMetric(const std::string&) { return std::nullopt; }

// The blackhole is added with "replace", which takes the place of one left
// behind earlier: nothing to remove first.
void removeStaleIPv6Blackhole() {}

CommandResult addIPv6Blackhole() { return ip({"-6", "route", "replace", "blackhole", "::/0", "metric", "1"}); }

CommandResult deleteIPv6Blackhole() { return ip({"-6", "route", "del", "blackhole", "::/0", "metric", "1"}); }

base::Result<std::vector<RouteCandidate>> defaultRouteCandidates() {
  // One run, two answers: a line of JSON each.
  const CommandResult both =
      runHiddenTimeout(kCommandTimeout, "ip", {"-j", "-4", "-batch", "-"}, "route show default\naddress show\n");
  if (both.error) return base::Fail(*both.error);
  const auto newline = both.output.find('\n');
  if (newline == std::string::npos) return base::Fail(base::Errorf("ip: неожиданный ответ: %q", both.output));
  return parseDefaultRoutes(std::string_view(both.output).substr(0, newline),
                            std::string_view(both.output).substr(newline + 1));
}

std::vector<RouteCandidate> parseDefaultRoutes(std::string_view routesJSON, std::string_view addressesJSON) {
  using nlohmann::json;
  const json routes = json::parse(routesJSON, nullptr, false);
  const json links = json::parse(addressesJSON, nullptr, false);
  const auto text = [](const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto addressOf = [&](const std::string& dev) {
    if (!links.is_array()) return std::string();
    for (const json& link : links) {
      if (!link.is_object() || text(link, "ifname") != dev || !link.contains("addr_info")) continue;
      for (const json& addr : link["addr_info"]) {
        if (addr.is_object() && text(addr, "family") == "inet") return text(addr, "local");
      }
    }
    return std::string();
  };

  std::vector<RouteCandidate> out;
  if (!routes.is_array()) return out;
  for (const json& route : routes) {
    if (!route.is_object() || text(route, "dst") != "default") continue;
    const std::string gateway = text(route, "gateway");
    std::string local = text(route, "prefsrc");
    if (local.empty()) local = addressOf(text(route, "dev"));
    if (!sys::IsIPLiteral(gateway) || !sys::IsIPLiteral(local)) continue;
    const auto metric = route.find("metric");
    out.push_back(
        {gateway, local, metric != route.end() && metric->is_number_integer() ? metric->get<long long>() : 0});
  }
  return out;
}

}  // namespace vpn::platform
