// Records in log messages: %v writes the field values as "{v1 v2}", %+v
// with names as "{name1:v1 name2:v2}"; nested records, vectors ("[a b]"),
// maps ("map[k:v]") and optionals (the value or "<nil>") likewise.
//
// The AppendValue below is found by argument-dependent lookup for records
// declared in namespace hallorn. A record in a nested namespace needs
//   using hallorn::AppendValue;
// in its own namespace (the header that describes it is the natural place).
#pragma once

#include <charconv>
#include <string>

#include "common/format.hpp"
#include "json/encode.hpp"
#include "json/record.hpp"

namespace hallorn::json::detail {

template <class T>
void AppendFormatted(std::string& out, const T& value, char verb, bool plus);

template <Record T>
void AppendRecordFormatted(std::string& out, const T& record, char verb,
                           bool plus) {
  out += '{';
  bool first = true;
  boost::mp11::mp_for_each<RecordMembers<T>>([&](auto member) {
    if (!first) out += ' ';
    first = false;
    if (plus) {
      out += member.name;
      out += ':';
    }
    AppendFormatted(out, record.*member.pointer, verb, plus);
  });
  out += '}';
}

template <class T>
void AppendFormatted(std::string& out, const T& value, char verb, bool plus) {
  if constexpr (Record<T>) {
    AppendRecordFormatted(out, value, verb, plus);
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ' ';
      first = false;
      AppendFormatted(out, static_cast<const typename T::value_type&>(element),
                      verb, plus);
    }
    out += ']';
  } else if constexpr (IsStringMap<T>::value) {
    out += "map[";
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) out += ' ';
      first = false;
      AppendFormatted(out, key, verb, plus);
      out += ':';
      AppendFormatted(out, element, verb, plus);
    }
    out += ']';
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      AppendFormatted(out, *value, verb, plus);
    } else {
      out += "<nil>";
    }
  } else if constexpr (std::is_same_v<T, float>) {
    // Shortest for single precision, not the digits of its double widening.
    char buf[32];
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, result.ptr);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    AppendJsonValue(out, value);
  } else {
    using hallorn::AppendValue;
    AppendValue(out, value, verb, plus);
  }
}

}  // namespace hallorn::json::detail

namespace hallorn {

template <json::Record T>
void AppendValue(std::string& out, const T& record, char verb, bool plus) {
  json::detail::AppendRecordFormatted(out, record, verb, plus);
}

}  // namespace hallorn
