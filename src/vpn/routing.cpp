/*
 * Sets up and takes down the tunnel's routing: the host route to the server, the optional
 * split-tunnel rules, the adapter address, DNS, the default route and the IPv6 blackhole.
 * configureRouting writes each change into the Journal before running its platform steps and
 * returns a routingCleanup listing the recorded entries. A failure part-way runs that cleanup, so
 * the changes made so far are undone. routingCleanup::run and undoChanges turn journal entries
 * back into undo steps and strike the entries off. defaultRoute and resolveIPv4 supply the gateway
 * and the server's IPv4 address.
 */
#include "vpn/routing.h"

#include <algorithm>

#include "base/format.h"
#include "core/vless.h"
#include "core/xrayconfig.h"
#include "sys/net.h"
#include "sys/process.h"
#include "vpn/proc.h"

namespace vpn {
namespace {

template <class... Args>
void logf(applog::Logger* log, std::string_view format, const Args&... args) {
  if (log != nullptr) log->Printf(format, args...);
}

// A step counts as failed only when it carries an error; output alone does not.
bool failed(const sys::CommandResult& step) { return step.error.has_value(); }

}  // namespace

// Logs one of three lines: the error with the step's detail, ok with the tail of any output, or a
// bare ok. An empty CommandResult, as passed for the DNS choice, logs as ok.
void logStep(applog::Logger* log, std::string_view label, const sys::CommandResult& step) {
  if (log == nullptr) return;
  if (step.error) {
    log->Printf("routing: %s: ошибка: %s", label, sys::stepDetail(step));
  } else if (!step.output.empty()) {
    log->Printf("routing: %s: ok (%s)", label, tailOutput(step.output));
  } else {
    log->Printf("routing: %s: ok", label);
  }
}

namespace {

using Kind = JournalEntry::Kind;

bool isResolverBackup(const JournalEntry& entry) {
  return entry.kind == Kind::ResolverFile || entry.kind == Kind::ResolverLink;
}

std::vector<std::uint64_t> idsOf(const std::vector<JournalEntry>& entries) {
  std::vector<std::uint64_t> ids;
  for (const auto& entry : entries) ids.push_back(entry.id);
  return ids;
}

// A failed strike is only logged and never changes the caller's result; an entry left listed is
// undone again by the next sweep.
void strike(Journal& journal, const std::vector<std::uint64_t>& ids, applog::Logger* log) {
  if (auto struck = journal.Strike(ids); !struck) logf(log, "routing: журнал изменений: ошибка: %v", struck.error());
}

// Records entries before their changes are made; a failure is the step's.
base::Result<std::vector<JournalEntry>> record(Journal& journal, std::vector<JournalEntry> entries) {
  auto recorded = journal.Record(std::move(entries));
  if (!recorded) return base::Fail(base::Errorf("журнал изменений: %w", recorded.error()));
  return recorded;
}

// Turns an error into a failed step, so journal and planning failures are logged through logStep
// and stepDetail like command failures.
sys::CommandResult failedStep(const base::Error& error) { return {{}, error}; }

// A host route through the gateway to a loopback, multicast or broadcast
// address, or to one of this machine's own, would send local traffic away.
base::Result<> checkServerIP(const std::string& ip) {
  // Both rejections carry the BadServerAddress tag along with the bad-server-config message.
  if (auto fit = core::CheckServerAddress(ip); !fit) {
    return base::Fail(base::Errorf("%s: %w", kBadServerConfig, fit.error()).With(BadServerAddress{}));
  }
  const auto own = sys::IsOwnIPv4(ip);
  // If the machine's own addresses cannot be checked, the connect fails rather than adding the
  // route unchecked.
  if (!own) return base::Fail(base::Errorf("не удалось проверить IP сервера: %w", own.error()));
  if (*own) {
    return base::Fail(
        base::Errorf("%s: адрес %s принадлежит этому компьютеру", kBadServerConfig, ip).With(BadServerAddress{}));
  }
  return {};
}

// Labels for undo log lines; any kind not listed, the two resolver kinds included, gets the DNS
// label.
const char* undoLabel(Kind kind) {
  switch (kind) {
    case Kind::ServerBypass: return "ip route del (снятие bypass сервера)";
    case Kind::IPv6Blackhole: return "ip -6 route del blackhole ::/0 (снятие блокировки)";
    case Kind::SplitBypass: return "ip rule del (снятие сплит-туннеля)";
    default: return "восстановление DNS системы";
  }
}

// The DNS step: the system's own settings are recorded (or, when the file
// is one of ours left behind, those recorded earlier are taken over) before
// ours replace them.
sys::CommandResult setPrimaryDNS(const std::string& iface, std::string_view primary, platform::DNSPlan& plan,
                                 routingCleanup& cleanup, Journal& journal) {
  auto planned = platform::planDNS();
  if (!planned) return failedStep(planned.error());
  plan = std::move(*planned);
  // A leftover resolver file is ours from an earlier run, so backing it up now would save our
  // settings as the system's; instead the resolver entries already in the journal are taken into
  // this cleanup.
  if (plan.leftover) {
    bool known = false;
    // A journal that cannot be read counts as empty here, leaving nothing to restore.
    for (const auto& entry : journal.Entries().value_or(std::vector<JournalEntry>{})) {
      if (!isResolverBackup(entry)) continue;
      cleanup.changes.push_back(entry);
      known = true;
    }
    if (!known) {
      logf(cleanup.log,
           "routing: DNS: настройки резолвера оставлены прежним запуском TAVRO, исходные неизвестны — "
           "восстанавливать нечего");
    }
  } else if (plan.backup) {
    // The backup is journaled before the resolver is touched; if recording fails, the DNS step
    // fails with nothing changed.
    auto recorded = record(journal, {*plan.backup});
    if (!recorded) return failedStep(recorded.error());
    cleanup.changes.push_back(recorded->front());
  }
  return platform::setPrimaryDNS(iface, primary, plan);
}

}  // namespace

base::Result<routingCleanup> configureRouting(const std::string& iface, const std::string& serverHost,
                                              const std::string& gateway, const std::string& localAddr, bool adBlock,
                                              applog::Logger* log, Journal& journal) {
  logf(log, "routing: настройка начата iface=%s server=%s шлюз=%s", iface, serverHost, gateway);

  // A literal IPv4 address passes through unchanged; a name is looked up now, before the tunnel's
  // routes exist.
  const auto serverIP = resolveIPv4(serverHost);
  if (!serverIP) {
    logf(log, "routing: resolveIPv4(%s): ошибка: %v", serverHost, serverIP.error());
    return base::Fail(base::Errorf("не удалось определить IP сервера (%s): %w", serverHost, serverIP.error()));
  }
  logf(log, "routing: IP сервера определён: %s", *serverIP);
  if (auto fit = checkServerIP(*serverIP); !fit) {
    logf(log, "routing: IP сервера отклонён: %v", fit.error());
    return base::Fail(fit.error());
  }

  // From here on failures go through fatal, which undoes what cleanup lists; the failures above
  // have changed nothing.
  routingCleanup cleanup{.serverIP = *serverIP, .log = log, .journal = &journal};
  const auto fatal = [&cleanup](const base::Error& error) {
    cleanup.run();
    return base::Fail(error);
  };

  // The server route, the split-tunnel bypass and the adapter's address in one run.
  std::vector<JournalEntry> planned{{.kind = Kind::ServerBypass, .address = *serverIP, .gateway = gateway}};
  // planned and steps are built in parallel: index 0 is the server bypass, then the split bypass
  // only when localAddr is set, then the adapter address; the results are read below by the same
  // positions.
  std::vector<platform::Step> steps{platform::addServerBypass(*serverIP, gateway)};
  if (!localAddr.empty()) {
    planned.push_back({.kind = Kind::SplitBypass, .address = localAddr, .gateway = gateway});
    steps.push_back(platform::addSplitBypass(localAddr, gateway));
  }
  steps.push_back(platform::setAdapterAddress(iface));
  // Recording comes before running: if the journal cannot be written, no command runs.
  const auto recorded = record(journal, planned);
  if (!recorded) {
    logStep(log, "ip route add (bypass сервера)", failedStep(recorded.error()));
    return base::Fail(base::Errorf("ip route add (bypass сервера) не выполнился: %v", recorded.error()));
  }
  cleanup.changes = *recorded;
  const std::vector<sys::CommandResult> results = platform::runSteps(steps);

  logStep(log, "ip route add (bypass сервера)", results[0]);
  if (failed(results[0])) {
    // Here the entries are only struck off; the cleanup is not run.
    strike(journal, idsOf(cleanup.changes), log);
    return base::Fail(base::Errorf("ip route add (bypass сервера) не выполнился: %s", sys::stepDetail(results[0])));
  }
  std::size_t next = 1;
  // next moves past the split-bypass result only when it was planned, so without localAddr the
  // address result is results[1].
  if (!localAddr.empty()) {
    // Whatever part of the bypass got in is removed again on the way out.
    const sys::CommandResult& step = results[next++];
    logStep(log, "ip rule (сплит-туннель: трафик с локального адреса мимо туннеля)", step);
    if (failed(step)) return fatal(base::Errorf("не удалось настроить сплит-туннель: %s", sys::stepDetail(step)));
  }
  const sys::CommandResult& address = results[next];
  logStep(log, "ip address add (IP адаптера)", address);
  if (failed(address)) {
    return fatal(base::Errorf("не удалось назначить IP адаптеру %s: %s", iface, sys::stepDetail(address)));
  }

  const core::DNSServers dns = core::DNSPair(adBlock);
  logStep(log, base::Sprintf("DNS: блокировка рекламы=%v, серверы %s/%s", adBlock, dns.Primary, dns.Secondary), {});

  platform::DNSPlan plan;
  // setPrimaryDNS fills plan and may add resolver entries to cleanup, so a later fatal restores
  // DNS as well.
  const sys::CommandResult primary = setPrimaryDNS(iface, dns.Primary, plan, cleanup, journal);
  logStep(log, "DNS адаптера (primary)", primary);
  if (failed(primary)) return fatal(base::Errorf("не удалось настроить DNS: %s", sys::stepDetail(primary)));

  // The secondary server's result is only logged; its failure does not stop the connect.
  logStep(log, "DNS адаптера (secondary, best-effort)",
          platform::addSecondaryDNS(iface, dns.Primary, dns.Secondary, plan));

  // The two halves of the default route and the IPv6 blackhole in one run.
  const auto blackhole = record(journal, {{.kind = Kind::IPv6Blackhole}});
  steps = {platform::addDefaultRoute(iface)};
  if (blackhole) steps.push_back(platform::addIPv6Blackhole());
  const std::vector<sys::CommandResult> routes = platform::runSteps(steps);

  logStep(log, "ip route add 0.0.0.0/0", routes[0]);
  if (failed(routes[0])) {
    // The blackhole entry is not in cleanup.changes yet, so fatal would not reach it; it is struck
    // off here.
    if (blackhole) strike(journal, idsOf(*blackhole), log);
    return fatal(base::Errorf("не удалось добавить маршрут 0.0.0.0/0: %s", sys::stepDetail(routes[0])));
  }

  // setInterfaceMetric may return no step; a result is logged only when there is one.
  if (const auto metric = platform::setInterfaceMetric(iface)) {
    logStep(log, "метрика интерфейса (best-effort)", *metric);
  }

  // routes[1] exists only when the blackhole was recorded; otherwise the journal error is logged
  // as this step's failure.
  const sys::CommandResult ipv6 = blackhole ? routes[1] : failedStep(blackhole.error());
  logStep(log, "ip -6 route add blackhole ::/0 (best-effort)", ipv6);
  // The blackhole is best-effort: if it did not go in, the connect still succeeds and its entry is
  // struck so no undo is tried.
  cleanup.ipv6Blocked = !failed(ipv6);
  if (cleanup.ipv6Blocked) {
    cleanup.changes.push_back(blackhole->front());
  } else if (blackhole) {
    strike(journal, idsOf(*blackhole), log);
  }

  logf(log, "routing: настройка завершена успешно");
  return cleanup;
}

void routingCleanup::run() const {
  // A default-built cleanup has no journal and undoes nothing.
  if (journal == nullptr) return;
  // Each change once: those a sweep or an earlier run undid are struck off.
  // A journal that cannot be read keeps nothing from being undone.
  const auto listed = journal->Entries();
  const auto stillListed = [&listed](const JournalEntry& change) {
    return !listed || std::any_of(listed->begin(), listed->end(), [&](const auto& e) { return e.id == change.id; });
  };
  std::vector<JournalEntry> todo;
  // Route undos are ordered by kind (server bypass, blackhole, split bypass) whatever order they
  // were recorded in.
  for (const Kind kind : {Kind::ServerBypass, Kind::IPv6Blackhole, Kind::SplitBypass}) {
    for (const auto& change : changes) {
      if (change.kind == kind && stillListed(change)) todo.push_back(change);
    }
  }
  // The newest saved settings first, so the oldest (the system's own) are the last word.
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    if (isResolverBackup(*it) && stillListed(*it)) todo.push_back(*it);
  }
  undoChanges(todo, *journal, log);
}

