#pragma once

// A record of the system changes a tunnel has made (routes, rules, the IPv6
// blackhole, DNS, the traffic block), kept in a file in the service's state
// directory. Every change is written down before it is made and struck off
// once it is undone, so a service that was killed undoes at its next start
// whatever it left behind. Entries name the changes by this program's own
// tags, never by bare numbers that another program may use too.
//
// Used from one thread at a time (the tunnel worker).

#include <string>

#include "applog/applog.h"
#include "base/error.h"

namespace vpn {

class Journal {
 public:
  // path: the journal file; its directory must exist.
  explicit Journal(std::string path);
  const std::string& Path() const { return path_; }

  // (the routing layer adds what it needs to record and strike off entries)

 private:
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
