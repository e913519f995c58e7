#pragma once

#include <any>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace base {

// The one error value of the code base. Message() is the complete text, ready
// to be shown: a wrapping error already contains the text of the error it
// wraps. The wrapped error stays reachable (Cause), and an error may carry a
// typed detail (a backend status, a time-out marker...) that callers find
// with Find<T>() anywhere along the chain.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }

  template <class T>
  Error With(T detail) && {
    detail_ = std::move(detail);
    return std::move(*this);
  }

  // The detail of this error itself, not looking into what it wraps.
  template <class T>
  const T* Own() const {
    return std::any_cast<T>(&detail_);
  }

  template <class T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const T* found = std::any_cast<T>(&e->detail_)) return found;
    }
    return nullptr;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::any detail_;
};

// Result<T> holds a T or an Error; Result<> is success or an Error.
template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(Error error) { return tl::unexpected<Error>(std::move(error)); }
inline tl::unexpected<Error> Fail(std::string message) { return Fail(Error(std::move(message))); }

}  // namespace base
