#pragma once

// printf-style formatting with the placeholders used by the product's log
// lines and error texts:
//   %s  text            %d  decimal integer        %%  a percent sign
//   %v  a value's ordinary text: true/false, an error's message, a duration
//       as 5s / 1m30s / 150ms, a list as [31 29 30], a record as {a b}
//   %+v a record with each field's name: {State:connected Message:}
//   %q  text in double quotes with escapes
//   %w  an error's message (Errorf also keeps that error as the cause)
// Any verb accepts any value and renders its ordinary text, except that %q
// quotes only texts and errors. A missing argument shows as %!v(MISSING), an
// unknown verb as %!x(BADVERB), surplus arguments as %!(EXTRA ...).
//
// A type joins in with an AppendValue(std::string&, const T&, base::Verb)
// overload found by argument-dependent lookup, or, for records, with
// DescribeFields(const T&, base::FieldWriter&) naming each field.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base {

struct Verb {
  char letter = 'v';
  bool plus = false;  // %+v
};

void AppendValue(std::string& out, std::string_view text, Verb verb);
void AppendValue(std::string& out, const std::string& text, Verb verb);
void AppendValue(std::string& out, const char* text, Verb verb);
void AppendValue(std::string& out, bool value, Verb verb);
void AppendValue(std::string& out, double value, Verb verb);
void AppendValue(std::string& out, const Error& error, Verb verb);
void AppendSigned(std::string& out, std::int64_t value);
void AppendUnsigned(std::string& out, std::uint64_t value);

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void AppendValue(std::string& out, T value, Verb) {
  if constexpr (std::is_signed_v<T>) {
    AppendSigned(out, value);
  } else {
    AppendUnsigned(out, value);
  }
}

inline void AppendValue(std::string& out, float value, Verb verb) {
  AppendValue(out, static_cast<double>(value), verb);
}

// Go's time.Duration text: "0s", "150ms", "1.5µs", "5s", "1m30s", "2h0m0s".
std::string DurationText(std::chrono::nanoseconds d);

template <class Rep, class Period>
void AppendValue(std::string& out, std::chrono::duration<Rep, Period> d, Verb) {
  out += DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

template <class T>
void AppendValue(std::string& out, const std::optional<T>& value, Verb verb) {
  if (value) {
    AppendValue(out, *value, verb);
  } else {
    out += "<nil>";
  }
}

template <class T>
void AppendValue(std::string& out, const std::vector<T>& list, Verb verb) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    AppendValue(out, list[i], verb);
  }
  out += ']';
}

// Writes the fields of a record: "a b" for %v, "Name:a Other:b" for %+v.
class FieldWriter {
 public:
  FieldWriter(std::string& out, Verb verb) : out_(out), verb_(verb) {}

  template <class V>
  FieldWriter& operator()(std::string_view name, const V& value) {
    if (!first_) out_ += ' ';
    first_ = false;
    if (verb_.plus) {
      out_ += name;
      out_ += ':';
    }
    AppendValue(out_, value, verb_);
    return *this;
  }

 private:
  std::string& out_;
  Verb verb_;
  bool first_ = true;
};

template <class T>
concept Describable = requires(const T& record, FieldWriter& writer) {
  DescribeFields(record, writer);
};

template <Describable T>
void AppendValue(std::string& out, const T& record, Verb verb) {
  out += '{';
  FieldWriter writer(out, verb);
  DescribeFields(record, writer);
  out += '}';
}

// One argument with its formatting operation, so that the format walk is not a template.
struct FormatArg {
  const void* value;
  void (*append)(std::string& out, const void* value, Verb verb);
  const Error* error;  // set when the argument is an Error, for %w
};

template <class T>
FormatArg MakeFormatArg(const T& value) {
  const Error* error = nullptr;
  if constexpr (std::is_same_v<T, Error>) error = &value;
  return {&value, [](std::string& out, const void* p, Verb verb) { AppendValue(out, *static_cast<const T*>(p), verb); },
          error};
}

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{MakeFormatArg(args)...};
  return FormatArgs(format, list);
}

// The Error matched by the first %w of format, if any.
const Error* WrappedArg(std::string_view format, std::span<const FormatArg> args);

// Builds an Error whose message is the formatted text; the Error given for
// %w becomes its cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{MakeFormatArg(args)...};
  std::string message = FormatArgs(format, list);
  if (const Error* cause = WrappedArg(format, list)) return Error(std::move(message), *cause);
  return Error(std::move(message));
}

// Go's strconv.Quote: double quotes, \" \\ \n \t ..., \xNN for invalid bytes,
// \uNNNN for characters that do not print.
std::string Quote(std::string_view text);

}  // namespace base
