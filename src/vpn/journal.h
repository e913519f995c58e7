#pragma once

// A record of the system changes a tunnel has made (routes, rules, the IPv6
// blackhole, DNS, the traffic block) and the engines it started, kept in a file in the service's state
// directory. Every change is written down before it is made and struck off
// once it is undone, so a service that was killed undoes at its next start
// whatever it left behind. Entries name the changes by this program's own
// tags, never by bare numbers that another program may use too.
//
// Used from one thread at a time (the tunnel worker).

#include <cstdint>
#include <string>
#include <vector>

#include "applog/applog.h"
#include "base/error.h"

namespace vpn {

// One change, with what it takes to undo it.
struct JournalEntry {
  enum class Kind {
    ServerBypass,   // host route to the server via the gateway
    SplitBypass,    // policy rules and table that keep the engine's direct exit on the gateway
    IPv6Blackhole,  // the IPv6 default blackhole route
    ResolverFile,   // the resolver file rewritten; saved: its earlier content
    ResolverLink,   // the resolver file's link replaced by a file; saved: the link's target
    TrafficBlock,   // the kill switch's packet filter
    Engine,         // an engine program started; it holds the adapter's name while it runs
  };

  Kind kind{};
  std::string address;   // ServerBypass: the server's IPv4 address; SplitBypass: the local address
  std::string gateway;   // ServerBypass, SplitBypass
  std::string saved;     // ResolverFile, ResolverLink
  int pid = 0;                // Engine: the process, which leads a process group of its own
  std::uint64_t started = 0;  // Engine: its start time, so that a reused process id is never taken for it
  std::uint64_t id = 0;  // given when recorded

  bool operator==(const JournalEntry&) const = default;
};

class Journal {
 public:
  // path: the journal file; its directory must exist.
  explicit Journal(std::string path);
  const std::string& Path() const { return path_; }

  // Writes the entries down after those already listed (the file is replaced
  // atomically and flushed to disk) and returns them with their ids.
  base::Result<std::vector<JournalEntry>> Record(std::vector<JournalEntry> entries);
  // Strikes entries off; the file goes away with the last one.
  base::Result<> Strike(const std::vector<std::uint64_t>& ids);
  // The entries listed, oldest first; none without a file. A file that
  // cannot be read or is not a journal is an error.
  base::Result<std::vector<JournalEntry>> Entries() const;
  // Removes the file.
  base::Result<> Clear();

 private:
  base::Result<> store(const std::vector<JournalEntry>& entries);

  std::string path_;
};

// Undoes every change the journal lists, newest first; failures are logged.
// The journal is empty afterwards. Run at service start and on disconnect.
void sweepJournal(Journal& journal, applog::Logger* log);

// Blocks every packet leaving the machine except on loopback, into the
// adapter, and to the VPN server's address (so the engine can reach it):
// the kill switch's protection while a lost tunnel is being reconnected.
// Applied whole, replacing an earlier block; recorded in the journal first.
base::Result<> blockTraffic(const std::string& serverIP, Journal& journal, applog::Logger* log);
// Lifts the block; nothing when none is in place. Failures are logged.
void unblockTraffic(Journal& journal, applog::Logger* log);

}  // namespace vpn
