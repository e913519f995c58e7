#pragma once

// Whether a newer version is published: the version file on the primary
// host or its mirror.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/status.h"
#include "update/version.h"

namespace update {

using Info = ipc::UpdateInfo;

struct CheckTimings {
  std::chrono::milliseconds perRequest{10000};   // every request
  std::chrono::milliseconds beforeMirror{5000};  // every version-file request but the last
};

// The newer version, or none (also on every failure).
std::optional<Info> Check(const CheckTimings& timings = {});

// The version-file URLs of this build's channel.
std::vector<std::string> versionURLs();

// "%d.%d.%d" read from the start; parts not read are 0.
std::array<long long, 3> parseVersion(const std::string& text);
bool isNewer(const std::string& a, const std::string& b);

// The installer URL with the scheme and host (and port) of the version file's URL.
std::string sameHostAs(const std::string& versionURL, const std::string& installerURL);

}  // namespace update
