#pragma once

#include <string>

namespace install {

// The executable's directory ("." when the system cannot tell).
std::string baseDir();

// Where the engine programs and the service's settings lie: "engine" beside
// the executable, or $TAVRO_ENGINE_DIR (development and tests).
std::string engineDir();

// The service's name: "TavroVPN" + the channel suffix.
std::string serviceName();

}  // namespace install
