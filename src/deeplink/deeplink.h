#pragma once

// Sign-in links of the product's URL scheme: tavrovpn://code/<code>.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deeplink {

inline constexpr std::string_view kCodePrefix = "tavrovpn://code/";

// The sign-in code a link carries, trimmed and in upper case; none unless
// the link starts with the prefix (in any case) and the code is 1–32
// characters of A–Z and 0–9. The code travels into a sign-in request and
// onto the page, so nothing else gets through.
std::optional<std::string> ParseCode(std::string_view text);

// The code of the first argument that carries one.
std::optional<std::string> FromArgs(const std::vector<std::string>& args);

}  // namespace deeplink
