#include "buildinfo/buildinfo.h"

#include "buildinfo/config.h"

namespace buildinfo {

std::string_view Channel() { return TAVRO_CHANNEL; }

bool IsBeta() { return Channel() == "beta"; }

std::string_view Suffix() { return IsBeta() ? "Beta" : ""; }

std::string_view ManifestPath() { return IsBeta() ? "app/beta" : "app"; }

std::string_view MachineDataDir() { return TAVRO_MACHINE_DATA_DIR; }

const std::string& DesktopID() {
  // The product's identifier "tavro-vpn-pc-7d3f…" as a D-Bus name: dots
  // between elements, no hyphens.
  static const std::string id = "app.tavro.tavro_vpn_pc_7d3f9a2c41b8e6054c1a9f7e2b3d8c60";
  return id;
}

}  // namespace buildinfo
