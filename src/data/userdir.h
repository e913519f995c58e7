#pragma once

#include <string>

#include "base/error.h"

namespace data {

// The per-user data directory: "Tavro" + the channel suffix under the user's
// configuration directory ($XDG_CONFIG_HOME, else ~/.config), created with
// its missing parents (owner only). Fails with "каталог настроек не задан" when
// neither variable is set.
base::Result<std::string> UserDir();

// Where the application keeps its small state files: the per-user data
// directory when it is known, else the log directory.
std::string StateDir(const std::string& userDir, const std::string& logDir);

}  // namespace data
