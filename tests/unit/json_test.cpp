/*
 * Pins the JSON decoder and encoder, the reply builders and the log formatting of described
 * structs by exact expected values and text. The main decoding table starts from the filled record
 * of Stored(), decodes a body over it and compares the result with a second Stored() changed by a
 * small function, so fields the body leaves alone are checked too. Encoding, reply and formatting
 * cases compare whole strings, which makes member order, escapes and number forms part of what is
 * tested. The order in a struct's describe list is the order expected in both JSON and log text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "common/format.hpp"
#include "json/codec.hpp"
#include "json/reply.hpp"

// Records described directly in namespace hallorn get log formatting through
// argument-dependent lookup alone.
namespace hallorn {
// Lives outside json_test so that its qualified name, hallorn::JsonTestPoint, shows up in the
// decoder's type errors and its formatting is found without the using-declaration that Inner and
// Settings have.
struct JsonTestPoint {
  int x = 0;
  int y = 0;
};
BOOST_DESCRIBE_STRUCT(JsonTestPoint, (), (x, y))
}  // namespace hallorn

namespace hallorn::json_test {

using hallorn::AppendValue;  // what a record's namespace adds for logging
using json::BadRequestReply;
using json::DataReply;
using json::DecodeJson;
using json::EncodeJson;
using json::Reply;

struct Inner {
  int32_t level = 0;
  std::string label;
  // Settings compares inner and items member by member through its own defaulted operator, which
  // needs this one.
  bool operator==(const Inner&) const = default;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (level, label))

struct Settings {
  std::string name;
  bool enable = false;
  // The two narrow widths serve the range cases: 128 is one past int8 and 256 one past uint8,
  // while -128 must still fit.
  int8_t i8 = 0;
  uint8_t u8 = 0;
  int32_t port = 0;
  int64_t big = 0;
  uint64_t ubig = 0;
  double ratio = 0;
  float gain = 0;
  std::vector<int> list;
  // A std::vector<bool> hands out proxies instead of bool references, so the decoder cannot fill
  // its elements the way it fills those of list.
  std::vector<bool> flags;
  Inner inner;
  std::vector<Inner> items;
  std::map<std::string, int> counts;
  std::optional<int> maybe;
  // Compares the whole record, so a case also fails when decoding disturbs a field the case does
  // not mention.
  bool operator==(const Settings&) const = default;
};
// A field added to Settings must be listed here as well, or the codec and the formatter will not
// see it; the expected strings of the Records and GoStyleValues tests then change too.
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (name, enable, i8, u8, port, big, ubig, ratio, gain, list,
                       flags, inner, items, counts, maybe))

// Base-class fields come first, as embedded fields do.
struct Derived : Inner {
  bool extra = false;
};
BOOST_DESCRIBE_STRUCT(Derived, (Inner), (extra))

// Two fields differing only by case, as some device records have.
struct Cased {
  // The declaration order matters: a member spelled MODE matches neither name exactly and goes to
  // the first field that fits, which is this one.
  std::string Mode;
  std::string mode;
  std::string bgColor;
  bool operator==(const Cased&) const = default;
};
BOOST_DESCRIBE_STRUCT(Cased, (), (Mode, mode, bgColor))

Settings Stored() {
  // Gives every field a value other than its default, so a decoder that wrongly resets a field to
  // zero or empty is caught by the comparison.
  Settings s;
  s.name = "stored";
  s.enable = true;
  s.i8 = -5;
  s.u8 = 5;
  s.port = 5060;
  s.big = -7;
  s.ubig = 7;
  s.ratio = 0.5;
  s.gain = 1.5f;
  s.list = {1, 2, 3};
  s.flags = {true, false};
  s.inner = {3, "in"};
  s.items = {{1, "a"}, {2, "b"}};
  s.counts = {{"a", 1}};
  s.maybe = 4;
  return s;
}

struct DecodeCase {
  const char* name;
  const char* body;
  // Applied to a fresh Stored() to build the expected record. Failing cases use it too, since a
  // wrong type in one member does not stop the others from being decoded.
  std::function<void(Settings&)> change;  // expected change to Stored()
  bool fails;
};

void Same(Settings&) {}

TEST(DecodeJson, OverStoredValues) {
  const DecodeCase cases[] = {
      {"empty object keeps everything", "{}", Same, false},
      {"exact name", R"({"port":8080})", [](Settings& s) { s.port = 8080; },
       false},
      {"name in other case", R"({"PORT":8080,"Name":"x"})",
       [](Settings& s) { s.port = 8080, s.name = "x"; }, false},
      {"unknown members ignored", R"({"nosuch":{"a":[1]},"port":1})",
       [](Settings& s) { s.port = 1; }, false},
      {"null leaves scalars and records",
       R"({"port":null,"name":null,"enable":null,"inner":null})", Same, false},
      {"null empties vectors and maps, resets optionals",
       R"({"list":null,"items":null,"counts":null,"maybe":null})",
       [](Settings& s) {
         s.list.clear();
         s.items.clear();
         s.counts.clear();
         s.maybe.reset();
       },
       false},
      {"string for int fails, other members still decoded",
       R"({"port":"80","name":"y"})", [](Settings& s) { s.name = "y"; }, true},
      {"number for string fails", R"({"name":5})", Same, true},
      {"number for bool fails", R"({"enable":0})", Same, true},
      {"string for bool fails", R"({"enable":"true"})", Same, true},
      {"bool for int fails", R"({"port":true})", Same, true},
      {"fraction for int fails", R"({"port":1.5})", Same, true},
      {"integral value written with fraction fails", R"({"port":1.0})", Same,
       true},
      {"exponent for int fails", R"({"port":1e2})", Same, true},
      {"int8 range", R"({"i8":-128})", [](Settings& s) { s.i8 = -128; }, false},
      {"int8 overflow fails", R"({"i8":128})", Same, true},
      {"negative for unsigned fails", R"({"u8":-1})", Same, true},
      {"negative for uint64 fails", R"({"ubig":-1})", Same, true},
      {"uint8 overflow fails", R"({"u8":256})", Same, true},
      {"int32 overflow fails", R"({"port":2147483648})", Same, true},
      {"int64 extremes",
       R"({"big":-9223372036854775808,"ubig":18446744073709551615})",
       [](Settings& s) {
         // The limits are spelled through numeric_limits because -9223372036854775808 in C++ is a
         // minus applied to a constant that does not fit int64_t. The overflow cases that follow
         // are each one past the respective maximum.
         s.big = std::numeric_limits<int64_t>::min();
         s.ubig = std::numeric_limits<uint64_t>::max();
       },
       false},
      {"int64 overflow fails", R"({"big":9223372036854775808})", Same, true},
      {"uint64 overflow fails", R"({"ubig":18446744073709551616})", Same, true},
      {"floats take integers", R"({"ratio":2,"gain":-3})",
       [](Settings& s) { s.ratio = 2, s.gain = -3; }, false},
      {"floats converted exactly", R"({"ratio":1.8088101387491814e-140})",
       [](Settings& s) { s.ratio = 1.8088101387491814e-140; }, false},
      {"float32 overflow fails", R"({"gain":1e39})", Same, true},
      {"string for float fails", R"({"ratio":"1"})", Same, true},
      {"nested record merges", R"({"inner":{"label":"x"}})",
       [](Settings& s) { s.inner.label = "x"; }, false},
      {"array for record fails", R"({"inner":[]})", Same, true},
      {"array sets length and merges into existing records",
       R"({"items":[{"label":"z"}]})",
       [](Settings& s) {
         // Stored() has two items; the one-element array cuts them to one, and the element without
         // a level keeps the stored 1 while its label turns from a to z.
         s.items = {{1, "z"}};
       },
       false},
      {"longer array appends fresh records", R"({"items":[{},{},{"level":9}]})",
       [](Settings& s) {
         // The two empty objects leave the stored items as they are. The third has no stored
         // counterpart and starts from a default Inner, hence the empty label beside level 9.
         s.items.push_back({9, ""});
       },
       false},
      {"empty array empties", R"({"list":[],"flags":[]})",
       [](Settings& s) { s.list.clear(), s.flags.clear(); }, false},
      {"bool vector", R"({"flags":[false,true,true]})",
       [](Settings& s) {
         s.flags = {false, true, true};
       },
       false},
      {"wrong element type fails, the rest decoded", R"({"list":[7,"x",9]})",
       [](Settings& s) {
         // Stored list is 1, 2, 3. The string in the middle cannot be an int, so that position
         // keeps its 2 while 7 and 9 are written around it.
         s.list = {7, 2, 9};
       },
       true},
      {"object for vector fails", R"({"list":{}})", Same, true},
      {"map adds and replaces keys", R"({"counts":{"b":2,"a":3}})",
       [](Settings& s) {
         // Key a goes from 1 to 3 and key b is new, so the body is applied to the stored map key
         // by key.
         s.counts = {{"a", 3}, {"b", 2}};
       },
       false},
      {"optional set", R"({"maybe":7})", [](Settings& s) { s.maybe = 7; },
       false},
      {"escapes decoded", R"({"name":"\u003cb\u003e \ud83d\ude00"})",
       [](Settings& s) { s.name = "<b> \xF0\x9F\x98\x80"; }, false},
      {"invalid UTF-8 becomes U+FFFD", "{\"name\":\"a\xFF\xC0\xAF\"}",
       [](Settings& s) { s.name = "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"; },
       false},
      {"top-level null changes nothing", "null", Same, false},
      {"top-level array fails", "[]", Same, true},
      {"top-level string fails", R"("x")", Same, true},
      {"top-level number fails", "5", Same, true},
      {"empty body fails", "", Same, true},
      {"truncated fails", R"({"port":1)", Same, true},
      {"trailing text fails", R"({"port":1} x)", Same, true},
      {"trailing comma fails", R"({"port":1,})", Same, true},
      {"comments fail", R"({"port":1 /* c */})", Same, true},
      {"surrounding white space allowed", " \n{\"port\":1}\r\n ",
       [](Settings& s) { s.port = 1; }, false},
  };
  for (const auto& c : cases) {
    Settings got = Stored();
    // The record is compared after failures as well. A body that is not well-formed JSON, such as
    // the truncated one or the one with trailing text, must leave it untouched, whereas a
    // well-formed body with one wrong type still applies its other members.
    Error error = DecodeJson(c.body, got);
    Settings want = Stored();
    c.change(want);
    EXPECT_EQ(static_cast<bool>(error), c.fails)
        << c.name << ": " << error.str();
    EXPECT_EQ(got, want) << c.name << "\n got: " << Sprintf("%+v", got)
                         << "\nwant: " << Sprintf("%+v", want);
  }
}

