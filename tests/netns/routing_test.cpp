/*
 * Drives vpn::configureRouting, vpn::sweepJournal, vpn::resolveIPv4 and vpn::defaultRoute inside
 * the test's network namespace. It compares netns::NetworkState snapshots taken before and after,
 * so a failed step, a cleanup or a sweep must leave routes, rules and the resolver file exactly as
 * they were. An IpShim placed in a temporary directory can make a chosen ip command fail, and it
 * records each run, optionally with a copy of a watched journal as it stood when that run began.
 * Undo happens through the run() of the value configureRouting returns, or through sweepJournal on
 * the journal file.
 */
#include "vpn/routing.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <optional>
#include <set>

#include "engine_dir.h"
#include "harness.h"
#include "ip_shim.h"
#include "routing_support.h"
#include "support/privileged.h"
#include "support/test_log.h"

namespace {

// The server address given to every configureRouting call; the tagged-route check below expects a
// main-table route to exactly this address.
constexpr const char* kServer = "203.0.113.7";

using Kind = vpn::JournalEntry::Kind;
using netns::Adapter;
using netns::TestJournal;

// One parameter case: the ip command whose arguments match failOn is made to fail by the shim;
// fatal says whether configureRouting must then return an error, and error is that message word
// for word.
struct StepFailure {
  const char* name;
  const char* failOn;  // arguments of the command that fails
  bool fatal;
  const char* error;
};

// Gives gtest only the case name to print, instead of a byte dump of the struct.
void PrintTo(const StepFailure& c, std::ostream* os) { *os << c.name; }

class RoutingStepFailure : public testing::TestWithParam<StepFailure> {};

// For a fatal step, configureRouting must return that step's error after undoing every earlier
// step. For the non-fatal blackhole step, it must succeed with ipv6Blocked false, and its run()
// undoes the rest. Either way the namespace ends as before and the journal file is gone.
TEST_P(RoutingStepFailure, FatalStepsLeaveTheNamespaceAsItWas) {
  TAVRO_REQUIRE_NETNS();
  const StepFailure& c = GetParam();
  Adapter adapter;
  // Taken after the adapter exists, so only configureRouting's own changes are compared.
  const nlohmann::json before = netns::NetworkState();
  testing_support::TempDir dir;
  const testing_support::TestLog log;
  const netns::IpShim shim(dir);
  shim.FailOn(c.failOn);
  TestJournal journal;

  auto result = vpn::configureRouting("tavro0", kServer, netns::kGateway, netns::kLocal, true, log.get(), *journal);
  if (c.fatal) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), c.error);
  } else {
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_FALSE(result->ipv6Blocked);
    // The non-fatal case succeeded, so its changes are still in place; cleanup must run here or
    // the comparison below fails.
    result->run();
  }
  // From here on the shim fails no ip command, so anything run while checking the state afterwards
  // is not hit by the injected failure.
  shim.FailOn("no command has these arguments");
  EXPECT_EQ(netns::NetworkState(), before);
  EXPECT_FALSE(testing_support::Exists(journal.Path())) << "every change is struck off once undone";
  // The failed step's log line must carry the ip command's own error text, here the shim's
  // injected message.
  EXPECT_NE(log.Text().find(": ошибка: RTNETLINK answers: injected failure"), std::string::npos)
      << "the failed step's log line shows the command's own output";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RoutingStepFailure,
    testing::Values(StepFailure{"bypass", "route replace 203.0.113.7/32", true,
                                "ip route add (bypass сервера) не выполнился: RTNETLINK answers: injected failure"},
                    StepFailure{"split_rule", "rule add from 10.77.0.2 lookup 7291", true,
                                "не удалось настроить сплит-туннель: RTNETLINK answers: injected failure"},
                    StepFailure{"adapter_address", "address replace", true,
                                "не удалось назначить IP адаптеру tavro0: RTNETLINK answers: injected failure"},
                    StepFailure{"adapter_up", "link set dev tavro0 up", true,
                                "не удалось назначить IP адаптеру tavro0: RTNETLINK answers: injected failure"},
                    StepFailure{"default_route", "route replace 128.0.0.0/1 dev tavro0", true,
                                "не удалось добавить маршрут 0.0.0.0/0: RTNETLINK answers: injected failure"},
                    StepFailure{"ipv6_blackhole", "route replace blackhole ::/0", false, ""}),
    [](const auto& param) { return std::string(param.param.name); });

