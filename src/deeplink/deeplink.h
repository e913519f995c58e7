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

// Makes the running executable the desktop's handler of tavrovpn:// links:
// a desktop entry in ~/.local/share/applications that takes the link as its
// argument, named as the default handler of the scheme in the user's
// mimeapps.list. Run at every start, so that it follows the executable when
// it moves. Failures are neither shown nor logged: links then simply do not
// open the program.
void Register();

// Where Register puts the entry; empty when the user's data directory is unknown.
std::string EntryPath();

// A mimeapps.list text with `desktopFile` as the default handler of the
// scheme; every other line kept as it was.
std::string WithDefaultHandler(std::string_view mimeapps, std::string_view desktopFile);

}  // namespace deeplink
