/*
 * Fixes how query strings are taken apart and escaped. The lookup splits the raw text into pairs
 * before decoding, so escaped separators stay data. A bad escape is an error when one piece is
 * decoded, but costs only its own pair in the lookup.
 */
#include "common/query.hpp"

#include <gtest/gtest.h>

namespace hallorn {
namespace {

TEST(QueryTest, Values) {
  struct Case {
    const char* raw;
    const char* key;
    const char* value;
    bool present;
  };
  const Case cases[] = {
      {"action=on&duration=5", "duration", "5", true},
      {"a=1&a=2", "a", "1", true},  // the first value counts
      {"b=1", "a", "", false},      // missing reads empty
      {"", "a", "", false},
      {"a", "a", "", true},  // a key without "="
      {"a=", "a", "", true},
      {"&&a=1&", "a", "1", true},         // empty pieces are skipped
      {"a=x+y%20z", "a", "x y z", true},  // "+" is a blank
      {"a=%41%62", "a", "Ab", true},
      {"a=%e4%bd%a0", "a", "\xe4\xbd\xa0", true},
      {"a=1=2", "a", "1=2", true},  // split at the first "="
      {"a%3D=1", "a=", "1", true},  // keys are decoded too
      {"a+b=1", "a b", "1", true},
      {"A=1", "a", "", false},        // keys are case-sensitive
      {"a=%zz&a=2", "a", "2", true},  // an undecodable pair is dropped
      {"a=%&b=1", "a", "", false},
      {"a=%2", "a", "", false},
      {"u=http%3A%2F%2Fx%253Fy", "u", "http://x%3Fy", true},  // decoded once
      {"a=1;b=2", "a", "1;b=2", true},  // ";" is no separator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.raw) + " / " + c.key);
    QueryValues q(c.raw);
    EXPECT_EQ(q.Get(c.key), c.value);
    // Get gives an empty string for "a=" and for a missing key alike; Has tells them apart.
    EXPECT_EQ(q.Has(c.key), c.present);
  }
}

TEST(QueryTest, Unescape) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: error
    // Quotes from the "%" on, at most three characters: "%zz" for "x%zz", "%2" for "x%2".
    const char* error;
  };
  const Case cases[] = {
      {"a%2Bb", "a+b", nullptr},
      {"a+b", "a b", nullptr},
      {"%7e%7E", "~~", nullptr},
      {"", "", nullptr},
      {"x%zz", nullptr, R"(invalid URL escape "%zz")"},
      {"x%2", nullptr, R"(invalid URL escape "%2")"},
      {"x%", nullptr, R"(invalid URL escape "%")"},
      {"%g1", nullptr, R"(invalid URL escape "%g1")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = QueryUnescape(c.in);
    if (c.out) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(QueryEscape, RoundTripsThroughUnescape) {
  // Since decoding turns "+" into a blank, a real plus has to become %2B.
  EXPECT_EQ(QueryEscape("a b+c/é~-_."), "a%20b%2Bc%2F%C3%A9~-_.");
  std::string every;
  // Covers every byte value, including zero, so neither function may stop at a null byte.
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  auto back = QueryUnescape(QueryEscape(every));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, every);
}

}  // namespace
}  // namespace hallorn
