/*
 * Fuzzes VLESS link parsing. A rejection must carry a message. An accepted link must have its
 * required fields, a port in 1..65535 and a usable server address, and must then build into a
 * config that checkConfig accepts.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "config_check.h"
#include "core/vless.h"
#include "core/xrayconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto link = core::ParseVless(input);
  if (!link) {
    fuzzcheck::require(!link.error().Message().empty(), "a failure has a text");
    return 0;
  }
  fuzzcheck::require(!link->UUID.empty() && !link->Address.empty(), "UUID and host are present");
  fuzzcheck::require(!link->Encryption.empty() && !link->Type.empty(), "defaults fill empty values");
  fuzzcheck::require(link->Port >= 1 && link->Port <= 65535, "the port is a real one");
  fuzzcheck::require(core::CheckServerAddress(link->Address).has_value(), "the host can be a server's");
  // The parity of the input size picks split mode, so one corpus covers both modes.
  const bool split = size % 2 == 0;
  const auto text = core::BuildXrayConfig(*link, split, "", 1080, "u", "p", false);
  fuzzcheck::require(text.has_value(), "configuration builds");
  fuzzcheck::checkConfig(*text, *link, split, "");
  return 0;
}
