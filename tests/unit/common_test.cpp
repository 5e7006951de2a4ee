/*
 * Checks the text helpers, the printf-like formatter and the log functions by comparing their
 * output with literal strings. Formatting is tested before logging because log messages carry the
 * same placeholders. The rate limiter is driven with made-up times rather than the real clock, so
 * its steps build on one another: each check depends on the windows and counts left by the lines
 * offered before it. The last tests go through the real log calls, capturing standard error or
 * letting a child process end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <regex>
#include <string>
#include <vector>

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
  // The whole text must parse, so "12abc" gives 0 rather than 12. Both ends of the int64_t range
  // are accepted, while one past the maximum gives 0 instead of being clamped.
  for (const Case& c : cases) EXPECT_EQ(ParseInt(c.text), c.want) << c.text;
  // The second argument is what comes back for text that does not parse; without it the result is
  // 0, which a caller cannot tell from a real "0".
  EXPECT_EQ(ParseInt("x", -1), -1);
}

TEST(IniBool, OnlyOneAndYes) {
  EXPECT_TRUE(IniBool("1"));
  EXPECT_TRUE(IniBool("yes"));
  for (std::string_view f : {"Yes", "true", "on", "", "0", "no", " yes"}) {
    EXPECT_FALSE(IniBool(f)) << f;
  }
}

TEST(HexEncode, CaseAndSeparator) {
  // The length is given because the first byte is NUL; built from the pointer alone, the string
  // would be empty.
  const std::string bytes("\x00\x0a\xff\x5c", 4);
  EXPECT_EQ(HexEncode(bytes), "000aff5c");
  EXPECT_EQ(HexEncode(bytes, true, ':'), "00:0A:FF:5C");
  EXPECT_EQ(HexEncode("", true, ':'), "");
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
// Sprintf formats a Record through this overload, which has to stay in the namespace of Record to
// be found by its argument type. The flag is set for "%+v", so Record{5} gives "{a:5}" there and
// "{5}" for "%v".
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
  // A string under %X is written byte by byte with two digits each, so 0x01 keeps its leading
  // zero.
  EXPECT_EQ(Sprintf("%X", std::string("\x01\xfe")), "01FE");
  EXPECT_EQ(Sprintf("%v %v %v", true, 1.5, -3), "true 1.5 -3");
  EXPECT_EQ(Sprintf("%v %+v", Record{5}, Record{5}), "{5} {a:5}");
  EXPECT_EQ(Sprintf("err %v", Error("boom")), "err boom");
  EXPECT_EQ(Sprintf("%v", std::vector<int>{1, 2}), "[1 2]");
  EXPECT_EQ(Sprintf("100%% %q", std::string("a\"b\n")), "100% \"a\\\"b\\n\"");
  // A placeholder without an argument leaves a marker in the text, and the part already formatted
  // is kept.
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
  // The quotes and the line break inside the message are escaped, so one message stays one log
  // line. The final true adds the func and file fields.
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

// Two call sites of the limited lines.
SourceLocation SiteA() { return SourceLocation::Current(); }
SourceLocation SiteB() { return SourceLocation::Current(); }

TEST(LogLimiter, FirstLinesOfEachWindowThenOneSummary) {
  using Clock = LogLimiter::Clock;
  using std::chrono::milliseconds;
  const Clock::time_point t0{};
  LogLimiter limiter(3, milliseconds(1000));
  int rendered = 0;
  std::vector<LogLimiter::Line> out;
  // Offers line n from a call site at a time in milliseconds after t0. The text is built inside a
  // callback that counts its runs, which shows whether the limiter rendered a line or merely
  // counted it.
  auto offer = [&](SourceLocation where, int ms, int n,
                   LogLevel level = LogLevel::kError) {
    auto render = [&] {
      ++rendered;
      return "bad token " + std::to_string(n);
    };
    limiter.Offer(level, where, t0 + milliseconds(ms), LogMessage(render), out);
  };
  // Empties the output as it reads it, so each check sees just the lines written since the one
  // before.
  auto messages = [&] {
    std::vector<std::string> m;
    for (const auto& line : out) m.push_back(line.message);
    out.clear();
    return m;
  };
  using Messages = std::vector<std::string>;

  // A single line is written at once, as given.
  offer(SiteA(), 0, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].level, LogLevel::kError);
  EXPECT_EQ(out[0].where.line_number(), SiteA().line_number());
  EXPECT_EQ(messages(), Messages{"bad token 1"});
  // The burst, then lines left out without being rendered (but the first).
  for (int n = 2; n <= 10; ++n) offer(SiteA(), 10 * n, n);
  EXPECT_EQ(messages(), (Messages{"bad token 2", "bad token 3"}));
  EXPECT_EQ(rendered, 4);
  // Another call site has its own window.
  offer(SiteB(), 500, 1, LogLevel::kInfo);
  EXPECT_EQ(messages(), Messages{"bad token 1"});
  EXPECT_FALSE(limiter.SummaryDue(t0 + milliseconds(999)));
  limiter.TakeSummaries(t0 + milliseconds(999), false, out);
  EXPECT_TRUE(out.empty());
  // The window has passed: its count comes before the next line.
  EXPECT_TRUE(limiter.SummaryDue(t0 + milliseconds(1000)));
  offer(SiteA(), 1200, 11);
  EXPECT_EQ(messages(),
            (Messages{"7 similar lines suppressed, the first: bad token 4",
                      "bad token 11"}));
  // The summary reset the count of the first site and the second site has left nothing out, so
  // nothing is due however late it gets.
  EXPECT_FALSE(limiter.SummaryDue(t0 + milliseconds(5000)));
  // Or, with no next line, when summaries are taken.
  for (int n = 12; n <= 15; ++n) offer(SiteA(), 1300, n);
  EXPECT_EQ(messages(), (Messages{"bad token 12", "bad token 13"}));
  limiter.TakeSummaries(t0 + milliseconds(2200), false, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].level, LogLevel::kError);
  EXPECT_EQ(messages(),
            Messages{"2 similar lines suppressed, the first: bad token 14"});
  // At a stop every count comes out, ended window or not.
  for (int n = 16; n <= 20; ++n) offer(SiteB(), 3000, n, LogLevel::kInfo);
  EXPECT_EQ(messages().size(), 3u);
  limiter.TakeSummaries(t0 + milliseconds(3001), true, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].level, LogLevel::kInfo);
  EXPECT_EQ(messages(),
            Messages{"2 similar lines suppressed, the first: bad token 19"});
  limiter.TakeSummaries(t0 + milliseconds(9000), true, out);
  EXPECT_TRUE(out.empty());
}

TEST(LogLimiter, ALimitedLineAloneIsTheLineOfTheUnlimitedCall) {
  testing::internal::CaptureStderr();
  LogError("Unexpected error: %v", "token is malformed");
  LogErrorLimited("Unexpected error: %v", "token is malformed");
  std::string got = testing::internal::GetCapturedStderr();
  // The timestamp has a fixed width, so two lines that differ in nothing but the time have equal
  // length and the first line break marks the exact middle.
  size_t half = got.find('\n') + 1;
  ASSERT_EQ(half * 2, got.size()) << got;
  // The time may have moved on by a second between the two.
  auto message = [](std::string_view line) {
    return line.substr(line.find(" level="));
  };
  EXPECT_EQ(message(std::string_view(got).substr(0, half)),
            message(std::string_view(got).substr(half)));
  EXPECT_EQ(message(got.substr(half)),
            " level=error msg=\"Unexpected error: token is malformed\"\n");
}

TEST(LogFatal, EndsTheProcessWithStatusOne) {
  // The call runs in a child process, since it does not return; the pattern is matched against
  // what the child wrote to standard error.
  EXPECT_EXIT(LogFatal("cannot join group %s", "239.0.0.1"),
              testing::ExitedWithCode(1),
              "level=fatal msg=\"cannot join group 239.0.0.1\"");
}

}  // namespace
}  // namespace hallorn
