#pragma once

#include <string>
#include <string_view>

// The build channel, fixed at build time: empty for release builds, "beta"
// for the beta channel.
namespace buildinfo {

std::string_view Channel();

// True exactly when the channel is "beta".
bool IsBeta();

// "Beta" on the beta channel, else empty: appended to the service, socket and
// per-user folder names.
std::string_view Suffix();

// Where the version file lies under a version host: "app/beta" or "app".
std::string_view ManifestPath();

// The machine-wide data directory chosen at build time ("/var/lib" for
// installed builds), or empty.
std::string_view MachineDataDir();

// The application's identifier on the desktop: its single-instance name on
// the session bus and the name of its desktop entries. Fixed for good: every
// version must find the running one, and the entries it wrote, by it.
const std::string& DesktopID();

}  // namespace buildinfo
