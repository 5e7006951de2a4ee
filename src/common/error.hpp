// Error values returned by operations that can fail; exceptions are kept for
// programming faults.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace hallorn {

// An error text, or nothing. Converts to true when there is an error.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  explicit operator bool() const { return text_.has_value(); }
  const std::string& text() const { return *text_; }
  // The error text, or "" when there is none.
  std::string str() const { return text_.value_or(""); }

 private:
  std::optional<std::string> text_;
};

// Text of an errno value as the device's tools print it ("no such file or
// directory"): the C library's text with a lower-case first letter.
std::string ErrnoText(int err);

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace hallorn
