/*
 * Serializes JSON with nlohmann's dump and then passes the text through EscapeMarkup, so both
 * marshal functions give compact or indented output with the same escapes.
 */
#include "base/json.h"

namespace base {

std::string EscapeMarkup(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9 in UTF-8; skipping two leaves i on the last byte
      // for the loop's ++i.
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string MarshalIndent(const nlohmann::json& value) {
  // With the replace handler, invalid UTF-8 becomes U+FFFD instead of throwing.
  return EscapeMarkup(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string Marshal(const nlohmann::ordered_json& value) {
  return EscapeMarkup(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace base
