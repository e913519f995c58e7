#include "vpn/journal.h"

namespace vpn {

Journal::Journal(std::string path) : path_(std::move(path)) {}

// Placeholders until the journal lands.
void sweepJournal(Journal&, applog::Logger*) {}

base::Result<> blockTraffic(const std::string&, Journal&, applog::Logger*) { return {}; }

void unblockTraffic(Journal&, applog::Logger*) {}

}  // namespace vpn
