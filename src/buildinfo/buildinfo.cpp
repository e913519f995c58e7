#include "buildinfo/buildinfo.h"

#include "buildinfo/config.h"

namespace buildinfo {

std::string_view Channel() { return TAVRO_CHANNEL; }

bool IsBeta() { return Channel() == "beta"; }

std::string_view Suffix() { return IsBeta() ? "Beta" : ""; }

std::string_view ManifestPath() { return IsBeta() ? "app/beta" : "app"; }

std::string_view MachineDataDir() { return TAVRO_MACHINE_DATA_DIR; }

}  // namespace buildinfo
