#include "deeplink/deeplink.h"

#include <algorithm>

#include "base/strings.h"

namespace deeplink {
namespace {

constexpr std::size_t kMaxCode = 32;

// ASCII-only case conversion, independent of the locale.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool plainCharacter(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<std::string> ParseCode(std::string_view text) {
  // The length test comes first, so std::equal never reads past the end of text.
  if (text.size() < kCodePrefix.size()) return std::nullopt;
  const bool prefixed = std::equal(kCodePrefix.begin(), kCodePrefix.end(), text.begin(),
                                   [](char want, char got) { return want == lower(got); });
  if (!prefixed) return std::nullopt;
  // Trimming comes before the character check, so surrounding spaces are accepted while a space
  // inside the code rejects it.
  std::string code(base::TrimSpace(text.substr(kCodePrefix.size())));
  std::transform(code.begin(), code.end(), code.begin(), upper);
  if (code.empty() || code.size() > kMaxCode || !std::all_of(code.begin(), code.end(), plainCharacter)) {
    return std::nullopt;
  }
  return code;
}

std::optional<std::string> FromArgs(const std::vector<std::string>& args) {
  // The first argument that parses wins; later ones are not looked at.
  for (const auto& arg : args) {
    if (auto code = ParseCode(arg)) return code;
  }
  return std::nullopt;
}

}  // namespace deeplink