// With /etc/resolv.conf read-only, the DNS step fails after the routing steps before it have run;
// they must all be undone. A null log shows that a log is optional.
TEST(Routing, UnwritableResolverFileFailsTheDnsStepAndUndoesTheRest) {
  TAVRO_REQUIRE_NETNS();
  Adapter adapter;
  const nlohmann::json before = netns::NetworkState();
  TestJournal journal;
  // MS_REMOUNT on this path only succeeds if /etc/resolv.conf is itself a mount point in the test
  // namespace.
  ASSERT_EQ(mount(nullptr, "/etc/resolv.conf", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  const auto result = vpn::configureRouting("tavro0", kServer, netns::kGateway, netns::kLocal, true, nullptr, *journal);
  // Made writable again before any assertion can end the test, so the file is never left read-only
  // for the tests that follow.
  ASSERT_EQ(mount(nullptr, "/etc/resolv.conf", nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "не удалось настроить DNS: open /etc/resolv.conf: Read-only file system");
  EXPECT_EQ(netns::NetworkState(), before);
}

// With no tavro0, the server bypass and split rule succeed and the adapter address step fails. The
// log must show both earlier steps undone, and nothing from the DNS step.
TEST(Routing, AMissingAdapterFailsItsOwnStepMidRun) {
  TAVRO_REQUIRE_NETNS();
  const nlohmann::json before = netns::NetworkState();
  const testing_support::TestLog log;
  TestJournal journal;
  // No adapter: the run stops at its fifth line, after the server route and the split bypass.
  const auto result =
      vpn::configureRouting("tavro0", kServer, netns::kGateway, netns::kLocal, true, log.get(), *journal);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "не удалось назначить IP адаптеру tavro0: Cannot find device \"tavro0\"");
  const std::string text = log.Text();
  for (const char* line :
       {"routing: ip route add (bypass сервера): ok",
        "routing: ip rule (сплит-туннель: трафик с локального адреса мимо туннеля): ok",
        "routing: ip address add (IP адаптера): ошибка: Cannot find device \"tavro0\"\n",
        "routing: ip route del (снятие bypass сервера): ok", "routing: ip rule del (снятие сплит-туннеля): ok"}) {
    // Each expected line is searched for on its own, so the check holds whatever else the log
    // contains between them.
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("DNS"), std::string::npos) << "nothing after the failed step";
  EXPECT_EQ(netns::NetworkState(), before);
  EXPECT_FALSE(testing_support::Exists(journal.Path()));
}

// An empty local address and false as the fifth argument give a resolver file with two fixed
// nameservers and no split rule at priority 7291; run() puts the original text back byte for byte.
TEST(Routing, PlainResolversWithoutAdBlockingAndRestoredAfterwards) {
  TAVRO_REQUIRE_NETNS();
  Adapter adapter;
  const std::string original = testing_support::ReadFile("/etc/resolv.conf");
  TestJournal journal;
  auto result = vpn::configureRouting("tavro0", kServer, netns::kGateway, "", false, nullptr, *journal);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(testing_support::ReadFile("/etc/resolv.conf"),
            "# TAVRO VPN: DNS через туннель\nnameserver 1.1.1.1\nnameserver 1.0.0.1\n");
  EXPECT_TRUE(netns::IpJson({"-4", "rule", "show", "priority", "7291"}).empty())
      << "no split rule without a local address";
  result->run();
  EXPECT_EQ(testing_support::ReadFile("/etc/resolv.conf"), original);
}

// The first check confirms that the namespace's resolver answers for kHostileName. A name that
// does not resolve must then fail before any ip command is run or any journal entry is written.
TEST(Routing, ServerNamesAreResolvedBeforeAnyCommand) {
  TAVRO_REQUIRE_NETNS();
  EXPECT_EQ(vpn::resolveIPv4(netns::kHostileName), netns::kHostileNameIP);

  Adapter adapter;
  const nlohmann::json before = netns::NetworkState();
  testing_support::TempDir dir;
  const netns::IpShim shim(dir);
  TestJournal journal;
  const auto result =
      vpn::configureRouting("tavro0", "no-such.test", netns::kGateway, netns::kLocal, true, nullptr, *journal);
  ASSERT_FALSE(result);
  EXPECT_TRUE(
      result.error().Message().starts_with("не удалось определить IP сервера (no-such.test): lookup no-such.test"))
      << result.error().Message();
  // The wrapped message keeps the lookup error as its Cause, so callers can still tell it apart
  // from other failures.
  ASSERT_NE(result.error().Cause(), nullptr) << "the lookup error stays recognisable";
  EXPECT_TRUE(shim.Commands().empty()) << "nothing ran";
  EXPECT_EQ(netns::NetworkState(), before);
  EXPECT_FALSE(testing_support::Exists(journal.Path())) << "nothing recorded";
}

// defaultRoute must report the namespace's own gateway and local address, the same values the
// other tests pass to configureRouting.
TEST(Routing, DefaultRouteOfTheNamespace) {
  TAVRO_REQUIRE_NETNS();
  const auto route = vpn::defaultRoute();
  ASSERT_TRUE(route) << route.error().Message();
  EXPECT_EQ(route->gateway, netns::kGateway);
  EXPECT_EQ(route->localAddr, netns::kLocal);
}

// The kinds a copy of a journal file lists.
std::vector<Kind> KindsIn(const std::optional<std::string>& copy) {
  // An empty optional means the watched file did not exist when that run began, so there are no
  // kinds. Unreadable contents also give an empty list. The copy is read from its own temporary
  // directory, never from the live journal.
  if (!copy) return {};
  const testing_support::TempDir dir;
  testing_support::WriteFile(dir / "journal", *copy);
  const auto entries = vpn::Journal(dir / "journal").Entries();
  if (!entries) return {};
  std::vector<Kind> kinds;
  for (const auto& entry : *entries) kinds.push_back(entry.kind);
  return kinds;
}

// shim.Watch makes each recorded run carry a copy of the journal as it stood when that run
// started. So run 0 already lists both bypass entries, and run 1 lists all four, before their
// commands execute. Every added route and rule must carry protocol 154. Cleanup then undoes
// everything in one forced run, and a second run() runs nothing.
TEST(Routing, ChangesAreRecordedBeforeTheyAreMadeAndTaggedAsOurs) {
  TAVRO_REQUIRE_NETNS();
  Adapter adapter;
  testing_support::TempDir dir;
  const netns::IpShim shim(dir);
  TestJournal journal;
  shim.Watch(journal.Path());

  auto result = vpn::configureRouting("tavro0", kServer, netns::kGateway, netns::kLocal, true, nullptr, *journal);
  ASSERT_TRUE(result) << result.error().Message();
  auto runs = shim.Runs();
  ASSERT_EQ(runs.size(), 2u) << "the connect side's ip commands in two runs";
  EXPECT_EQ(KindsIn(runs[0].watched), (std::vector<Kind>{Kind::ServerBypass, Kind::SplitBypass}))
      << "the routes and rules of the first run are listed before it starts";
  const std::vector<Kind> all{Kind::ServerBypass, Kind::SplitBypass, Kind::ResolverFile, Kind::IPv6Blackhole};
  EXPECT_EQ(KindsIn(runs[1].watched), all) << "so are the resolver file and the blackhole";
  EXPECT_EQ(journal.Kinds(), all);
  // The journal file must be readable and writable by its owner only.
  EXPECT_EQ(testing_support::ModeOf(journal.Path()), 0600u);

  // Every route and rule added carries the tag that its delete names.
  std::set<std::string> tagged;
  // ip omits "table" for the main table, so value() fills in "main" to keep the names comparable.
  for (const auto& route : netns::IpJson({"-4", "route", "show", "table", "all", "proto", "154"})) {
    tagged.insert(route.value("table", "main") + " " + route["dst"].get<std::string>());
  }
  // The server route, the two halves that together cover the whole IPv4 space through the adapter,
  // and the default route of table 7291 used by the split bypass.
  EXPECT_EQ(tagged, (std::set<std::string>{"main 203.0.113.7", "main 0.0.0.0/1", "main 128.0.0.0/1", "7291 default"}));
  EXPECT_EQ(netns::IpJson({"-6", "route", "show", "proto", "154"}).size(), 1u) << "the IPv6 blackhole";
  int rules = 0;
  for (const auto& rule : netns::IpJson({"-4", "rule", "show"})) {
    // Only the two split rules, at priorities 7290 and 7291, are checked, so rules of any other
    // priority do not affect the count.
    if (rule["priority"] == 7290 || rule["priority"] == 7291) {
      EXPECT_EQ(rule.value("protocol", ""), "154") << rule.dump();
      ++rules;
    }
  }
  EXPECT_EQ(rules, 2);

  const std::size_t before = shim.Runs().size();
  result->run();
  runs = shim.Runs();
  ASSERT_EQ(runs.size(), before + 1) << "cleanup undoes the routes and rules in one run";
  // ip's -force flag keeps a batch going past a failing line, so each undo in the run is
  // attempted.
  EXPECT_NE(runs.back().args.find("-force"), std::string::npos) << "each undo is tried whatever the others do";
  EXPECT_FALSE(testing_support::Exists(journal.Path()));
  result->run();
  EXPECT_EQ(shim.Runs().size(), before + 1) << "each change is undone once";
}

// Entries of another program sit at the same priorities and table as the split bypass, plus an
// IPv6 blackhole with a different metric. Both cleanup paths must delete only the tagged entries:
// first run(), then a sweep on a freshly opened journal, as a restarted service would do.
TEST(Routing, RoutesAndRulesOfOtherProgramsAreLeftAlone) {
  TAVRO_REQUIRE_NETNS();
  Adapter adapter;
  // Another program's entries at the split bypass's table and priorities,
  // the rules like ours in all but our tag.
  netns::Run(
      {"ip", "rule", "add", "from", netns::kLocal, "lookup", "main", "suppress_prefixlength", "1", "priority", "7290"});
  netns::Run({"ip", "rule", "add", "from", netns::kLocal, "lookup", "7291", "priority", "7291"});
  netns::Run({"ip", "route", "add", "198.51.100.0/24", "via", netns::kGateway, "table", "7291"});
  netns::Run({"ip", "-6", "route", "add", "blackhole", "::/0", "metric", "7"});
  const nlohmann::json before = netns::NetworkState();

  TestJournal journal;
  auto result = vpn::configureRouting("tavro0", kServer, netns::kGateway, netns::kLocal, true, nullptr, *journal);
  ASSERT_TRUE(result) << result.error().Message();
  result->run();
  EXPECT_EQ(netns::NetworkState(), before) << "cleanup";

  // This second setup is deliberately not undone through its run(); only the sweep below may
  // remove it.
  result = vpn::configureRouting("tavro0", kServer, netns::kGateway, netns::kLocal, true, nullptr, *journal);
  ASSERT_TRUE(result) << result.error().Message();
  vpn::Journal restarted = journal.Fresh();
  vpn::sweepJournal(restarted, nullptr);
  EXPECT_EQ(netns::NetworkState(), before) << "sweep";
}

// A directory at the journal's path makes the first record fail. The first step must report the
// journal error, and the shim must see no ip run at all.
TEST(Routing, AJournalThatCannotBeWrittenStopsBeforeAnyChange) {
  TAVRO_REQUIRE_NETNS();
  Adapter adapter;
  const nlohmann::json before = netns::NetworkState();
  testing_support::TempDir dir;
  const netns::IpShim shim(dir);
  TestJournal journal;
  ASSERT_EQ(mkdir(journal.Path().c_str(), 0700), 0);  // a directory where the file belongs

  const testing_support::TestLog log;
  const auto result =
      vpn::configureRouting("tavro0", kServer, netns::kGateway, netns::kLocal, true, log.get(), *journal);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Message().starts_with("ip route add (bypass сервера) не выполнился: журнал изменений: "))
      << result.error().Message();
  EXPECT_NE(log.Text().find("routing: ip route add (bypass сервера): ошибка: журнал изменений: "), std::string::npos);
  EXPECT_TRUE(shim.Runs().empty()) << "no change without its record";
  EXPECT_EQ(netns::NetworkState(), before);
}

// Name of one case and the bytes written as the journal file.
struct CorruptJournal {
  const char* name;
  const char* content;
};

void PrintTo(const CorruptJournal& c, std::ostream* os) { *os << c.name; }

class RoutingCorruptJournal : public testing::TestWithParam<CorruptJournal> {};

// sweepJournal must treat unreadable contents as an empty journal: it logs that, runs nothing, and
// deletes the file. A later configureRouting over the same contents must then record its four
// entries from scratch and undo them all.
TEST_P(RoutingCorruptJournal, CountsAsEmpty) {
  TAVRO_REQUIRE_NETNS();
  Adapter adapter;
  const nlohmann::json before = netns::NetworkState();
  TestJournal journal;
  testing_support::WriteFile(journal.Path(), GetParam().content);
  {
    testing_support::TempDir dir;
    const netns::IpShim shim(dir);
    const testing_support::TestLog log;
    vpn::sweepJournal(*journal, log.get());
    EXPECT_NE(log.Text().find("routing: журнал изменений не прочитан, считается пустым: "), std::string::npos)
        << log.Text();
    EXPECT_TRUE(shim.Runs().empty()) << "nothing read from it is run";
    EXPECT_FALSE(testing_support::Exists(journal.Path()));
  }

  testing_support::WriteFile(journal.Path(), GetParam().content);
  auto result = vpn::configureRouting("tavro0", kServer, netns::kGateway, netns::kLocal, true, nullptr, *journal);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(journal.Kinds().size(), 4u) << "recording starts afresh";
  result->run();
  EXPECT_EQ(netns::NetworkState(), before);
}

// Each case breaks the file in a different way: not JSON at all, no entry list, cut off mid-entry,
// an address carrying extra words, an unknown kind, saved text that is not base64, and an id given
// as a string. The whole file must be refused rather than acted on in part.
INSTANTIATE_TEST_SUITE_P(
    Contents, RoutingCorruptJournal,
    testing::Values(
        CorruptJournal{"not_json", "routes: 203.0.113.7\n"}, CorruptJournal{"no_entry_list", "{}"},
        CorruptJournal{"truncated", R"({"entries":[{"id":1,"kind":"server-bypass","address":"203.0.113.7","gat)"},
        CorruptJournal{"address_with_more_words",
                       R"({"entries":[{"id":1,"kind":"server-bypass","address":"203.0.113.7/0 table 0",)"
                       R"("gateway":"10.77.0.1"}]})"},
        CorruptJournal{"unknown_kind", R"({"entries":[{"id":1,"kind":"firewall"}]})"},
        CorruptJournal{"saved_text_not_base64", R"({"entries":[{"id":1,"kind":"resolver-file","saved":"%%%"}]})"},
        CorruptJournal{"id_not_a_number", R"({"entries":[{"id":"1","kind":"ipv6-blackhole"}]})"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