TEST(DecodeJson, FreshRecordGetsZeroValuesForMissingMembers) {
  // Starts from the member initialisers instead of Stored(), so what the body omits must come out
  // as the defaults of the struct.
  Settings got;
  ASSERT_FALSE(DecodeJson(R"({"name":"n"})", got));
  Settings want;
  want.name = "n";
  EXPECT_EQ(got, want);
}

// The body member mode also fits Mode when case is ignored, and Mode is declared first, so a
// lookup that took the first loose match would put the value in the wrong field.
TEST(DecodeJson, ExactNameBeforeCaseInsensitiveMatch) {
  const struct {
    const char* body;
    Cased want;
  } cases[] = {
      {R"({"mode":"a"})", {"", "a", ""}},
      {R"({"Mode":"a"})", {"a", "", ""}},
      {R"({"MODE":"a"})", {"a", "", ""}},  // first field in order
      {R"({"bgcolor":"red"})", {"", "", "red"}},
      {R"({"BGCOLOR":"red","mode":"m"})", {"", "m", "red"}},
  };
  for (const auto& c : cases) {
    Cased got;
    EXPECT_FALSE(DecodeJson(c.body, got)) << c.body;
    EXPECT_EQ(got, c.want) << c.body << " got " << Sprintf("%+v", got);
  }
}

