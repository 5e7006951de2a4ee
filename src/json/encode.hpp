// Low-level JSON text writing with the rules every reply follows: strings
// escaped for safe embedding in HTML ("<", ">", "&", U+2028 and U+2029 as
// \u escapes, invalid UTF-8 as \ufffd), numbers in the shortest form that
// reads back to the same value, objects of key-value maps sorted by key.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace hallorn::json {

// Appends `text` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view text);

// Appends a number in its shortest round-trip decimal form: plain notation
// for decimal exponents from -6 to 20 ("5", "1.2", "0.000001",
// "100000000000000000000"), else exponent form ("1e+21", "1e-7").
// NaN and infinities have no JSON form and are written as null.
void AppendJsonNumber(std::string& out, double value);
// The same for single-precision values, shortest for their own precision
// (0.1f is "0.1", not "0.10000000149011612").
void AppendJsonNumber(std::string& out, float value);
void AppendJsonNumber(std::string& out, int64_t value);
void AppendJsonNumber(std::string& out, uint64_t value);

// Appends a JSON value. Objects keep their member order unless `sort_keys`
// is set, in which case every object, at any depth, is written in byte order
// of its keys: the form of values built from key-value maps.
void AppendJsonValue(std::string& out, const boost::json::value& value,
                     bool sort_keys = false);

// Length of the well-formed UTF-8 sequence at text[i] (1 to 4), or 0 when the
// byte there does not start one (overlong forms and surrogates included).
size_t Utf8SequenceAt(std::string_view text, size_t i);

// `text` with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD, as decoded JSON strings are stored.
std::string ValidUtf8(std::string_view text);

}  // namespace hallorn::json
