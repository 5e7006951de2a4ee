#include <boost/core/demangle.hpp>
#include <boost/json/parse.hpp>

#include "json/codec.hpp"

namespace hallorn::json {

namespace {

// Deeper nesting than any request needs; keeps recursion bounded.
constexpr size_t kMaxDepth = 1000;

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// How a decode error names the offending value.
std::string Describe(const boost::json::value& value) {
  std::string number;
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::int64:
      AppendJsonNumber(number, value.get_int64());
      break;
    case boost::json::kind::uint64:
      AppendJsonNumber(number, value.get_uint64());
      break;
    case boost::json::kind::double_:
      AppendJsonNumber(number, value.get_double());
      break;
  }
  return "number " + number;
}

}  // namespace

Result<boost::json::value> ParseJson(std::string_view body) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(
      boost::json::string_view(body.data(), body.size()), ec, {}, options);
  if (ec) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Error("json: unexpected end of JSON input");
    }
    return Error("json: invalid JSON: " + ec.message());
  }
  return value;
}

namespace detail {

void DecodeContext::Mismatch(const boost::json::value& value,
                             std::string_view type_name) {
  if (error_) return;
  std::string text = "json: cannot unmarshal " + Describe(value);
  if (path_.empty()) {
    text += " into value";
  } else {
    text += " into field ";
    for (size_t i = 0; i < path_.size(); ++i) {
      if (i) text += '.';
      text += path_[i];
    }
  }
  text += " of type ";
  text += type_name;
  error_ = Error(std::move(text));
}

size_t FindField(std::span<const std::string_view> names,
                 std::string_view key) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (EqualFoldAscii(names[i], key)) return i;
  }
  return names.size();
}

std::string CppTypeName(const std::type_info& type) {
  return boost::core::demangle(type.name());
}

}  // namespace detail

}  // namespace hallorn::json