TEST(DecodeJson, ErrorNamesFieldPathAndType) {
  Settings s;
  // The path joins the names of nested records with a dot, and the type is the C++ field's width,
  // int32, not just a number.
  EXPECT_EQ(DecodeJson(R"({"inner":{"level":"x"}})", s).str(),
            "json: cannot unmarshal string into field inner.level of type "
            "int32");
  // Both members are wrong, but only the first one met is reported, with the number quoted as the
  // body wrote it.
  EXPECT_EQ(DecodeJson(R"({"port":1.5,"name":1})", s).str(),
            "json: cannot unmarshal number 1.5 into field port of type int32");
}

struct Table {
  // Holds at most two rows; the capacity also appears in the type name of the error, as
  // [2]hallorn::JsonTestPoint.
  json::FixedList<JsonTestPoint, 2> rows;
};
BOOST_DESCRIBE_STRUCT(Table, (), (rows))

TEST(DecodeJson, RequestBodyMustBeTheTargetsKind) {
  struct Case {
    const char* body;
    bool fails;
  };
  // DecodeJsonBody is stricter than DecodeJson at the top level: a bare null is accepted and
  // changes nothing there, but is refused here, with or without white space around it.
  for (const Case& c : {Case{R"({"port":5})", false}, Case{"{}", false},
                        Case{"null", true}, Case{" null ", true},
                        Case{"[]", true}, Case{"1", true}, Case{R"("x")", true},
                        Case{"true", true}, Case{"", true}}) {
    Settings got;
    // A marker set before decoding, to show that a refused body leaves the record as it was.
    got.name = "kept";
    Error e = json::DecodeJsonBody(c.body, got);
    EXPECT_EQ(static_cast<bool>(e), c.fails) << c.body;
    if (c.fails) EXPECT_EQ(got.name, "kept") << c.body;
  }
  std::vector<int> list{1};
  EXPECT_FALSE(json::DecodeJsonBody("[2,3]", list));
  EXPECT_EQ(list, (std::vector<int>{2, 3}));
  // Inside a record, null empties a vector. As a whole body it is an error, and the list still
  // holds 2 and 3 after this call and the next.
  EXPECT_TRUE(json::DecodeJsonBody("null", list));
  EXPECT_TRUE(json::DecodeJsonBody("{}", list));
  EXPECT_EQ(list, (std::vector<int>{2, 3}));
  // Even an optional target does not accept null as a body, and the message names the type inside
  // the optional.
  std::optional<std::vector<int>> maybe;
  EXPECT_EQ(json::DecodeJsonBody("null", maybe).str(),
            "json: cannot unmarshal null into value of type []int32");
}

