#pragma once

// The page's calling convention, defined once for every host: a method
// name and its arguments as a JSON list give the method's JSON result
// (null for none) or its error text.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/error.h"

namespace app {

base::Result<nlohmann::ordered_json> Call(App& app, std::string_view method, const nlohmann::json& args);

// Every method the page may call, in a stable order.
std::vector<std::string> MethodNames();

}  // namespace app
