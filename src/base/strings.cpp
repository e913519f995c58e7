/*
 * UTF-8 helpers over string_view that work per code point rather than per byte. DecodeRune and
 * DecodeLastRune return a code point with its byte length, or -1 for bytes that form no valid
 * sequence. TrimSpace walks both ends with them and the local white-space table, and Clip builds
 * on Utf8Prefix so a cut never falls inside a sequence. Returned views point into the caller's
 * text.
 */
#include "base/strings.h"

namespace base {
namespace {

// Takes a decoded code point; the -1 of an invalid byte is not space, so trimming stops there.
bool isSpace(int r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

DecodedRune DecodeRune(std::string_view text) {
  if (text.empty()) return {-1, 0};
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t size = 0;
  int rune = 0;
  int min = 0;
  // C0 and C1 could only start overlong two-byte forms and F5 to FF would exceed U+10FFFF, so they
  // fall to the invalid branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (text.size() < size) return {-1, 1};
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    rune = (rune << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, e.g. E0 80 AF decodes to 0x2F, below min 0x800, as well as values past
  // U+10FFFF and UTF-16 surrogates.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {-1, 1};
  // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9 with size 2.
  return {rune, size};
}

DecodedRune DecodeLastRune(std::string_view text) {
  if (text.empty()) return {-1, 0};
  // A sequence is at most four bytes long: find its lead byte.
  const std::size_t earliest = text.size() > 4 ? text.size() - 4 : 0;
  // Steps back over continuation bytes; the first other byte is taken as the lead, and its
  // sequence must end exactly at the text's end, else (-1, 1) so callers drop a single byte.
  for (std::size_t start = text.size(); start-- > earliest;) {
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) {
      const DecodedRune r = DecodeRune(text.substr(start));
      if (r.rune >= 0 && start + r.size == text.size()) return r;
      break;
    }
  }
  return {-1, 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Picks the one- to four-byte form by range; e.g. U+00E9 is below 0x800 and gives C3 A9.
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune r = DecodeRune(text);
    if (!isSpace(r.rune)) break;
    text.remove_prefix(r.size);
  }
  while (!text.empty()) {
    const DecodedRune r = DecodeLastRune(text);
    if (!isSpace(r.rune)) break;
    text.remove_suffix(r.size);
  }
  return text;
}

// Example: Split("a,,b", ",") gives "a", "" and "b"; text without sep, including empty text, gives
// one piece.
std::vector<std::string_view> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> pieces;
  for (std::size_t at; (at = text.find(sep)) != std::string_view::npos;) {
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
  pieces.push_back(text);
  return pieces;
}

std::string_view Utf8Prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  while (max > 0 && (static_cast<unsigned char>(text[max]) & 0xC0) == 0x80) --max;  // a continuation byte
  return text.substr(0, max);
}

std::string Clip(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(Utf8Prefix(text, max)) + "…";
}

}  // namespace base