// Elements past the capacity are skipped without a type check: with room for two, a string and a
// number in third and fourth place do no harm, but a string in second place is an error.
TEST(DecodeJson, FixedListSkipsElementsPastItsLength) {
  const struct {
    const char* body;
    size_t rows;
    const char* error;
  } cases[] = {
      {R"({"rows":[{"x":1},{"x":2},{"x":3}]})", 2, ""},
      {R"({"rows":[{"x":1},{"x":2},"not a row",7]})", 2, ""},
      {R"({"rows":[{"x":1}]})", 1, ""},
      {R"({"rows":[{"x":1},"x"]})", 2,
       "json: cannot unmarshal string into field rows of type "
       "hallorn::JsonTestPoint"},
      {R"({"rows":{}})", 0,
       "json: cannot unmarshal object into field rows of type "
       "[2]hallorn::JsonTestPoint"},
  };
  for (const auto& c : cases) {
    Table got;
    EXPECT_EQ(DecodeJson(c.body, got).str(), c.error) << c.body;
    EXPECT_EQ(got.rows.size(), c.rows) << c.body;
    // The case with a bad second row also ends with two rows, but that row came from a string and
    // has no x to compare, so cases that expect an error are left out.
    if (got.rows.size() == 2 && !*c.error) {
      // The value 2 shows that the third row, whose x is 3, did not overwrite the last one kept.
      EXPECT_EQ(got.rows[1].x, 2) << c.body;
    }
  }
  // One row in a list with room for two is written as a one-element array, with no padding up to
  // the capacity.
  EXPECT_EQ(EncodeJson(Table{{{1, 2}}}), R"({"rows":[{"x":1,"y":2}]})");
}

