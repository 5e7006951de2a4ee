#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "common/format.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace hallorn {
namespace {

TEST(ParseInt, AcceptsOnlyAWholeDecimalInteger) {
  struct Case {
    std::string_view text;
    int64_t want;
  } cases[] = {
      {"0", 0},       {"42", 42},          {"-7", -7},     {"+7", 7},
      {"007", 7},     {"12abc", 0},        {" 5", 0},      {"5\n", 0},
      {"", 0},        {"+", 0},            {"-", 0},       {"1.5", 0},
      {"0x10", 0},    {"--1", 0},          {"1 ", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt(c.text), c.want) << c.text;
  EXPECT_EQ(ParseInt("x", -1), -1);
}

TEST(IniBool, OnlyOneAndYes) {
  EXPECT_TRUE(IniBool("1"));
  EXPECT_TRUE(IniBool("yes"));
  for (std::string_view f : {"Yes", "true", "on", "", "0", "no", " yes"}) {
    EXPECT_FALSE(IniBool(f)) << f;
  }
}

TEST(TrimSpace, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP, ideographic
  EXPECT_EQ(TrimSpace("\xC3\xA9"), "\xC3\xA9");       // é is not a space
  EXPECT_EQ(TrimSpace("   "), "");
}

struct Record {
  int a;
};
void AppendValue(std::string& out, const Record& r, char, bool plus) {
  out += plus ? "{a:" : "{";
  AppendSigned(out, r.a, 'd');
  out += '}';
}

TEST(Sprintf, DeviceMessagePlaceholders) {
  EXPECT_EQ(Sprintf("load conf from %s", "/etc/"), "load conf from /etc/");
  EXPECT_EQ(Sprintf("VolumeControl,FixedVolume,Volume:%d", 37),
            "VolumeControl,FixedVolume,Volume:37");
  EXPECT_EQ(Sprintf("%X", 0xABCD), "ABCD");
  EXPECT_EQ(Sprintf("%X", std::string("\x01\xfe")), "01FE");
  EXPECT_EQ(Sprintf("%v %v %v", true, 1.5, -3), "true 1.5 -3");
  EXPECT_EQ(Sprintf("%v %+v", Record{5}, Record{5}), "{5} {a:5}");
  EXPECT_EQ(Sprintf("err %v", Error("boom")), "err boom");
  EXPECT_EQ(Sprintf("%v", std::vector<int>{1, 2}), "[1 2]");
  EXPECT_EQ(Sprintf("100%% %q", std::string("a\"b\n")), "100% \"a\\\"b\\n\"");
  EXPECT_EQ(Sprintf("%d %d", 1), "1 %!d(MISSING)");
}

TEST(LogLine, KeyValuePairs) {
  SourceLocation here = SourceLocation::Current();
  std::string plain =
      RenderLogLine(LogLevel::kInfo, here, "load conf from /etc/", false);
  EXPECT_TRUE(std::regex_match(
      plain, std::regex("time=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d"
                        "(Z|[+-]\\d\\d:\\d\\d)\" level=info "
                        "msg=\"load conf from /etc/\"\n")))
      << plain;

  std::string debug =
      RenderLogLine(LogLevel::kWarning, here, "say \"hi\"\n", true);
  EXPECT_NE(debug.find(" level=warning msg=\"say \\\"hi\\\"\\n\" func="),
            std::string::npos)
      << debug;
  EXPECT_NE(debug.find("file=\"tests/unit/common_test.cpp:" +
                       std::to_string(here.line_number()) + "\"\n"),
            std::string::npos)
      << debug;
  // A plain word needs no quotes.
  EXPECT_NE(RenderLogLine(LogLevel::kError, here, "ok", false)
                .find("level=error msg=ok\n"),
            std::string::npos);
}

TEST(LogFatal, EndsTheProcessWithStatusOne) {
  EXPECT_EXIT(LogFatal("cannot join group %s", "239.0.0.1"),
              testing::ExitedWithCode(1),
              "level=fatal msg=\"cannot join group 239.0.0.1\"");
}

}  // namespace
}  // namespace hallorn
