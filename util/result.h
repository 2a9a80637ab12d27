// Errors as values: a Result<T> holds either a T or an Error carrying a text.
// A layer that passes an inner error on puts its own prefix in front of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

struct Error {
  std::string text;
  // A cause a caller may answer differently (empty for most errors); a
  // static text, kept through prefixed().
  std::string_view cause{};
  // Of a change made in parts, how many were done before it failed (in
  // order), when some were.
  std::optional<size_t> done{};
};

inline Error prefixed(std::string_view prefix, const Error& inner) {
  return Error{std::string(prefix) + inner.text, inner.cause, inner.done};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;
