/*
 * Tests the sign-in link parser. ParseCode accepts only text that starts with the link prefix, in
 * any letter case, and returns the trimmed, upper-cased code. FromArgs scans the arguments in
 * order for the first one ParseCode accepts.
 */
#include "deeplink/deeplink.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseCode, TakesAPlainCodeAfterThePrefix) {
  // Each pair is the input text and the expected result; std::nullopt marks text the parser must
  // refuse.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"tavrovpn://code/AB12CD34", "AB12CD34"},
      {"TAVROVPN://CODE/ ab12cd34 ", "AB12CD34"},  // prefix in any case; code trimmed, upper-cased
      {"TavroVPN://Code/\tx9\n", "X9"},
      {"tavrovpn://code/7", "7"},
      {"tavrovpn://code/ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},  // 32
      {"tavrovpn://code/", std::nullopt},
      {"tavrovpn://code/   ", std::nullopt},
      {"tavrovpn://code", std::nullopt},  // shorter than the prefix
      {"", std::nullopt},
      {"tavrovpn://server/AB12CD34", std::nullopt},
      {"https://tavrovpn.com/code/AB12CD34", std::nullopt},
      {" tavrovpn://code/AB12CD34", std::nullopt},  // the prefix must open the text
      // Only A–Z and 0–9, at most 32 of them.
      {"tavrovpn://code/ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", std::nullopt},
      {"tavrovpn://code/AB12CD34/", std::nullopt},
      {"tavrovpn://code/AB12CD34?x=1", std::nullopt},
      {"tavrovpn://code/AB 12", std::nullopt},
      {"tavrovpn://code/AB-12", std::nullopt},
      {"tavrovpn://code/<script>", std::nullopt},
      {"tavrovpn://code/КОД123", std::nullopt},
      {"tavrovpn://code/AB\xff", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(deeplink::ParseCode(text), want) << text;
}

TEST(FromArgs, TheFirstArgumentWithACode) {
  // The empty code is skipped, so "first" wins over "second" and comes back upper-cased as
  // "FIRST".
  EXPECT_EQ(deeplink::FromArgs({"-autostart", "tavrovpn://code/", "tavrovpn://code/first", "tavrovpn://code/second"}),
            "FIRST");
  // The only link argument has a slash after its code, so it is refused and nothing is found.
  EXPECT_EQ(deeplink::FromArgs({"-autostart", "tavrovpn://code/a/b"}), std::nullopt);
  EXPECT_EQ(deeplink::FromArgs({}), std::nullopt);
}

}  // namespace
