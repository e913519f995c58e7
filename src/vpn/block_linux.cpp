// Linux: the traffic block is one nftables table of our own, loaded and
// removed with one `nft -f -` run each, which nft applies as one
// transaction: the filter is in place whole or not at all.

#include "base/format.h"
#include "vpn/routing.h"

namespace vpn::platform {
namespace {

constexpr const char* kTable = "inet tavro_block";

// Declaring the table before deleting it makes the delete succeed whether
// or not the table was there.
std::string dropTable() { return base::Sprintf("table %s\ndelete table %s\n", kTable, kTable); }

sys::CommandResult nft(const std::string& script) {
  return sys::runHiddenTimeout(kCommandTimeout, "nft", {"-f", "-"}, script);
}

}  // namespace

sys::CommandResult applyTrafficBlock(const std::string& serverIP, const std::string& iface) {
  // The output hook sees every packet this machine sends, IPv4 and IPv6;
  // what no rule accepts is dropped by the chain's policy.
  return nft(dropTable() + base::Sprintf("table %s {\n"
                                         "  chain output {\n"
                                         "    type filter hook output priority filter; policy drop;\n"
                                         "    oifname \"lo\" accept\n"
                                         "    oifname \"%s\" accept\n"
                                         "    ip daddr %s accept\n"
                                         "  }\n"
                                         "}\n",
                                         kTable, iface, serverIP));
}

sys::CommandResult removeTrafficBlock() { return nft(dropTable()); }

}  // namespace vpn::platform
