#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Removes Unicode white space (ASCII blanks and controls \t\n\v\f\r, U+0085,
// U+00A0 and the other space separators) from both ends of UTF-8 text.
std::string_view TrimSpace(std::string_view text);

// Splits text at every occurrence of sep (sep must not be empty); n pieces for n-1 separators.
std::vector<std::string_view> Split(std::string_view text, std::string_view sep);

// Decodes one UTF-8 sequence at the start of text. Returns the code point and
// its length in bytes; an invalid or truncated sequence gives (-1, 1).
struct DecodedRune {
  int rune;
  std::size_t size;
};
DecodedRune DecodeRune(std::string_view text);
DecodedRune DecodeLastRune(std::string_view text);

void AppendRune(std::string& out, char32_t rune);

// The longest prefix of text no longer than max bytes that ends on a whole
// UTF-8 character.
std::string_view Utf8Prefix(std::string_view text, std::size_t max);

// Text from outside cut for a log line: at most max bytes, never inside a
// UTF-8 sequence, with "…" when something was cut.
std::string Clip(std::string_view text, std::size_t max = 120);

}  // namespace base
