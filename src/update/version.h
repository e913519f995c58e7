#pragma once

#include <string_view>

#include "buildinfo/config.h"

namespace update {

// The running program's version, fixed at build time.
inline constexpr std::string_view CurrentVersion = TAVRO_VERSION;

}  // namespace update
