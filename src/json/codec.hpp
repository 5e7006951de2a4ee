// The record codec: one generic decoder and encoder for every request and
// reply record.
//
// Decoding follows the rules the API's clients rely on:
// - member names match field names exactly, else without regard to ASCII
//   case (the first field in order wins among case variants);
// - unknown members are ignored, and missing members keep the record's
//   current value, so decoding into a fresh record gives zero values and
//   decoding over stored values keeps them;
// - null leaves a field unchanged, except that it empties a vector or map and
//   resets an optional;
// - a member of the wrong JSON type, an integer out of the field's range or a
//   number with a fraction or exponent for an integer field is an error; the
//   other members are still decoded and the first such error is returned;
// - an array decodes into the existing elements of a vector (merging into
//   records) and the vector takes the array's length; an object adds to a
//   map, each value decoded into a fresh element;
// - strings keep their bytes, invalid UTF-8 becoming U+FFFD.
// A body that is not valid JSON, or whose top-level value does not fit the
// target (not an object for a record), fails; a top-level null changes
// nothing and is no error, except for a request body (DecodeJsonBody).
//
// Encoding writes records in field order, maps in byte order of their keys,
// vectors as arrays (an empty vector is []), an empty optional as null, and
// strings and numbers as encode.hpp describes.
//
// Supported field types: std::string, bool, every integer type, float,
// double, records, std::vector, std::map<std::string, …>, std::optional and
// boost::json::value (taken and written as is).
#pragma once

#include <algorithm>
#include <boost/mp11/algorithm.hpp>
#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>

#include "common/error.hpp"
#include "json/encode.hpp"
#include "json/record.hpp"
#include "json/record_format.hpp"

namespace hallorn::json {

template <class T>
Error DecodeJson(std::string_view body, T& target);

template <class T>
Error DecodeJsonValue(const boost::json::value& value, T& target);

// The same for a request body, which must be the JSON kind of the target
// itself: a top-level null is refused instead of leaving every field as it
// was (a fresh record would then be stored empty).
template <class T>
Error DecodeJsonBody(std::string_view body, T& target);

template <class T>
void AppendJson(std::string& out, const T& value);

template <class T>
std::string EncodeJson(const T& value) {
  std::string out;
  AppendJson(out, value);
  return out;
}

// Parses a JSON text: the whole text must be one JSON value (surrounding
// white space allowed); strings may hold invalid UTF-8, which decoding
// replaces.
Result<boost::json::value> ParseJson(std::string_view body);

namespace detail {

// Path of field names and the first error of one decode.
class DecodeContext {
 public:
  void Push(std::string_view name) { path_.push_back(name); }
  void Pop() { path_.pop_back(); }
  // Records a value that does not fit a field of type `type_name`.
  void Mismatch(const boost::json::value& value, std::string_view type_name);
  Error TakeError() { return std::move(error_); }

 private:
  std::vector<std::string_view> path_;
  Error error_;
};

// Index of the field `key` names among `names` (exact match first, then
// ASCII case-insensitive), or names.size() when none.
size_t FindField(std::span<const std::string_view> names, std::string_view key);

std::string CppTypeName(const std::type_info& type);

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::integral<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") +
           std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (IsVector<T>::value) {
    std::string length;
    if constexpr (kReadLength<T> != SIZE_MAX)
      length = std::to_string(kReadLength<T>);
    return "[" + length + "]" + TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else {
    return CppTypeName(typeid(T));
  }
}

template <Record T>
std::span<const std::string_view> FieldNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> list;
    boost::mp11::mp_for_each<RecordMembers<T>>(
        [&](auto member) { list.push_back(member.name); });
    return list;
  }();
  return names;
}

template <class T>
void Decode(const boost::json::value& value, T& target, DecodeContext& ctx);

template <std::integral T>
void DecodeInteger(const boost::json::value& value, T& target,
                   DecodeContext& ctx) {
  using Limits = std::numeric_limits<T>;
  if (value.is_int64()) {
    int64_t n = value.get_int64();
    bool fits;
    if constexpr (std::is_signed_v<T>) {
      fits = n >= Limits::min() && n <= Limits::max();
    } else {
      fits = n >= 0 && static_cast<uint64_t>(n) <= Limits::max();
    }
    if (fits) {
      target = static_cast<T>(n);
      return;
    }
  } else if (value.is_uint64()) {
    uint64_t n = value.get_uint64();
    if (n <= static_cast<std::make_unsigned_t<T>>(Limits::max())) {
      target = static_cast<T>(n);
      return;
    }
  }
  ctx.Mismatch(value, TypeName<T>());
}

template <std::floating_point T>
void DecodeFloat(const boost::json::value& value, T& target,
                 DecodeContext& ctx) {
  double d;
  if (value.is_double()) {
    d = value.get_double();
  } else if (value.is_int64()) {
    d = static_cast<double>(value.get_int64());
  } else if (value.is_uint64()) {
    d = static_cast<double>(value.get_uint64());
  } else {
    ctx.Mismatch(value, TypeName<T>());
    return;
  }
  if (d > std::numeric_limits<T>::max() || d < -std::numeric_limits<T>::max()) {
    ctx.Mismatch(value, TypeName<T>());
    return;
  }
  target = static_cast<T>(d);
}

