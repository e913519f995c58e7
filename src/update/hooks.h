#pragma once

// Operations the update installation needs from the service code, set by
// the program at start so that this package does not depend on it.

#include <functional>
#include <string>

#include "base/error.h"

namespace update {

struct Hooks {
  // Starts this executable elevated with the argument text.
  std::function<base::Result<>(const std::string& args)> startElevated;
  // Restarts the service.
  std::function<base::Result<>()> restartService;
};

// Set once at process start, before any background task exists.
void SetHooks(Hooks hooks);

base::Result<> StartElevated(const std::string& args);
base::Result<> RestartService();

}  // namespace update
