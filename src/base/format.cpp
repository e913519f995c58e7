/*
 * Implements the formatting declared in format.h: number texts through std::to_chars, duration and
 * quoted texts, and one placeholder walk shared by FormatArgs and WrappedArg. FormatArgs marks bad
 * verbs, missing arguments and surplus arguments inline instead of failing. WrappedArg repeats the
 * same walk, so both agree on which argument each placeholder takes.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>

#include "base/strings.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decides which decoded characters Quote copies unchanged: printable ASCII, and above U+00A0
// everything except the ranges and values checked below. All others are escaped.
bool isPrintable(int r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA1) return false;  // C1 controls and the no-break space
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x2064) return false;
  switch (r) {
    case 0xAD:
    case 0x1680:
    case 0x3000:
    case 0xFEFF:
    case 0xFFF9:
    case 0xFFFA:
    case 0xFFFB: return false;
    default: return true;
  }
}

// Writes exactly `digits` hex digits, highest first and zero-padded: value 0x7 with digits 2 gives
// "07".
void appendHexDigits(std::string& out, unsigned value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void appendFraction(std::string& out, std::uint64_t& value, int precision) {
  // Appends the last `precision` digits of value as a fraction without
  // trailing zeros (nothing at all when they are all zero), then drops them.
  std::string digits;
  // Zeros are skipped until the first nonzero digit from the right, which trims trailing zeros:
  // value 1500 with precision 3 keeps digits "5", appends ".5" and leaves value 1.
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>('0' + value % 10);
    significant = significant || digit != '0';
    if (significant) digits.insert(digits.begin(), digit);
    value /= 10;
  }
  if (!digits.empty()) out += '.' + digits;
}

}  // namespace

void AppendSigned(std::string& out, std::int64_t value) {
  char buf[24];
  // 24 bytes hold the longest 64-bit text: a minus sign and 19 digits, or 20 unsigned digits.
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

void AppendUnsigned(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

void AppendValue(std::string& out, std::string_view text, Verb verb) {
  if (verb.letter == 'q') {
    out += Quote(text);
  } else {
    out += text;
  }
}

void AppendValue(std::string& out, const std::string& text, Verb verb) {
  AppendValue(out, std::string_view(text), verb);
}

void AppendValue(std::string& out, const char* text, Verb verb) {
  AppendValue(out, std::string_view(text == nullptr ? "" : text), verb);
}

void AppendValue(std::string& out, bool value, Verb) { out += value ? "true" : "false"; }

void AppendValue(std::string& out, const Error& error, Verb verb) { AppendValue(out, error.Message(), verb); }

void AppendValue(std::string& out, double value, Verb) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest round-trip digits; exponent form only for very small or large
  // magnitudes, as Go's %v does.
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view scientific(buf, result.ptr);
  int exponent = 0;
  const auto e = scientific.find('e');
  // Reads the exponent after 'e', skipping a '+' sign that from_chars would reject: "1.5e+21"
  // gives 21.
  std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1), scientific.data() + scientific.size(),
                  exponent);
  // 1e21 stays in scientific form, while 1e20 prints in fixed form as 100000000000000000000.
  if (exponent < -4 || exponent >= 21) {
    out += scientific;
    return;
  }
  result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, result.ptr);
}

std::string DurationText(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  // The magnitude of the most negative value still fits an unsigned integer.
  std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string out = ns < 0 ? "-" : "";
  constexpr std::uint64_t second = 1'000'000'000;
  // Below one second a single unit is chosen by size: plain nanoseconds below 1000, otherwise
  // microseconds or milliseconds with the lower digits as a trimmed fraction.
  if (u < second) {
    if (u == 0) return "0s";
    std::string number;
    std::string unit;
    if (u < 1'000) {
      AppendUnsigned(number, u);
      unit = "ns";
    } else {
      // 1,500,000 ns takes precision 6: the fraction is ".5" and 1 is left, giving "1.5ms".
      const int precision = u < 1'000'000 ? 3 : 6;
      std::string fraction;
      appendFraction(fraction, u, precision);
      AppendUnsigned(number, u);
      number += fraction;
      unit = precision == 3 ? "µs" : "ms";
    }
    return out + number + unit;
  }
  std::string seconds;
  // The nine nanosecond digits become the fraction of the seconds, and u is left in whole seconds.
  // These are split into minutes and hours, with no larger unit: 5400 s gives "1h30m0s".
  appendFraction(seconds, u, 9);
  std::string text;
  AppendUnsigned(text, u % 60);
  text += seconds + "s";
  u /= 60;
  if (u > 0) {
    std::string minutes;
    AppendUnsigned(minutes, u % 60);
    text = minutes + "m" + text;
    u /= 60;
    if (u > 0) {
      std::string hours;
      AppendUnsigned(hours, u);
      text = hours + "h" + text;
    }
  }
  return out + text;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    // A negative rune marks an invalid sequence, which is written as its first byte in \xNN form.
    const DecodedRune r = DecodeRune(text);
    if (r.rune < 0) {
      out += "\\x";
      appendHexDigits(out, static_cast<unsigned char>(text[0]), 2);
    } else if (r.rune == '"' || r.rune == '\\') {
      out += '\\';
      out += static_cast<char>(r.rune);
    } else if (isPrintable(r.rune)) {
      out += text.substr(0, r.size);
    } else {
      switch (r.rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r.rune < 0x80) {
            out += "\\x";
            appendHexDigits(out, static_cast<unsigned>(r.rune), 2);
          } else if (r.rune < 0x10000) {
            out += "\\u";
            appendHexDigits(out, static_cast<unsigned>(r.rune), 4);
          } else {
            out += "\\U";
            appendHexDigits(out, static_cast<unsigned>(r.rune), 8);
          }
      }
    }
    text.remove_prefix(r.size);
  }
  out += '"';
  return out;
}

namespace {

// Walks the format; calls onVerb(verb, argument index) for every placeholder.
template <class OnText, class OnVerb>
void walkFormat(std::string_view format, OnText onText, OnVerb onVerb) {
  std::size_t next = 0;
  while (!format.empty()) {
    const auto percent = format.find('%');
    onText(format.substr(0, percent));
    if (percent == std::string_view::npos) return;
    format.remove_prefix(percent + 1);
    Verb verb;
    if (!format.empty() && format[0] == '+') {
      verb.plus = true;
      format.remove_prefix(1);
    }
    // A format ending in "%" or "%+" writes %!(NOVERB) and ends the walk.
    if (format.empty()) {
      onText("%!(NOVERB)");
      return;
    }
    verb.letter = format[0];
    format.remove_prefix(1);
    if (verb.letter == '%') {
      onText("%");
      continue;
    }
    onVerb(verb, next++);
  }
}

bool knownVerb(char letter) {
  return letter == 's' || letter == 'd' || letter == 'v' || letter == 'q' || letter == 'w';
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  std::size_t used = 0;
  walkFormat(
      format, [&](std::string_view text) { out += text; },
      [&](Verb verb, std::size_t index) {
        // An unknown verb uses up its argument without printing it, so "%x" with one argument
        // writes %!x(BADVERB) and no EXTRA.
        if (!knownVerb(verb.letter)) {
          out += "%!";
          out += verb.letter;
          out += "(BADVERB)";
          used = index + 1;
          return;
        }
        if (index >= args.size()) {
          out += "%!";
          out += verb.letter;
          out += "(MISSING)";
          return;
        }
        args[index].append(out, args[index].value, verb);
        used = index + 1;
      });
  // Arguments after the last used one are listed with the plain %v verb: format "%d" with 1 and 2
  // writes 1%!(EXTRA 2).
  if (used < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t i = used; i < args.size(); ++i) {
      if (i > used) out += ", ";
      args[i].append(out, args[i].value, Verb{});
    }
    out += ')';
  }
  return out;
}

const Error* WrappedArg(std::string_view format, std::span<const FormatArg> args) {
  const Error* wrapped = nullptr;
  walkFormat(
      format, [](std::string_view) {},
      [&](Verb verb, std::size_t index) {
        // Only a %w whose argument is an Error sets the result. A %w bound to any other value
        // leaves it null, so a later %w can still supply the cause.
        if (verb.letter == 'w' && wrapped == nullptr && index < args.size()) wrapped = args[index].error;
      });
  return wrapped;
}

}  // namespace base
