/*
 * Feeds arbitrary bytes through subscription decoding, then VLESS parsing, then config building.
 * Inputs rejected at either step are dropped, and any link that parses must build into a config
 * that checkConfig accepts.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "config_check.h"
#include "core/vless.h"
#include "core/xrayconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto line = core::DecodeSubscription(input);
  if (!line) return 0;
  fuzzcheck::require(!line->empty(), "a decoded link is never empty");
  const auto link = core::ParseVless(*line);
  if (!link) return 0;
  // Split mode is on and a local address is given, so the checker also covers that address.
  const auto text = core::BuildXrayConfig(*link, true, "192.168.1.10", 10808, "u", "p", true);
  fuzzcheck::require(text.has_value(), "configuration builds");
  fuzzcheck::checkConfig(*text, *link, true, "192.168.1.10");
  return 0;
}
