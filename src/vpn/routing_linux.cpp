// Linux: routes and rules with iproute2, every step of a sequence in one
// `ip -batch` run (starting the program costs more than the commands).

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "sys/net.h"
#include "vpn/routing.h"

namespace vpn::platform {
namespace {

using Args = std::vector<std::string>;

// The routing protocol number that tags every route and rule we add
// (unassigned in iproute2's rt_protos). Deletes name it along with the rest
// of the entry, so they never take another program's route or rule.
constexpr const char* kProtocol = "154";

// The table and rule priorities of the split-tunnel bypass: first the main
// table without its routes of prefix length 0 or 1 (the default route and
// the tunnel's two halves), so the local network and the server route still
// apply; then a table whose only route is the old default.
constexpr const char* kBypassTable = "7291";
constexpr const char* kMainRulePriority = "7290";
constexpr const char* kBypassRulePriority = "7291";

// Arguments are fixed words and IP literals, never text that could change
// how a line of the batch is read.
std::optional<base::Error> badArgument(const Args& args) {
  for (const std::string& arg : args) {
    if (arg.empty() || arg.find_first_of(" \t\n\"'\\#") != std::string::npos) {
      return base::Errorf("недопустимый аргумент команды ip: %q", arg);
    }
  }
  return std::nullopt;
}

// The line number N of ip's "Command failed -:N" trailer (1-based).
std::optional<std::size_t> failedLine(std::string_view line) {
  constexpr std::string_view prefix = "Command failed -:";
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
  if (ec != std::errc() || end != line.data() + line.size() || n == 0) return std::nullopt;
  return n;
}

Step undoSplitBypass(const std::string& localAddr, const std::string& gateway) {
  return {{{"rule", "del", "from", localAddr, "lookup", "main", "suppress_prefixlength", "1", "priority",
            kMainRulePriority, "protocol", kProtocol},
           {"rule", "del", "from", localAddr, "lookup", kBypassTable, "priority", kBypassRulePriority, "protocol",
            kProtocol},
           {"route", "del", "0.0.0.0/0", "via", gateway, "table", kBypassTable, "proto", kProtocol}}};
}

}  // namespace

std::vector<sys::CommandResult> runSteps(const std::vector<Step>& steps, bool keepGoing) {
  std::string input;
  std::vector<std::size_t> stepOfLine;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    for (const Args& args : steps[i].commands) {
      if (auto bad = badArgument(args)) {
        return std::vector<sys::CommandResult>(keepGoing ? steps.size() : 1, sys::CommandResult{{}, std::move(bad)});
      }
      for (const std::string& arg : args) input += arg + (&arg == &args.back() ? "\n" : " ");
      stepOfLine.push_back(i);
    }
  }
  // Without a family option ip takes each line's family from its addresses,
  // so IPv4 and IPv6 lines share the run.
  Args args{"-batch", "-"};
  if (keepGoing) args.insert(args.begin(), "-force");
  const sys::CommandResult run = sys::runHiddenTimeout(kCommandTimeout, "ip", args, input);

  std::vector<sys::CommandResult> results(steps.size());
  if (!run.error) return results;
  // ip prints a failed line's own message, then "Command failed -:N".
  bool mapped = false;
  std::size_t firstFailed = steps.size();
  std::string pending;
  for (const std::string_view line : base::Split(run.output, "\n")) {
    const auto n = failedLine(line);
    if (!n) {
      pending += (pending.empty() ? "" : "\n") + std::string(line);
      continue;
    }
    if (*n <= stepOfLine.size()) {
      const std::size_t step = stepOfLine[*n - 1];
      sys::CommandResult& result = results[step];
      result.output += (result.output.empty() ? "" : "\n") + std::string(base::TrimSpace(pending));
      result.error = run.error;
      firstFailed = std::min(firstFailed, step);
      mapped = true;
    }
    pending.clear();
  }
  if (!mapped) {
    // ip did not get to the lines (not started, timed out): the first step failed.
    results.assign(keepGoing ? steps.size() : 1, run);
    return results;
  }
  if (!keepGoing) results.resize(firstFailed + 1);
  return results;
}

Step addServerBypass(const std::string& serverIP, const std::string& gateway) {
  return {{{"route", "replace", serverIP + "/32", "via", gateway, "metric", "5", "proto", kProtocol}}};
}

Step addSplitBypass(const std::string& localAddr, const std::string& gateway) {
  return {{{"route", "replace", "0.0.0.0/0", "via", gateway, "table", kBypassTable, "proto", kProtocol},
           {"rule", "add", "from", localAddr, "lookup", "main", "suppress_prefixlength", "1", "priority",
            kMainRulePriority, "protocol", kProtocol},
           {"rule", "add", "from", localAddr, "lookup", kBypassTable, "priority", kBypassRulePriority, "protocol",
            kProtocol}}};
}

Step setAdapterAddress(const std::string& iface) {
  return {{{"address", "replace", std::string(kAdapterAddress) + "/24", "dev", iface},
           {"link", "set", "dev", iface, "up"}}};
}

Step addDefaultRoute(const std::string& iface) {
  // Two halves of the address space instead of one default route: being
  // more specific, they win over the system's default route whatever its
  // metric (a static one often has metric 0, which a metric-1 default would
  // lose to). They belong to the adapter and go away with it.
  return {{{"route", "replace", "0.0.0.0/1", "dev", iface, "metric", "1", "proto", kProtocol},
           {"route", "replace", "128.0.0.0/1", "dev", iface, "metric", "1", "proto", kProtocol}}};
}

Step addIPv6Blackhole() { return {{{"route", "replace", "blackhole", "::/0", "metric", "1", "proto", kProtocol}}}; }

std::optional<Step> undoStep(const JournalEntry& entry) {
  switch (entry.kind) {
    case JournalEntry::Kind::ServerBypass:
      return Step{{{"route", "del", entry.address + "/32", "via", entry.gateway, "table", "main", "metric", "5",
                    "proto", kProtocol}}};
    case JournalEntry::Kind::SplitBypass: return undoSplitBypass(entry.address, entry.gateway);
    case JournalEntry::Kind::IPv6Blackhole:
      return Step{{{"route", "del", "blackhole", "::/0", "table", "main", "metric", "1", "proto", kProtocol}}};
    default: return std::nullopt;
  }
}

std::optional<sys::CommandResult> setInterfaceMetric(const std::string&) { return std::nullopt; }

base::Result<std::vector<RouteCandidate>> defaultRouteCandidates() {
  // One run, two answers: a line of JSON each.
  const sys::CommandResult both =
      sys::runHiddenTimeout(kCommandTimeout, "ip", {"-j", "-4", "-batch", "-"}, "route show default\naddress show\n");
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