TEST(DecodeJson, DecodesWhatItEncodes) {
  Settings original = Stored();
  // Mixes the characters the encoder must escape: quotes, angle brackets, the ampersand, U+2028
  // and a control character.
  original.name = "<\"quoted\"> & \xE2\x80\xA8 \x01";
  // The sum needs 17 significant digits, 0.30000000000000004, to read back as the same double.
  original.ratio = 0.1 + 0.2;
  // The float is written as 0.1, the shortest text that identifies it as a float, and reading that
  // text must give the same float back.
  original.gain = 0.1f;
  original.maybe.reset();
  Settings decoded;
  ASSERT_FALSE(DecodeJson(EncodeJson(original), decoded));
  EXPECT_EQ(decoded, original);
}

TEST(EncodeJson, Records) {
  Settings s = Stored();
  s.name = "n";
  s.items = {};
  // Given out of order; std::map sorts by byte, so the capital B comes before a and b in the
  // output.
  s.counts = {{"b", 2}, {"B", 1}, {"a", 3}};
  // An empty optional is still written, as null, and an empty vector as [], so a reader finds the
  // member in either case.
  s.maybe.reset();
  EXPECT_EQ(EncodeJson(s),
            R"({"name":"n","enable":true,"i8":-5,"u8":5,"port":5060,)"
            R"("big":-7,"ubig":7,"ratio":0.5,"gain":1.5,"list":[1,2,3],)"
            R"("flags":[true,false],"inner":{"level":3,"label":"in"},)"
            R"("items":[],"counts":{"B":1,"a":3,"b":2},"maybe":null})");
  EXPECT_EQ(EncodeJson(Cased{"a", "b", "c"}),
            R"({"Mode":"a","mode":"b","bgColor":"c"})");
  // Fields of the base are written flat beside extra, not as a nested object, in JSON and in the
  // log form alike.
  Derived derived;
  derived.label = "x";
  EXPECT_EQ(EncodeJson(derived), R"({"level":0,"label":"x","extra":false})");
  EXPECT_EQ(Sprintf("%+v", derived), "{level:0 label:x extra:false}");
  EXPECT_EQ(EncodeJson(std::vector<Inner>{{1, "x"}, {2, "y"}}),
            R"([{"level":1,"label":"x"},{"level":2,"label":"y"}])");
}

// Keys compare as unsigned bytes: B is 0x42, a is 0x61, a prefix such as a precedes a_, and the
// two-byte letter starting with 0xC3 comes last.
TEST(EncodeJson, MapKeysInByteOrder) {
  std::map<std::string, std::vector<int>> m = {
      {"\xC3\xA9", {}}, {"b", {1}}, {"B", {}}, {"a_", {}}, {"a", {}}};
  EXPECT_EQ(EncodeJson(m),
            "{\"B\":[],\"a\":[],\"a_\":[],\"b\":[1],\"\xC3\xA9\":[]}");
}

