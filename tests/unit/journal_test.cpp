/*
 * Tests vpn::Journal, which keeps a list of typed entries in one file under a given path and hands
 * each entry an id. Separate Journal objects on the same path stand in for restarts, so what one
 * records must be visible to the next. Record appends a batch and returns it with the ids it
 * assigned. Entries reads the file back in recorded order. Strike removes entries by id. A file
 * that fails to parse is an error for Entries, but does not block a later Record.
 */
#include "vpn/journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/temp_dir.h"

namespace {

using namespace std::string_literals;
using Kind = vpn::JournalEntry::Kind;

// One entry of each Kind, in a fixed order that the tests index into: index 1 is SplitBypass and
// index 4 is IPv6Blackhole. The "s" literal keeps the embedded \0 and the bytes after it, which a
// plain char pointer would cut off.
std::vector<vpn::JournalEntry> EveryKind() {
  return {
      {.kind = Kind::ServerBypass, .address = "203.0.113.7", .gateway = "192.168.1.1"},
      {.kind = Kind::SplitBypass, .address = "192.168.1.23", .gateway = "192.168.1.1"},
      // A resolver file need not be UTF-8 and may hold anything.
      {.kind = Kind::ResolverFile, .saved = "nameserver 10.0.0.1\n# \xff\xfe caf\xc3\xa9 \0 \"q\"\n"s},
      {.kind = Kind::ResolverLink, .saved = "../run/systemd/resolve/stub-resolv.conf"},
      {.kind = Kind::IPv6Blackhole},
      {.kind = Kind::TrafficBlock},
  };
}

// Bare names of the directory's direct entries, in iteration order; the single-name comparison
// below does not depend on that order.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

TEST(Journal, EntriesComeBackAsRecordedInAFileOnlyRootReads) {
  const testing_support::TempDir dir;
  vpn::Journal journal(dir / "tunnel.journal");
  ASSERT_TRUE(journal.Entries()->empty()) << "no file, no entries";

  const std::vector<vpn::JournalEntry> all = EveryKind();
  // The first three entries: ServerBypass, SplitBypass and ResolverFile.
  auto first = journal.Record({all.begin(), all.begin() + 3});
  ASSERT_TRUE(first) << first.error().Message();
  // Another object on the same file, as after a restart, adds to what is there.
  auto second = vpn::Journal(dir / "tunnel.journal").Record({all.begin() + 3, all.end()});
  ASSERT_TRUE(second) << second.error().Message();

  const auto read = vpn::Journal(dir / "tunnel.journal").Entries();
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->size(), all.size());
  std::set<std::uint64_t> ids;
  // Ids are assigned by the journal, so each expected entry takes the id that was read back before
  // the whole-entry comparison. The order must hold across both Record calls.
  for (std::size_t i = 0; i < read->size(); ++i) {
    vpn::JournalEntry expected = all[i];
    expected.id = (*read)[i].id;
    EXPECT_EQ((*read)[i], expected) << i;
    ids.insert((*read)[i].id);
  }
  EXPECT_EQ(ids.size(), read->size()) << "every entry has its own id";
  EXPECT_EQ(ids.count(0), 0u);
  EXPECT_EQ((*first)[0].id, (*read)[0].id) << "Record returns the ids it gave";
  // Octal 0600 means the owner may read and write, and no one else has access.
  EXPECT_EQ(testing_support::ModeOf(dir / "tunnel.journal"), 0600u);
  EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"tunnel.journal"}) << "no temporary file is left";
}

TEST(Journal, StruckOffEntriesGoAndTheFileWithTheLast) {
  const testing_support::TempDir dir;
  vpn::Journal journal(dir / "tunnel.journal");
  const auto recorded = journal.Record(EveryKind());
  ASSERT_TRUE(recorded);

  // Strikes SplitBypass and IPv6Blackhole. 12345 is meant to match nothing, and the call must
  // still succeed.
  ASSERT_TRUE(journal.Strike({(*recorded)[1].id, (*recorded)[4].id, 12345}));
  auto left = journal.Entries();
  ASSERT_TRUE(left);
  std::vector<Kind> kinds;
  for (const auto& entry : *left) kinds.push_back(entry.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::ServerBypass, Kind::ResolverFile, Kind::ResolverLink, Kind::TrafficBlock}));

  std::vector<std::uint64_t> rest;
  for (const auto& entry : *left) rest.push_back(entry.id);
  // Striking every remaining id must delete the file itself, not leave an empty one.
  ASSERT_TRUE(journal.Strike(rest));
  EXPECT_FALSE(testing_support::Exists(dir / "tunnel.journal"));
  EXPECT_TRUE(journal.Entries()->empty());
}

TEST(Journal, ACorruptFileIsAnErrorAndRecordingStartsAfresh) {
  const testing_support::TempDir dir;
  vpn::Journal journal(dir / "tunnel.journal");
  // Written straight to the journal's path, bypassing Record; Entries must reject this text.
  testing_support::WriteFile(journal.Path(), R"({"entries":[{"id":7,"kind":"server-bypass","address":"x"}]})");
  EXPECT_FALSE(journal.Entries());

  // Recording over the unreadable file must succeed and leave only the new entry, not fail on the
  // old contents.
  ASSERT_TRUE(journal.Record({{.kind = Kind::IPv6Blackhole}}));
  const auto read = journal.Entries();
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().kind, Kind::IPv6Blackhole);
}

}  // namespace