template <Record T>
void DecodeRecord(const boost::json::object& object, T& target,
                  DecodeContext& ctx) {
  using Members = RecordMembers<T>;
  constexpr size_t kCount = boost::mp11::mp_size<Members>::value;
  if constexpr (kCount > 0) {
    auto names = FieldNames<T>();
    for (const auto& member : object) {
      size_t index = FindField(names, member.key());
      if (index == kCount) continue;
      boost::mp11::mp_with_index<kCount>(index, [&](auto i) {
        using Member = boost::mp11::mp_at_c<Members, i>;
        ctx.Push(Member::name);
        Decode(member.value(), target.*Member::pointer, ctx);
        ctx.Pop();
      });
    }
  }
}

template <class T>
void DecodeVector(const boost::json::array& array, T& target,
                  DecodeContext& ctx) {
  using Element = typename T::value_type;
  const size_t length = std::min(array.size(), kReadLength<T>);
  for (size_t i = 0; i < length; ++i) {
    if (i == target.size()) target.emplace_back();
    if constexpr (std::is_same_v<Element, bool>) {
      bool element = target[i];  // vector<bool> hands out proxies
      Decode(array[i], element, ctx);
      target[i] = element;
    } else {
      Decode(array[i], target[i], ctx);
    }
  }
  target.resize(length);
}

template <class T>
void Decode(const boost::json::value& value, T& target, DecodeContext& ctx) {
  if constexpr (std::is_same_v<T, boost::json::value>) {
    target = value;
  } else if constexpr (IsOptional<T>::value) {
    if (value.is_null()) {
      target.reset();
      return;
    }
    if (!target) target.emplace();
    Decode(value, *target, ctx);
  } else if (value.is_null()) {
    if constexpr (IsVector<T>::value || IsStringMap<T>::value) target.clear();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (value.is_bool()) {
      target = value.get_bool();
    } else {
      ctx.Mismatch(value, TypeName<T>());
    }
  } else if constexpr (std::integral<T>) {
    DecodeInteger(value, target, ctx);
  } else if constexpr (std::floating_point<T>) {
    DecodeFloat(value, target, ctx);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (value.is_string()) {
      target = ValidUtf8(value.get_string());
    } else {
      ctx.Mismatch(value, TypeName<T>());
    }
  } else if constexpr (Record<T>) {
    if (value.is_object()) {
      DecodeRecord(value.get_object(), target, ctx);
    } else {
      ctx.Mismatch(value, TypeName<T>());
    }
  } else if constexpr (IsVector<T>::value) {
    if (value.is_array()) {
      DecodeVector(value.get_array(), target, ctx);
    } else {
      ctx.Mismatch(value, TypeName<T>());
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (value.is_object()) {
      for (const auto& member : value.get_object()) {
        typename T::mapped_type element{};
        ctx.Push(member.key());
        Decode(member.value(), element, ctx);
        ctx.Pop();
        target.insert_or_assign(ValidUtf8(member.key()), std::move(element));
      }
    } else {
      ctx.Mismatch(value, TypeName<T>());
    }
  } else {
    static_assert(kAlwaysFalse<T>, "type not supported by the JSON codec");
  }
}

}  // namespace detail

template <class T>
Error DecodeJsonValue(const boost::json::value& value, T& target) {
  detail::DecodeContext ctx;
  detail::Decode(value, target, ctx);
  return ctx.TakeError();
}

template <class T>
Error DecodeJson(std::string_view body, T& target) {
  auto parsed = ParseJson(body);
  if (!parsed.ok()) return parsed.error();
  return DecodeJsonValue(*parsed, target);
}

template <class T>
Error DecodeJsonBody(std::string_view body, T& target) {
  auto parsed = ParseJson(body);
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) {
    detail::DecodeContext ctx;
    ctx.Mismatch(*parsed, detail::TypeName<T>());
    return ctx.TakeError();
  }
  return DecodeJsonValue(*parsed, target);
}

template <class T>
void AppendJson(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, boost::json::value>) {
    AppendJsonValue(out, value);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      AppendJson(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::signed_integral<T>) {
    AppendJsonNumber(out, static_cast<int64_t>(value));
  } else if constexpr (std::unsigned_integral<T>) {
    AppendJsonNumber(out, static_cast<uint64_t>(value));
  } else if constexpr (std::floating_point<T>) {
    AppendJsonNumber(out, value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    AppendJsonString(out, value);
  } else if constexpr (Record<T>) {
    out += '{';
    bool first = true;
    boost::mp11::mp_for_each<RecordMembers<T>>([&](auto member) {
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, member.name);
      out += ':';
      AppendJson(out, value.*member.pointer);
    });
    out += '}';
  } else if constexpr (detail::IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      AppendJson(out, static_cast<const typename T::value_type&>(element));
    }
    out += ']';
  } else if constexpr (detail::IsStringMap<T>::value) {
    // std::map orders std::string keys bytewise, the order replies need.
    out += '{';
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, key);
      out += ':';
      AppendJson(out, element);
    }
    out += '}';
  } else {
    static_assert(detail::kAlwaysFalse<T>,
                  "type not supported by the JSON codec");
  }
}

}  // namespace hallorn::json
