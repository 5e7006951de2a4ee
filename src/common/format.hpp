// printf-style formatting with the placeholders of the device's messages:
// %s text, %d decimal, %v a value in its natural form, %+v the same with
// field names for records, %X upper-case hexadecimal, %q a quoted text, %%.
//
// Types join in by providing an ADL-visible
//   void AppendValue(std::string& out, const T& value, char verb, bool plus);
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace hallorn {

void AppendValue(std::string& out, std::string_view value, char verb,
                 bool plus);
void AppendValue(std::string& out, const char* value, char verb, bool plus);
void AppendValue(std::string& out, bool value, char verb, bool plus);
void AppendValue(std::string& out, double value, char verb, bool plus);
void AppendValue(std::string& out, const Error& value, char verb, bool plus);
void AppendSigned(std::string& out, int64_t value, char verb);
void AppendUnsigned(std::string& out, uint64_t value, char verb);

template <std::integral T>
  requires(!std::same_as<T, bool>)
void AppendValue(std::string& out, T value, char verb, bool /*plus*/) {
  if constexpr (std::signed_integral<T>) {
    AppendSigned(out, value, verb);
  } else {
    AppendUnsigned(out, value, verb);
  }
}

template <class T>
void AppendValue(std::string& out, const std::vector<T>& values, char verb,
                 bool plus) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ' ';
    AppendValue(out, values[i], verb, plus);
  }
  out += ']';
}

// Appends `text` as a double-quoted literal with Go-style escapes.
void AppendQuoted(std::string& out, std::string_view text);

namespace format_detail {

struct Arg {
  const void* value;
  void (*append)(std::string& out, const void* value, char verb, bool plus);
};

template <class T>
void AppendTyped(std::string& out, const void* value, char verb, bool plus) {
  AppendValue(out, *static_cast<const T*>(value), verb, plus);
}

std::string Format(std::string_view format, const Arg* args, size_t count);

}  // namespace format_detail

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const format_detail::Arg list[] = {
      {&args, &format_detail::AppendTyped<A>}..., {nullptr, nullptr}};
  return format_detail::Format(format, list, sizeof...(A));
}

}  // namespace hallorn
