/*
 * Turns JSON text into a Boost.JSON value, and supplies the helpers that match keys to names and
 * word type errors. ParseJson drives a Boost parser whose handler, ValueBuilder, pushes each piece
 * onto a value stack; the end of an object or array folds its pieces into one value, and the
 * finished root is released at the end. DecodeContext::Mismatch records a type error with its
 * path, and FindField turns a key into an index.
 */
#include <boost/core/demangle.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>

#include "json/codec.hpp"

namespace hallorn::json {

namespace {

// Deeper nesting than any request needs; keeps recursion bounded.
constexpr size_t kMaxDepth = 1000;

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Only A to Z are folded; all other bytes must match exactly, so non-ASCII letters that differ in
// case stay different.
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

// Builds a value like Boost.JSON's own parser, except that numbers with a
// fraction or exponent are converted with std::from_chars: Boost 1.81's
// conversion is off by one unit in the last place for many inputs, and a
// value must read back exactly what a client wrote.
struct ValueBuilder {
  // The parser reads these four limits from its handler and fails with an error when input exceeds
  // one.
  static constexpr size_t max_object_size = boost::json::object::max_size();
  static constexpr size_t max_array_size = boost::json::array::max_size();
  static constexpr size_t max_key_size = boost::json::string::max_size();
  static constexpr size_t max_string_size = boost::json::string::max_size();

  using string_view = boost::json::string_view;
  using error_code = boost::system::error_code;

  boost::json::value_stack stack;
  std::string number;  // the literal so far when it spans several writes

  // The stack must be reset before the first push.
  ValueBuilder() { stack.reset(); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  // The n members already lie on the stack as key and value pairs, inner containers folded first;
  // push_object replaces them with one object.
  bool on_object_end(size_t n, error_code&) {
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(size_t n, error_code&) {
    stack.push_array(n);
    return true;
  }
  // Partial text gathers on the stack until the closing push_key or push_string joins it with the
  // last part.
  bool on_key_part(string_view s, size_t, error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_key(string_view s, size_t, error_code&) {
    stack.push_key(s);
    return true;
  }
  bool on_string_part(string_view s, size_t, error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(string_view s, size_t, error_code&) {
    stack.push_string(s);
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  // The literal is not needed for integers, but parts gathered by on_number_part must go, or they
  // would prefix the next double.
  bool on_int64(int64_t i, string_view, error_code&) {
    number.clear();
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, string_view, error_code&) {
    number.clear();
    stack.push_uint64(u);
    return true;
  }
  // Here s is only the last part of the literal, so it is appended to the earlier parts before
  // converting the whole. Boost's d stays in use when from_chars reports an error, such as a value
  // out of range, or stops early.
  bool on_double(double d, string_view s, error_code&) {
    number.append(s.data(), s.size());
    double exact;
    auto result =
        std::from_chars(number.data(), number.data() + number.size(), exact);
    if (result.ec == std::errc() &&
        result.ptr == number.data() + number.size()) {
      d = exact;
    }
    number.clear();
    stack.push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

}  // namespace

Result<boost::json::value> ParseJson(std::string_view body) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<ValueBuilder> parser(options);
  boost::system::error_code ec;
  // The false says that no more input follows, so a truncated document is an error instead of a
  // pause.
  size_t used = parser.write_some(false, body.data(), body.size(), ec);
  // The parser stops without error after one complete value: for "{}x" used is 2 of 3 bytes.
  if (!ec && used < body.size()) ec = boost::json::error::extra_data;
  if (ec) {
    // Holds for an empty body as well as for one of whitespace alone.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Error("json: unexpected end of JSON input");
    }
    return Error("json: invalid JSON at offset " + std::to_string(used) + ": " +
                 ec.message());
  }
  return parser.handler().stack.release();
}

namespace detail {

void DecodeContext::Mismatch(const boost::json::value& value,
                             std::string_view type_name) {
  // The first mismatch wins; later ones leave its text untouched.
  if (error_) return;
  std::string text = "json: cannot unmarshal " + Describe(value);
  if (path_.empty()) {
    text += " into value";
  } else {
    text += " into field ";
    // The path elements "a" and "b" become "a.b".
    for (size_t i = 0; i < path_.size(); ++i) {
      if (i) text += '.';
      text += path_[i];
    }
  }
  text += " of type ";
  text += type_name;
  error_ = Error(std::move(text));
}

// Exact matches are tried over the whole list first: with names "ID" and "id", the key "id" gives
// 1, not 0. A result of names.size() means no match.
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
