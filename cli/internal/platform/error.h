// Error values carried upward unchanged and printed once by the command.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zelk::platform {

struct Error {
  std::string message;
};

// The system's own text for an error number (errno), as it words it
// ("Permission denied"); "error N" when it has none.
std::string SystemErrorText(int err);

// The same text starting in lower case, like the program's other messages
// and reasons ("permission denied", "connection refused"); a leading
// abbreviation ("EOF ...") keeps its case.
std::string ErrnoText(int err);

// An optional error: empty means success.
using Status = std::optional<Error>;

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace zelk::platform
