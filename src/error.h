// Errors are values: a call that can fail returns Status (empty on success) or Result<T>,
// and the caller checks it at once. No exceptions cross these boundaries.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace bot {

struct Error {
  std::string text;
};

// Empty on success.
using Status = std::optional<Error>;

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}          // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}      // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &std::get<T>(v_); }
  const T* operator->() const { return &std::get<T>(v_); }

  const Error& error() const { return std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace bot
