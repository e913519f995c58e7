#pragma once

// What the routing, DNS and traffic-block tests share: a stand-in for the
// adapter and a journal of the test's own.

#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "support/temp_dir.h"
#include "vpn/journal.h"

namespace netns {

// A TUN device standing in for the one tun2socks makes, removed at the end.
class Adapter {
 public:
  Adapter() { Run({"ip", "tuntap", "add", "dev", "tavro0", "mode", "tun"}); }
  ~Adapter() {
    try {
      Run({"ip", "link", "del", "tavro0"});
    } catch (const std::exception&) {
    }
  }
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;
};

// A journal file in a directory of its own; Fresh() opens the same file
// anew, as a restarted service would.
class TestJournal {
 public:
  TestJournal() : journal_(Path()) {}
  std::string Path() const { return dir_ / "tunnel.journal"; }
  vpn::Journal& operator*() { return journal_; }
  vpn::Journal Fresh() const { return vpn::Journal(Path()); }

  // The kinds of the listed entries, oldest first.
  std::vector<vpn::JournalEntry::Kind> Kinds() const {
    const auto entries = vpn::Journal(Path()).Entries();
    if (!entries) throw std::runtime_error(entries.error().Message());
    std::vector<vpn::JournalEntry::Kind> kinds;
    for (const auto& entry : *entries) kinds.push_back(entry.kind);
    return kinds;
  }

 private:
  testing_support::TempDir dir_;
  vpn::Journal journal_;
};

}  // namespace netns