TEST(EncodeJson, Strings) {
  const struct {
    // A string_view carries its own length, which the control character case needs: it begins with
    // a NUL byte and gives its size, 6, explicitly. Invalid UTF-8 costs one U+FFFD per bad byte,
    // so a three-byte surrogate yields three. Some literals are split because a following letter
    // such as b would be read as part of the hex escape.
    std::string_view in;
    const char* want;
  } cases[] = {
      {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\0\x01\b\f\x1F\x7F", 6),
       "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7F\""},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"\xFF", R"("\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xE2\x82"
       "x",
       R"("\ufffd\ufffdx")"},                                 // truncated
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeJson(c.in), c.want);
  }
}

TEST(EncodeJson, Numbers) {
  const struct {
    // Each input is encoded while the table is built, because the inputs have different types and
    // the type decides the result: 0.1f gives 0.1 as a float, not the longer digits of its double
    // value. Plain notation runs from 0.000001 up to below 1e21; outside it an exponent is used,
    // as in 1e-7 and 1e+21. NaN and infinity have no JSON form and become null.
    std::string got;
    const char* want;
  } cases[] = {
      {EncodeJson(5.0), "5"},
      {EncodeJson(1.2), "1.2"},
      {EncodeJson(-0.0), "-0"},
      {EncodeJson(0.1 + 0.2), "0.30000000000000004"},
      {EncodeJson(12345.678), "12345.678"},
      {EncodeJson(1e20), "100000000000000000000"},
      {EncodeJson(123456789012345680000.0), "123456789012345680000"},
      {EncodeJson(1e21), "1e+21"},
      {EncodeJson(-1.5e300), "-1.5e+300"},
      {EncodeJson(0.000001), "0.000001"},
      {EncodeJson(0.0000015), "0.0000015"},
      {EncodeJson(1e-7), "1e-7"},
      {EncodeJson(-2.5e-10), "-2.5e-10"},
      {EncodeJson(5e-324), "5e-324"},
      {EncodeJson(0.1f), "0.1"},
      {EncodeJson(16777216.0f), "16777216"},
      {EncodeJson(1e21f), "1e+21"},
      {EncodeJson(std::numeric_limits<double>::quiet_NaN()), "null"},
      {EncodeJson(-std::numeric_limits<double>::infinity()), "null"},
      {EncodeJson(int8_t{-128}), "-128"},
      {EncodeJson(uint8_t{255}), "255"},
      {EncodeJson(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {EncodeJson(std::numeric_limits<uint64_t>::max()),
       "18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(EncodeJson, Values) {
  auto parsed = json::ParseJson(
      R"({"z":{"b":1,"a":[{"d":1.0,"c":null}]},"y":"<","x":true})");
  ASSERT_TRUE(parsed.ok());
  std::string kept, sorted;
  json::AppendJsonValue(kept, *parsed);
  // Sorting reaches every depth, including the object inside the array, where c moves ahead of d;
  // elements of an array stay in place. Without the flag members keep the order they were parsed
  // in. Either way 1.0 is written as 1.
  json::AppendJsonValue(sorted, *parsed, /*sort_keys=*/true);
  EXPECT_EQ(kept,
            R"({"z":{"b":1,"a":[{"d":1,"c":null}]},"y":"\u003c","x":true})");
  EXPECT_EQ(sorted,
            R"({"x":true,"y":"\u003c","z":{"a":[{"c":null,"d":1}],"b":1}})");
}

// A StatusReply code goes into the body only: 403 alone is sent with HTTP status 200, and it takes
// the second argument to change that. Each body ends with a newline, which the comparison
// includes.
TEST(Reply, Shapes) {
  const struct {
    const char* name;
    Reply got;
    Reply want;
  } cases[] = {
      {"status", json::StatusReply(403), {200, "{\"status\":403}\n"}},
      {"status with HTTP status",
       json::StatusReply(401, 401),
       {401, "{\"status\":401}\n"}},
      {"success", json::SuccessReply(), {200, "{\"status\":\"success\"}\n"}},
      {"data",
       DataReply(Inner{1, "<x>"}),
       {200,
        R"({"data":{"level":1,"label":"\u003cx\u003e"},"status":"success"})"
        "\n"}},
      {"data list",
       DataReply(std::vector<std::string>{}),
       {200, "{\"data\":[],\"status\":\"success\"}\n"}},
      {"bad request",
       BadRequestReply("bad \"port\" & <b>"),
       {400,
        R"({"message":"bad \"port\" \u0026 \u003cb\u003e","status":"bad request"})"
        "\n"}},
      {"internal error",
       json::InternalErrorReply("save failed"),
       {500, "{\"message\":\"save failed\",\"status\":\"internal error\"}\n"}},
      {"record",
       json::JsonReply(Inner{2, "y"}),
       {200, "{\"level\":2,\"label\":\"y\"}\n"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.http_status, c.want.http_status) << c.name;
    EXPECT_EQ(c.got.body, c.want.body) << c.name;
  }
}

struct Page {
  int64_t count = 0;
  std::vector<Inner> rows;
};
BOOST_DESCRIBE_STRUCT(Page, (), (count, rows))

// Taken in pieces at any point, a list reply joins to the body DataReply
// gives for the whole record.
TEST(Reply, ListDataReplyMatchesTheWholeReply) {
  for (int elements : {0, 1, 2, 50}) {
    for (size_t take_every : {size_t{1}, size_t{7}, size_t{1000}}) {
      SCOPED_TRACE(testing::Message() << elements << " " << take_every);
      // The reply is built while rows is still empty, so the rows reach it only through Append.
      // With count at three times the number of elements, a reply that counted its rows instead of
      // using the field would differ.
      Page page{elements * 3, {}};
      json::ListDataReply reply(page);
      std::string joined;
      for (int i = 0; i < elements; ++i) {
        Inner element{i, "<&\u2028" + std::to_string(i) + ">"};
        reply.Append(element);
        page.rows.push_back(element);
        // The threshold varies where the text is cut: 1 takes whatever each Append left, while
        // larger values let several elements gather first.
        if (reply.pending() >= take_every) joined += reply.Take();
      }
      // Must precede the last Take, since the closing part of the body can only be written once no
      // more elements follow.
      reply.Finish();
      joined += reply.Take();
      EXPECT_EQ(reply.pending(), 0u);
      EXPECT_EQ(joined, DataReply(page).body);
    }
  }
}

TEST(RecordFormat, GoStyleValues) {
  Settings s;
  s.name = "n";
  s.list = {1, 2};
  s.inner = {3, "in"};
  s.items = {{1, "a"}};
  s.counts = {{"b", 2}, {"a", 1}};
  s.gain = 0.1f;
  s.ratio = 2.5;
  // The plain form prints values alone and the plus form adds field names, down into nested
  // records. Strings are not quoted, so the label x y reads like two values; maps print in key
  // order and an empty optional as <nil>.
  const struct {
    std::string got;
    const char* want;
  } cases[] = {
      {Sprintf("%v", Inner{3, "x y"}), "{3 x y}"},
      {Sprintf("%+v", Inner{3, "x"}), "{level:3 label:x}"},
      {Sprintf("%v", s),
       "{n false 0 0 0 0 0 2.5 0.1 [1 2] [] {3 in} [{1 a}] map[a:1 b:2] "
       "<nil>}"},
      {Sprintf("%+v", s),
       "{name:n enable:false i8:0 u8:0 port:0 big:0 ubig:0 ratio:2.5 "
       "gain:0.1 list:[1 2] flags:[] inner:{level:3 label:in} "
       "items:[{level:1 label:a}] counts:map[a:1 b:2] maybe:<nil>}"},
      {Sprintf("got %+v from %v", std::vector<Inner>{{1, "a"}, {2, "b"}},
               JsonTestPoint{4, 5}),
       "got [{level:1 label:a} {level:2 label:b}] from {4 5}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace hallorn::json_test
