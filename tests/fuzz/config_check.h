#pragma once

// What every engine configuration must satisfy, whatever the link held: it
// parses back, has exactly the expected shape, and each text of the link
// comes back as the same text (texts are data, never structure).

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "base/strings.h"
#include "core/vless.h"

namespace fuzzcheck {

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "configuration check failed: %s\n", what);
    std::abort();
  }
}

inline bool validUtf8(std::string_view text) {
  while (!text.empty()) {
    const auto r = base::DecodeRune(text);
    if (r.rune < 0) return false;
    text.remove_prefix(r.size);
  }
  return true;
}

// A text that went in as valid UTF-8 must come out unchanged.
inline void sameText(const nlohmann::json& value, const std::string& in, const char* what) {
  require(value.is_string(), what);
  if (validUtf8(in)) require(value.get<std::string>() == in, what);
}

inline void checkConfig(const std::string& text, const core::VlessLink& link, bool split, const std::string& local) {
  require(!text.empty() && text.back() == '}', "document ends with its closing brace");
  for (const char c : {'<', '>', '&'}) require(text.find(c) == std::string::npos, "markup characters are escaped");
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  require(!doc.is_discarded(), "document parses");

  std::set<std::string> keys;
  for (const auto& item : doc.items()) keys.insert(item.key());
  const std::set<std::string> want = split ? std::set<std::string>{"dns", "inbounds", "log", "outbounds", "routing"}
                                           : std::set<std::string>{"inbounds", "log", "outbounds"};
  require(keys == want, "top-level members");
  require(doc["outbounds"].size() == 3 && doc["inbounds"].size() == 1, "one entry, three exits");

  const auto& proxy = doc["outbounds"][0];
  require(proxy.size() == 4, "proxy exit members");
  const auto& server = proxy["settings"]["vnext"][0];
  require(server.size() == 3 && server["port"] == link.Port, "server members and port");
  sameText(server["address"], link.Address, "address");
  const auto& user = server["users"][0];
  require(user.size() == (link.Flow.empty() ? 2u : 3u), "user members");
  sameText(user["id"], link.UUID, "id");
  sameText(user["encryption"], link.Encryption, "encryption");
  if (!link.Flow.empty()) sameText(user["flow"], link.Flow, "flow");

  const auto& stream = proxy["streamSettings"];
  const bool reality = link.Security == "reality";
  require(stream.size() == 1u + !link.Security.empty() + reality, "stream members");
  sameText(stream["network"], link.Type, "network");
  if (reality) {
    const auto& r = stream["realitySettings"];
    require(r.size() == 5, "reality members");
    sameText(r["serverName"], link.SNI, "serverName");
    sameText(r["fingerprint"], link.Fingerprint, "fingerprint");
    sameText(r["publicKey"], link.PublicKey, "publicKey");
    sameText(r["shortId"], link.ShortID, "shortId");
    sameText(r["spiderX"], link.SpiderX, "spiderX");
  }
  const auto& direct = doc["outbounds"][1];
  require(direct.contains("sendThrough") == (split && !local.empty()), "sendThrough only with split routing");
}

}  // namespace fuzzcheck
