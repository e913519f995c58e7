#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace base {

// JSON text as our peers expect it: standard escapes, plus <, >, &, U+2028
// and U+2029 written as \u escapes (they only ever occur inside strings);
// text that is not valid UTF-8 is written with replacement characters.
std::string EscapeMarkup(const std::string& json);

// Two blanks of indentation per level, no final line feed.
std::string MarshalIndent(const nlohmann::json& value);
// Compact, members in the order they were added.
std::string Marshal(const nlohmann::ordered_json& value);

}  // namespace base
