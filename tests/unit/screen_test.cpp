// The serial screen's frames, clock page and text page. The text page runs
// on virtual time: every wait advances a clock of the test's own, and each
// frame is recorded with the moment it was written.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "screen/clock_face.hpp"
#include "screen/display.hpp"
#include "screen/fonts.hpp"
#include "screen/protocol.hpp"

namespace hallorn::screen {
namespace {

namespace fs = std::filesystem;

// "EE B1 00" as bytes.
std::string Hex(std::string_view text) {
  std::string out;
  // The condition amounts to i < size; the index moves inside the body, past blanks and then by
  // two digits. For "EE B1" the pairs are read at 0 and 3, and i = 5 ends the loop.
  for (size_t i = 0; i + 1 < text.size() + 1;) {
    while (i < text.size() && text[i] == ' ') ++i;
    // Blanks at the end leave nothing to convert, and std::stoi would throw on an empty string.
    if (i >= text.size()) break;
    out += static_cast<char>(
        std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Time starts at zero and moves only when a test or the code under test asks for it. A sleep just
// sets the time and returns, so minutes of display cost no real waiting.
class VirtualClock final : public DisplayClock {
 public:
  TimePoint Now() override { return now_; }
  // The moment asked for may already have passed; taking the larger value keeps time from running
  // backwards.
  void SleepUntil(TimePoint t) override { now_ = std::max(now_, t); }
  void Set(TimePoint t) { now_ = std::max(now_, t); }
  int64_t Ms() const {
    return std::chrono::duration_cast<milliseconds>(now_ - TimePoint{}).count();
  }

 private:
  TimePoint now_{};
};

// Comparing whole lists of these checks both the bytes and the moment of each write. The stream
// operator below lets a failed comparison print them readably.
struct Frame {
  int64_t at_ms;
  std::string hex;
  bool operator==(const Frame&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Frame& f) {
  return os << f.at_ms << "ms " << f.hex;
}

// Stamps each frame with the virtual time at which it is written. It takes no lock, because these
// tests call the display logic from a single thread.
class Recorder final : public FrameSink {
 public:
  explicit Recorder(VirtualClock* clock) : clock_(clock) {}
  Error WriteFrame(std::string_view frame) override {
    frames.push_back({clock_->Ms(), HexBytes(frame)});
    return Error();
  }
  std::vector<Frame> Take() { return std::exchange(frames, {}); }
  std::vector<Frame> frames;

 private:
  VirtualClock* clock_;
};

// In these frames EE B1 opens and FF FC FF FF closes. Between them stand a type byte, the address
// of a page or of a control on it, and a payload that may be empty.
constexpr const char* kRollOffHex = "EE B1 16 00 02 00 02 00 00 FF FC FF FF";
constexpr const char* kRollOnHex = "EE B1 16 00 02 00 02 01 40 FF FC FF FF";
constexpr const char* kClearHex = "EE B1 10 00 02 00 02 FF FC FF FF";
constexpr const char* kClockPageHex = "EE B1 00 00 01 FF FC FF FF";
constexpr const char* kTextPageHex = "EE B1 00 00 02 FF FC FF FF";
constexpr const char* kBlackHex = "EE B1 18 00 02 00 01 00 00 FF FC FF FF";
// 03 56 is the colour 0069B5 in 16 bits, the background of the default request that Item starts
// from.
constexpr const char* kBlueHex = "EE B1 18 00 02 00 01 03 56 FF FC FF FF";

// Fields not passed in, such as the background colour, come from the default request.
ScreenItem Item(std::string content, int64_t priority, int64_t duration,
                bool flash = false) {
  ScreenItem item = DefaultDisplayRequest();
  item.content = std::move(content);
  item.priority = priority;
  item.duration = duration;
  item.isFlash = flash;
  return item;
}

class TextPage : public testing::Test {
 protected:
  // Runs every timer up to `ms` on the virtual clock.
  void RunUntil(int64_t ms) {
    TimePoint until = TimePoint{} + milliseconds(ms);
    // The next deadline is asked for again after each run, so timers set by other timers are also
    // served if they fall within the span. The clock has to reach the deadline first, or nothing
    // would be due.
    while (auto next = logic_.NextDeadline()) {
      if (*next > until) break;
      clock_.Set(*next);
      logic_.RunDueTimers();
    }
    // Moves on to the end of the span even if no timer was left. If the pauses of the last timer
    // already went past it, the clock stays where it is.
    clock_.Set(until);
  }
  std::vector<std::string> HexOnly(const std::vector<Frame>& frames) {
    std::vector<std::string> out;
    for (const Frame& f : frames) out.push_back(f.hex);
    return out;
  }
  // Looks for a text frame whose payload begins with the content. The closing bytes are not
  // compared, so a longer text with the same beginning matches as well.
  bool Shows(const std::vector<Frame>& frames, std::string_view content) {
    std::string text = "EE B1 10 00 02 00 02 " + HexBytes(Ucs2Payload(content));
    for (const Frame& f : frames) {
      if (f.hex.starts_with(text)) return true;
    }
    return false;
  }

  VirtualClock clock_;
  Recorder sink_{&clock_};
  std::map<char32_t, int> widths_;  // 10 px unless listed
  // The logic keeps pointers to the sink and the clock, and its width function reads widths_, so
  // all three are declared before it.
  DisplayLogic logic_{DisplayDeps{
      .sink = &sink_, .clock = &clock_, .char_width = [this](char32_t c) {
        auto it = widths_.find(c);
        return it == widths_.end() ? 10 : it->second;
      }}};
};

// The first frame comes after pauses of 10 and 50 ms, and the following steps are 50 ms apart. The
// text page at 210 is followed by one more pause, so ten seconds end at 210 + 50 + 10000 = 10260.
// "Hi" is 20 px wide and does not scroll.
TEST_F(TextPage, WorkedExampleShowThenTimeUp) {
  logic_.ShowText(Item("Hi", 1, 10));
  RunUntil(20000);
  std::vector<Frame> expected = {
      // The cancel before the text: scrolling off, empty text.
      {60, kRollOffHex},
      {110, kClearHex},
      {110, kRollOffHex},
      {110, kBlueHex},
      {160, "EE B1 10 00 02 00 02 00 48 00 69 FF FC FF FF"},
      {160, kRollOffHex},
      {210, kTextPageHex},
      // Ten seconds after the text page's pause.
      {10260, kRollOffHex},
      {10260, kClearHex},
      {10260, kRollOffHex},
      {10260, kClockPageHex},
  };
  EXPECT_EQ(sink_.Take(), expected);
  EXPECT_EQ(logic_.priority(), kIdlePriority);
}

TEST_F(TextPage, CancelOfATimedTextClearsItAndGoesToTheClock) {
  logic_.ShowText(Item("Hi", 1, 10));
  RunUntil(1000);
  // Drops the frames of the show, so the expected list below starts with the cancel.
  sink_.Take();
  logic_.CancelShowText(true, true, Item("", -1, 0));
  // Runs well past 10260, the moment at which the cancelled text's time would have been up.
  RunUntil(20000);
  std::vector<Frame> expected = {
      // The text's own stop, then the cancel's frames.
      {1000, kRollOffHex},   {1000, kClearHex},   {1000, kRollOffHex},
      {1010, kClockPageHex}, {1060, kRollOffHex}, {1110, kClearHex},
      {1110, kRollOffHex},
  };
  EXPECT_EQ(sink_.Take(), expected);  // and no time-up later
  EXPECT_EQ(logic_.priority(), kIdlePriority);
}

// A request is shown if its number is not larger than the one on show: 2 gives way to 2 and 1 but
// not to 3. An idle screen accepts 5 and refuses 6.
TEST_F(TextPage, PriorityDecidesWhoShowsAndWhoCancels) {
  struct Case {
    std::optional<int64_t> on_show;  // none: idle
    int64_t request;
    bool shown;
  };
  const Case cases[] = {
      {std::nullopt, 6, false},
      {std::nullopt, 5, true},
      {std::nullopt, -1, true},
      {2, 3, false},
      {2, 2, true},
      {2, 1, true},
  };
  for (const Case& c : cases) {
    // Each case has its own clock, sink and logic, so no priority carries over from the case
    // before. The width function is left empty.
    VirtualClock clock;
    Recorder sink(&clock);
    DisplayLogic logic({.sink = &sink, .clock = &clock, .char_width = {}});
    if (c.on_show) logic.ShowText(Item("A", *c.on_show, 0));
    sink.Take();
    logic.ShowText(Item("B", c.request, 0));
    std::vector<Frame> frames = sink.Take();
    EXPECT_EQ(!frames.empty(), c.shown) << c.request;
    // A refused request must leave the priority of the text on show untouched.
    EXPECT_EQ(logic.priority(),
              c.shown ? c.request : c.on_show.value_or(kIdlePriority));
  }
  // A cancel needs a priority number not larger than the text's.
  logic_.ShowText(Item("A", 1, 0));
  sink_.Take();
  logic_.CancelShowText(true, true, Item("", 3, 0));
  EXPECT_TRUE(sink_.Take().empty());
  EXPECT_EQ(logic_.priority(), 1);
  logic_.CancelShowText(true, true, Item("", -1, 0));
  // A text without a duration has no stop frames of its own, so the cancel begins directly with
  // the clock page.
  EXPECT_EQ(HexOnly(sink_.Take()).front(), kClockPageHex);
  EXPECT_EQ(logic_.priority(), kIdlePriority);
}

// The five seconds count from 260. Black comes at 760, 1760 and so on up to 4760, which makes
// five, and the colour returns half a second after each, the last time at 5260.
TEST_F(TextPage, FlashingBlinksOncePerSecondAndEndsOnItsColour) {
  logic_.ShowText(Item("F", 1, 5, true));
  RunUntil(60000);
  std::vector<Frame> frames = sink_.Take();
  int black = 0;
  std::string last_background;
  size_t clock_page = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].hex == kBlackHex) ++black;
    if (frames[i].hex.starts_with("EE B1 18")) last_background = frames[i].hex;
    if (frames[i].hex == kClockPageHex) clock_page = i;
  }
  EXPECT_EQ(black, 5);
  EXPECT_EQ(last_background, kBlueHex);
  // Index 0 doubles as "not found", which works because the sequence opens with a scrolling-off
  // frame and not with the clock page.
  ASSERT_GT(clock_page, 0u);
  EXPECT_EQ(frames[clock_page].at_ms, 260 + 5000);
  EXPECT_FALSE(logic_.flashing());
}

TEST_F(TextPage, CancelWaitsForTheFlashingRoundToEndOnItsColour) {
  logic_.ShowText(Item("F", 1, 0, true));
  RunUntil(1500);  // black at 760, colour at 1260
  sink_.Take();
  // At 1500 the colour is showing and the next round is due. That round still runs, black at 1760
  // and colour at 2260, and the cancel's own steps follow after 10, 50 and 50 ms.
  logic_.CancelShowText(true, true, Item("", -1, 0));
  RunUntil(30000);
  std::vector<Frame> expected = {
      {1760, kBlackHex},   {2260, kBlueHex},  {2270, kClockPageHex},
      {2320, kRollOffHex}, {2370, kClearHex}, {2370, kRollOffHex},
  };
  EXPECT_EQ(sink_.Take(), expected);
  EXPECT_FALSE(logic_.flashing());
}

TEST_F(TextPage, ScrollsOnlyAboveTheControlWidth) {
  struct Case {
    std::string content;
    bool scrolls;
  };
  // One pixel more than the default width, which makes it possible to go past the limit by exactly
  // one.
  widths_['W'] = 11;
  const Case cases[] = {
      {std::string(192, 'a'), false},       // 1920 px
      {std::string(191, 'a') + "W", true},  // 1921 px
      {"", false},
  };
  for (const Case& c : cases) {
    // Priority -1 is not larger than the -1 left by the previous case, so each text replaces the
    // one before without a cancel.
    logic_.ShowText(Item(c.content, -1, 0));
    int64_t text_at = clock_.Ms() - 100;  // the text, two pauses ago
    RunUntil(clock_.Ms() + 5000);
    std::vector<Frame> frames = sink_.Take();
    auto text = std::find_if(frames.begin(), frames.end(), [&](const Frame& f) {
      return f.hex == HexBytes(EncodeFrame(kTypeUpdateText, kAddressText,
                                           Ucs2Payload(c.content)));
    });
    ASSERT_NE(text, frames.end());
    // Checked before text[1] is read below; a match in last place would have no successor.
    ASSERT_NE(text + 1, frames.end());
    if (c.scrolls) {
      EXPECT_EQ(text[1].hex, kTextPageHex);
      // Scrolling is switched on 1000 ms after the text was written, not after the page change. A
      // wide text gets no scrolling-off frame of its own, hence the page change directly behind
      // it.
      EXPECT_EQ(frames.back(), (Frame{text_at + 1000, kRollOnHex}));
    } else {
      EXPECT_EQ(text[1].hex, kRollOffHex);
      std::vector<std::string> all = HexOnly(frames);
      EXPECT_EQ(std::count(all.begin(), all.end(), std::string(kRollOnHex)), 0);
    }
  }
}

TEST_F(TextPage, AnOldTextsTimersNeverTouchANewerText) {
  // 2000 px is above the limit of 1920, so this one character is enough to make a text scroll.
  widths_['W'] = 2000;
  // A wide text replaced before its scrolling starts, and a timed one
  // replaced before its time is up.
  logic_.ShowText(Item("W", 1, 3));
  // The first text was written at 160, so its scrolling would start at 1160 and its time would be
  // up at 3260. Both are still pending at 500.
  RunUntil(500);
  logic_.ShowText(Item("new", 1, 0));
  RunUntil(30000);
  std::vector<std::string> frames = HexOnly(sink_.Take());
  EXPECT_EQ(std::count(frames.begin(), frames.end(), std::string(kRollOnHex)),
            0);
  // A leftover time-up would have put the clock page last and reset the priority.
  EXPECT_EQ(frames.back(), kTextPageHex);
  EXPECT_EQ(logic_.priority(), 1);
}

// The cancel comes straight after the show with no timer run in between. The call's text must
// still have been written, and the equal priority 2 is enough to take it down.
TEST_F(TextPage, IncomingCallAndItsCloseBackToBack) {
  logic_.ShowText(Item("Alice<1001>", 2, 0));
  logic_.CancelShowText(true, true, Item("", 2, 0));
  RunUntil(10000);
  std::vector<Frame> frames = sink_.Take();
  EXPECT_TRUE(Shows(frames, "Alice<1001>"));
  EXPECT_EQ(frames.back().hex, kRollOffHex);
  // A cancel ends with four frames: the clock page, scrolling off, the empty text, and scrolling
  // off again.
  EXPECT_EQ(frames[frames.size() - 4].hex, kClockPageHex);
  EXPECT_EQ(logic_.priority(), kIdlePriority);
}

TEST_F(TextPage, HugeDurationsSaturate) {
  // This many seconds cannot be converted to a finer unit or added to the current time without
  // overflow. A deadline that wrapped round would lie in the past and end the text at once.
  logic_.ShowText(Item("long", 1, std::numeric_limits<int64_t>::max()));
  RunUntil(100000);
  EXPECT_EQ(HexOnly(sink_.Take()).back(), kTextPageHex);
  logic_.CancelShowText(true, true, Item("", 1, 0));
  // The second cancel finds the screen idle and must leave the idle priority as it is.
  logic_.CancelShowText(true, true, Item("", 1, 0));  // twice
  EXPECT_EQ(logic_.priority(), kIdlePriority);
}

// The four lines are written from 500 on, 50 ms apart, before the page is shown at 700. Five
// seconds later, at 5700, the clock page returns and the text control gets its white colour back.
// Labels without a value are written as they are.
TEST_F(TextPage, InformationPageForFiveSecondsThenTheClock) {
  logic_.StartInfoPage({"Model: PW84-R", "IP: ", "Mac: ", "Version: 1.0"});
  RunUntil(10000);
  std::vector<Frame> expected = {
      {500, HexBytes(EncodeFrame(kTypeUpdateText, kAddressModel,
                                 Ucs2Payload("Model: PW84-R")))},
      {550,
       HexBytes(EncodeFrame(kTypeUpdateText, kAddressIP, Ucs2Payload("IP: ")))},
      {600, HexBytes(EncodeFrame(kTypeUpdateText, kAddressMac,
                                 Ucs2Payload("Mac: ")))},
      {650, HexBytes(EncodeFrame(kTypeUpdateText, kAddressVersion,
                                 Ucs2Payload("Version: 1.0")))},
      {700, "EE B1 00 00 03 FF FC FF FF"},
      {5700, kClockPageHex},
      {5700, "EE B1 19 00 02 00 02 FF FF FF FC FF FF"},
  };
  EXPECT_EQ(sink_.Take(), expected);
}

TEST(Frames, BytesOfThePartsExamples) {
  EXPECT_EQ(EncodeFrame(kTypeChangePage, kPageClock, ""),
            Hex("EE B1 00 00 01 FF FC FF FF"));
  // Each character takes two bytes, the high one first, whether it had one, two or three bytes in
  // UTF-8.
  EXPECT_EQ(Ucs2Payload("A\u00E9\u4E2D"), Hex("00 41 00 E9 4E 2D"));
  EXPECT_EQ(Ucs2Payload(""), "");
  // Invalid UTF-8 is U+FFFD; above U+FFFF only the low 16 bits.
  EXPECT_EQ(Ucs2Payload("\xC3(\xFF"), Hex("FF FD 00 28 FF FD"));
  EXPECT_EQ(Ucs2Payload("\U0001F600"), Hex("F6 00"));
  // A line feed is a character like any other.
  EXPECT_EQ(Ucs2Payload("\n"), Hex("00 0A"));
  // The invalid byte counts as one character, in line with the single U+FFFD it becomes in the
  // payload.
  EXPECT_EQ(CountCodePoints("a\u4E2D\xFF"), 3u);
}

TEST(Frames, TextCannotCloseAFrame) {
  // U+FFFC U+FFFF would be the closing bytes themselves; U+FCFF between
  // U+xxFF and U+FFxx closes one byte off; U+1FFFC is U+FFFC on the wire.
  struct Case {
    const char* text;
    const char* payload;
  };
  // The character that would complete the closing bytes is replaced by U+FFFD. In the second case
  // 00 FF FC FF FF 01 would hold them from the second byte on, so U+FCFF gives way. U+FFFC twice
  // never forms them and stays.
  const Case cases[] = {
      {"\uFFFC\U0000FFFF", "FF FC FF FD"},
      {"\u00FF\uFCFF\uFF01", "00 FF FF FD FF 01"},
      {"\U0001FFFC\U0001FFFF", "FF FC FF FD"},
      {"\uFFFC\uFFFC", "FF FC FF FC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ucs2Payload(c.text), Hex(c.payload)) << c.text;
  }
}

// Red keeps 5 bits, green 6 and blue 5. For 0069B5 green 69 becomes 26 and blue B5 becomes 22, and
// 26 * 32 + 22 is 0356. A pair that is missing, incomplete or not two hexadecimal digits counts as
// 0, so "+1FFFF" loses just its red.
TEST(Colours, Rgb565) {
  const std::pair<const char*, const char*> cases[] = {
      {"0069B5", "03 56"}, {"#FF0000", "F8 00"}, {"FF0000", "F8 00"},
      {"FFFFFF", "FF FF"}, {"", "00 00"},        {"#FF", "F8 00"},
      {"FFzz00", "F8 00"}, {"F", "00 00"},       {"+1FFFF", "07 FF"},
  };
  for (auto [text, bytes] : cases)
    EXPECT_EQ(RgbToRgb565(text), Hex(bytes)) << text;
}

// Months count from 0 and weekdays from Sunday = 0, as std::tm has it. The weekday is taken as
// given and not worked out from the date.
std::tm LocalTime(int wday, int mon, int mday, int hour, int min, int sec) {
  std::tm t{};
  t.tm_wday = wday;
  t.tm_mon = mon;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

// The face gets its time as an argument to Tick, so the virtual clock stands still here and Take
// drops the time stamps.
class ClockPage : public testing::Test {
 protected:
  VirtualClock clock_;
  Recorder sink_{&clock_};
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    for (const Frame& f : sink_.Take()) out.push_back(f.hex);
    return out;
  }
};

TEST_F(ClockPage, FirstTickSendsAllThenOnlyWhatChanged) {
  ClockFace face(&sink_, true);
  // The screen's weekday icons start at Monday = 0, so 1 is sent as 00 and Sunday as 06, while the
  // month goes out unchanged. Numbers are sent as ASCII digits with a leading zero.
  face.Tick(LocalTime(1, 2, 7, 9, 5, 3));  // Monday 7 March 09:05:03
  std::vector<std::string> expected = {
      "EE B1 23 00 01 00 06 00 FF FC FF FF",     // Monday
      "EE B1 23 00 01 00 05 02 FF FC FF FF",     // March
      "EE B1 10 00 01 00 09 30 37 FF FC FF FF",  // 07
      "EE B1 10 00 01 00 01 30 39 FF FC FF FF",  // 09
      "EE B1 10 00 01 00 02 30 35 FF FC FF FF",  // 05
      "EE B1 10 00 01 00 03 30 33 FF FC FF FF",  // 03
  };
  EXPECT_EQ(Take(), expected);
  // One second later only the seconds differ, so a single frame goes out.
  face.Tick(LocalTime(1, 2, 7, 9, 5, 4));
  EXPECT_EQ(Take(),
            std::vector<std::string>{"EE B1 10 00 01 00 03 30 34 FF FC FF FF"});
}

TEST_F(ClockPage, TwelveHourMode) {
  struct Case {
    int hour;
    const char* icon;
    const char* digits;
  };
  // Hour 13 is "1" without a leading zero, and midnight is shown as "0", not as 12. Noon stays
  // "12" and already has the second icon.
  const Case cases[] = {{13, "01", "31"}, {0, "00", "30"}, {12, "01", "31 32"}};
  for (const Case& c : cases) {
    // A new face has sent nothing yet, so its first tick writes the full set: the icon, weekday,
    // month, day, hour, minute and second. That puts the hour at index 4.
    ClockFace face(&sink_, false);
    face.Tick(LocalTime(0, 0, 1, c.hour, 30, 0));  // Sunday
    std::vector<std::string> frames = Take();
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_EQ(frames[0],
              std::string("EE B1 23 00 01 00 07 ") + c.icon + " FF FC FF FF");
    EXPECT_EQ(frames[1], "EE B1 23 00 01 00 06 06 FF FC FF FF");
    EXPECT_EQ(frames[4],
              std::string("EE B1 10 00 01 00 01 ") + c.digits + " FF FC FF FF");
  }
}

TEST_F(ClockPage, SwitchingTheModeResendsTheWholeClock) {
  ClockFace face(&sink_, true);
  std::tm t = LocalTime(1, 2, 7, 13, 5, 3);
  face.Tick(t);
  Take();
  // The switch to 12 hours sends nothing itself but makes the next tick write everything, although
  // the time passed in is the same.
  face.Set24Hour(false);
  EXPECT_TRUE(Take().empty());  // nothing at once
  face.Tick(t);
  std::vector<std::string> frames = Take();
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[0], "EE B1 23 00 01 00 07 01 FF FC FF FF");
  EXPECT_EQ(frames[4], "EE B1 10 00 01 00 01 31 FF FC FF FF");  // 1, no zero
  // This direction writes at once: ticks in 24-hour mode send no frame to the icon's control, so
  // the AM/PM icon has to be changed here.
  face.Set24Hour(true);
  EXPECT_EQ(Take(),
            std::vector<std::string>{"EE B1 23 00 01 00 07 02 FF FC FF FF"});
  face.Set24Hour(true);  // no change, nothing sent
  EXPECT_TRUE(Take().empty());
  face.Tick(t);
  frames = Take();
  ASSERT_EQ(frames.size(), 6u);  // no AM/PM icon in 24-hour mode
  EXPECT_EQ(frames[3], "EE B1 10 00 01 00 01 31 33 FF FC FF FF");
}

// The fonts of development: face 0 of wqy-microhei stands in for the Latin
// font, face 1 is the monospaced face for everything else. Widths in pixels
// at 300 px to the em: the advance in font units * 300 / 2048, rounded up.
class Fonts : public testing::Test {
 protected:
  void SetUp() override {
    // The name differs from the driver tests' directory, so the two cannot collide even within one
    // process.
    dir_ = fs::temp_directory_path() /
           ("hallorn-fonts-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    fs::create_symlink(HALLORN_TEST_FONT, dir_ / "droidsans.ttf");
    fs::create_symlink(HALLORN_TEST_FONT, dir_ / "wqymicroheimono.ttf");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The first index selects the face for the Latin set, the second the face for the rest. A width of
// 300 is a full em, as for U+4E2D.
TEST_F(Fonts, WidthTables) {
  ScreenFonts::LoadError error;
  auto fonts = ScreenFonts::Load({dir_.string(), 0, 1}, &error);
  ASSERT_TRUE(fonts) << error.error.str();
  struct Case {
    char32_t c;
    int width;
  };
  // Expected values are the fonts' own advances (hmtx), scaled by hand.
  const Case cases[] = {
      {' ', 78},
      {'A', 183},
      {'a', 160},
      {'W', 266},
      {'i', 78},
      {'1', 166},
      {'_', 124},
      {'!', 81},
      // Not in the Latin set: the monospaced face, also for ASCII marks.
      {U'\u00E9', 181},
      {U'\u4E2D', 300},
      {'<', 181},
      {'@', 181},
      // Missing from the font: the missing-glyph shape's advance.
      {U'\U0010FFFF', 300},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fonts->CharWidth(c.c), c.width) << static_cast<uint32_t>(c.c);
  }
}

// The first load fails at the second font, because the file has no face 7, and the next one
// already at the English font. Both use the same error object, so a failing load has to set the
// flag either way.
TEST_F(Fonts, AFontThatCannotBeLoadedIsNamed) {
  ScreenFonts::LoadError error;
  EXPECT_FALSE(ScreenFonts::Load({dir_.string(), 0, 7}, &error));
  EXPECT_FALSE(error.english);
  EXPECT_FALSE(ScreenFonts::Load({"/nonexistent", 0, 1}, &error));
  EXPECT_TRUE(error.english);
  EXPECT_TRUE(error.error);
}

}  // namespace
}  // namespace hallorn::screen
