#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/strings.h"
#include "config_check.h"
#include "core/xrayconfig.h"

// The input is the link's texts separated by NUL bytes, so that every field
// can hold anything, including what a URL parser would never produce.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> f;
  for (const auto piece : base::Split(input, std::string_view("\0", 1))) f.emplace_back(piece);
  f.resize(14);

  core::VlessLink link;
  link.UUID = f[0];
  link.Address = f[1];
  link.Port = static_cast<int>(size);
  link.Encryption = f[2];
  link.Flow = f[3];
  link.Type = f[4];
  link.Security = f[5].empty() ? "reality" : f[5];
  link.SNI = f[6];
  link.Fingerprint = f[7];
  link.PublicKey = f[8];
  link.ShortID = f[9];
  link.SpiderX = f[10];
  const std::string& local = f[11];
  const bool split = !f[12].empty();
  const auto text = core::BuildXrayConfig(link, split, local, 1080, f[13], "p", size % 2 == 0);
  fuzzcheck::require(text.has_value(), "configuration builds");
  fuzzcheck::checkConfig(*text, link, split, local);
  return 0;
}