void undoChanges(const std::vector<JournalEntry>& changes, Journal& journal, applog::Logger* log) {
  // Engines first: a tun2socks left running holds the adapter's name.
  for (const auto& change : changes) {
    if (change.kind != Kind::Engine) continue;
    // The pid is matched together with its start time; the entry is struck whether or not a
    // process was still found.
    if (sys::KillRecordedGroup(change.pid, change.started)) {
      logf(log, "routing: журнал изменений: остановлен оставшийся движок (pid %d)", change.pid);
    }
    strike(journal, {change.id}, log);
  }
  std::vector<platform::Step> steps;
  std::vector<JournalEntry> routed;
  for (const auto& change : changes) {
    // Kinds with no undo command are skipped here; routed keeps the same order, so results[i]
    // belongs to routed[i].
    if (auto step = platform::undoStep(change)) {
      steps.push_back(std::move(*step));
      routed.push_back(change);
    }
  }
  if (!steps.empty()) {
    const std::vector<sys::CommandResult> results = platform::runSteps(steps, true);
    for (std::size_t i = 0; i < routed.size(); ++i) logStep(log, undoLabel(routed[i].kind), results[i]);
    // Every routed entry is struck after the run whatever its result, so a failed undo is not
    // retried by a later sweep.
    strike(journal, idsOf(routed), log);
  }

  bool blocked = false;
  for (const auto& change : changes) {
    if (isResolverBackup(change)) {
      logStep(log, undoLabel(change.kind), platform::restoreDNS(change));
      strike(journal, {change.id}, log);
    }
    blocked = blocked || change.kind == Kind::TrafficBlock;
  }
  // The block is lifted once through unblockTraffic, however many TrafficBlock entries the list
  // holds.
  if (blocked) unblockTraffic(journal, log);
}

base::Result<DefaultGateway> defaultRoute() {
  const auto candidates = platform::defaultRouteCandidates();
  if (!candidates) return base::Fail(candidates.error());
  return pickDefaultRoute(*candidates);
}

// The lowest metric wins and ties keep the first listed: metrics 600 and 100 pick the 100 route.
base::Result<DefaultGateway> pickDefaultRoute(const std::vector<platform::RouteCandidate>& candidates) {
  const platform::RouteCandidate* best = nullptr;
  for (const auto& candidate : candidates) {
    if (best == nullptr || candidate.metric < best->metric) best = &candidate;
  }
  if (best == nullptr) return base::Fail("маршрут по умолчанию не найден в ip route");
  return DefaultGateway{best->gateway, best->localAddr};
}

base::Result<std::string> resolveIPv4(const std::string& host) {
  if (auto literal = sys::IPv4Form(host)) return *literal;
  // The lookup is bounded by kCommandTimeout; with several A records the first one is used.
  const auto addresses = sys::LookupIPv4(host, kCommandTimeout);
  if (!addresses) return base::Fail(addresses.error());
  if (addresses->empty()) return base::Fail(base::Errorf("нет A-записи для %s", host));
  return addresses->front();
}

}  // namespace vpn
