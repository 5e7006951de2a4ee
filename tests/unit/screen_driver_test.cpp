// The screen driver over a real Redis: call and trigger events as the
// device's processes publish them, and the configuration updates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bus/redis.hpp"
#include "config/store.hpp"
#include "redis_server.hpp"
#include "screen/serial_screen.hpp"
#include "support/emulation.hpp"

namespace hallorn::screen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A sink that may be written from the driver's threads while the test thread waits on it; the
// mutex guards the list, and each frame wakes the waiter.
class Recorder final : public FrameSink {
 public:
  Error WriteFrame(std::string_view frame) override {
    std::lock_guard lock(mutex_);
    frames_.push_back(HexBytes(frame));
    changed_.notify_all();
    return Error();
  }
  // Waits (at most 10 s) until a frame equal to `hex` arrived; returns
  // every frame so far and forgets them.
  std::vector<std::string> WaitFor(const std::string& hex) {
    std::unique_lock lock(mutex_);
    // A timeout is not reported: the wait just ends and the frames so far are returned. Callers
    // therefore check the result with Contains or search it themselves.
    changed_.wait_for(lock, 10s, [&] {
      return std::find(frames_.begin(), frames_.end(), hex) != frames_.end();
    });
    // Handing the list over leaves an empty one, so the next wait can be satisfied only by frames
    // written later.
    return std::exchange(frames_, {});
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(frames_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> frames_;
};

// Expected frames are built with the same encoder the driver uses, so these tests check which text
// is shown and when. The bytes themselves are pinned down in the frame tests.
std::string TextFrame(std::string_view text) {
  return HexBytes(
      EncodeFrame(kTypeUpdateText, kAddressText, Ucs2Payload(text)));
}
// The change back to the clock page marks the end of a display, so tests wait for it to know that
// a text was taken down.
const std::string kClockPage =
    HexBytes(EncodeFrame(kTypeChangePage, kPageClock, ""));
const std::string kInfoColour =
    HexBytes(EncodeFrame(kTypeUpdateFontColor, kAddressText, kColorWhite));

bool Contains(const std::vector<std::string>& frames, const std::string& hex) {
  return std::find(frames.begin(), frames.end(), hex) != frames.end();
}

// The smaller priority number ranks higher, so preset 3 outranks preset 4. Duration 0 means that
// no timer takes the text down.
constexpr const char* kPresets =
    R"({"screenItems":[{"id":3,"name":"alarm","content":"FIRE","bgColor":"FF0000",)"
    R"("isFlash":false,"duration":0,"action":"","priority":1},)"
    R"({"id":4,"name":"vip","content":"VIP","bgColor":"00FF00","isFlash":false,)"
    R"("duration":0,"action":"","priority":2}]})";
constexpr const char* kCallScreen =
    R"({"mode":"callBoth","bg_color":"0069B5","priority":2,)"
    R"("customCallPresetItems":[{"id":1,"number":"2002","screen_preset":4},)"
    R"({"id":2,"number":"3003","screen_preset":9}]})";

// Runs the real driver against a real Redis server and a store loaded from files; the serial line
// alone is replaced, by the recording sink. Tests publish messages as other processes would and
// then wait for frames.
class Driver : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hallorn-screen-docs-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "font");
    // One test font stands under both file names. The indexes 0 and 1 in deps.fonts pick a
    // different face for each.
    fs::create_symlink(HALLORN_TEST_FONT, dir_ / "font/droidsans.ttf");
    fs::create_symlink(HALLORN_TEST_FONT, dir_ / "font/wqymicroheimono.ttf");
    // A trigger's entry holds either the id of a preset or "Disabled": alarm shows preset 3,
    // play_music shows nothing.
    std::ofstream(dir_ / "speaker.conf")
        << "[system]\nmodel=PW84-R\nfirmware=1.2.3\nis24hourclock=yes\n"
           "[screen_ctrl]\nplay_music=Disabled\nalarm=3\n";
    std::ofstream(dir_ / "schedule.conf")
        << "[screen_preset]\ndata=" << kPresets
        << "\n[call_screen]\ndata=" << kCallScreen << "\n";
    std::ofstream(dir_ / "volctrl.conf") << "";
    std::ofstream(dir_ / ".pppoe_status") << "";
    store_ = std::make_unique<ConfigStore>(dir_.string() + "/");
    store_->LoadConf();
    bus::RedisOptions options;
    options.port = redis_server_.port();
    redis_ = std::make_unique<bus::RedisClient>(options);
    SerialScreenDeps deps;
    deps.store = store_.get();
    deps.redis = redis_.get();
    deps.fonts = {(dir_ / "font").string(), 0, 1};
    deps.sink = &sink_;
    deps.network = [] { return NetworkInfo{}; };  // no address, no MAC
    // Without the clock task no time-of-day frames mix with those the tests look for.
    deps.clock_task = false;
    deps.info_page = info_page_;
    screen_ = std::make_unique<SerialScreenImpl>(std::move(deps));
    screen_->Run();
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
    // against a driver that did not start.
    ASSERT_TRUE(screen_->running());
    if (deps.info_page) {
      // Start-up: the information page, without an address or MAC, ends
      // with the text colour.
      std::vector<std::string> frames = sink_.WaitFor(kInfoColour);
      ASSERT_TRUE(Contains(frames, kInfoColour));
      // The network callback returned no MAC, so the line consists of its label alone.
      EXPECT_TRUE(
          Contains(frames, HexBytes(EncodeFrame(kTypeUpdateText, kAddressMac,
                                                Ucs2Payload("Mac: ")))));
      EXPECT_TRUE(Contains(frames, "EE B1 00 00 03 FF FC FF FF"));
      EXPECT_EQ(frames.back(), kInfoColour);
    }
  }
  void TearDown() override {
    // The driver goes first, while its fonts directory, sink, store and Redis client still exist.
    screen_.reset();
    fs::remove_all(dir_);
  }

  // Publishes until a subscriber took the message (the subscription
  // connects in the background).
  void Publish(std::string_view channel, std::string_view message) {
    // At most 100 tries 50 ms apart, so about five seconds before the test fails.
    for (int i = 0; i < 100; ++i) {
      // Each %b takes a pointer and a length, so the spaces and quotes of a JSON message stay
      // within one argument.
      redisReply* reply = static_cast<redisReply*>(
          redisCommand(direct_.get(), "PUBLISH %b %b", channel.data(),
                       channel.size(), message.data(), message.size()));
      ASSERT_NE(reply, nullptr);
      long long receivers = reply->integer;
      freeReplyObject(reply);
      // PUBLISH answers with the number of clients that received the message. Zero means it
      // reached nobody, so trying again cannot deliver it twice.
      if (receivers > 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "nobody subscribed to " << channel;
  }

  bool info_page_ = false;
  testing_redis::RedisServer redis_server_;
  // A connection of the test's own, separate from the driver's client. It needs the server's port
  // while it is initialised, so it must be declared after redis_server_.
  std::unique_ptr<redisContext, void (*)(redisContext*)> direct_{
      redisConnect("127.0.0.1", redis_server_.port()), redisFree};
  fs::path dir_;
  std::unique_ptr<ConfigStore> store_;
  std::unique_ptr<bus::RedisClient> redis_;
  Recorder sink_;
  std::unique_ptr<SerialScreenImpl> screen_;
};

// The information page of the first seconds, before anything else.
class DriverStartUp : public Driver {
 protected:
  // Set in the constructor because SetUp, which runs after it, already reads the flag.
  DriverStartUp() { info_page_ = true; }
};

// The number is what stands between an optional scheme and the "@", or the end if there is none; a
// port behind the host plays no part.
TEST(CallerNumber, FromThePeerUri) {
  const std::pair<const char*, const char*> cases[] = {
      {"sip:1001@192.0.2.7:5060", "1001"},
      {"sip:1001@192.0.2.7", "1001"},
      {"sip:1001", "1001"},
      {"1001@192.0.2.7", "1001"},  // no scheme
      {"", ""},
  };
  for (auto [uri, number] : cases) EXPECT_EQ(CallerNumber(uri), number) << uri;
}

// The three messages go out without a pause, so the close may arrive while the text is still being
// put up. The text must nevertheless appear, and before the clock page.
TEST_F(Driver, IncomingCallThenClosedBackToBack) {
  Publish("session-channel",
          R"({"type":"CALL_INCOMING","peeruri":"sip:1001@192.0.2.7:5060",)"
          R"("peerdisplayname":"Alice","direction":"incoming"})");
  // A second incoming call while one is shown changes nothing.
  Publish(
      "session-channel",
      R"({"type":"CALL_INCOMING","peeruri":"sip:1002@h","peerdisplayname":"Bob"})");
  Publish("session-channel",
          R"({"type":"CALL_CLOSED","peeruri":"sip:1001@192.0.2.7"})");
  // Waiting for the clock page returns the frames of the whole call in order, which lets the
  // positions be compared below.
  std::vector<std::string> frames = sink_.WaitFor(kClockPage);
  auto text = std::find(frames.begin(), frames.end(), TextFrame("Alice<1001>"));
  auto clock = std::find(frames.begin(), frames.end(), kClockPage);
  EXPECT_NE(text, frames.end());
  EXPECT_LT(text, clock);
  EXPECT_FALSE(Contains(frames, TextFrame("Bob<1002>")));
  EXPECT_FALSE(screen_->IsShowCallIn());
}

TEST_F(Driver, CustomCallPresetsAndUndecodableMessages) {
  // A message that does not decode is dropped, and the subscription has to go on to the next one.
  Publish("session-channel", "not json");
  // 2002 has preset 4; 3003's preset 9 does not exist: the standard display.
  Publish("session-channel",
          R"({"type":"CALL_INCOMING","peeruri":"sip:2002@h"})");
  EXPECT_TRUE(Contains(sink_.WaitFor(TextFrame("VIP")), TextFrame("VIP")));
  Publish("session-channel",
          R"({"type":"CALL_CLOSED","peeruri":"sip:2002@h"})");
  // The first call must be off the screen before the next is published, since an incoming call is
  // ignored while another is shown. The wait also discards the first call's frames.
  sink_.WaitFor(kClockPage);
  Publish(
      "session-channel",
      R"({"type":"CALL_INCOMING","peeruri":"sip:3003@h","peerdisplayname":"Carol"})");
  EXPECT_TRUE(Contains(sink_.WaitFor(TextFrame("Carol<3003>")),
                       TextFrame("Carol<3003>")));
}

TEST_F(Driver, TriggersByNameAndById) {
  Publish("screen-channel",
          R"({"name":"alarm","action":"On"})");  // no such field
  Publish("screen-channel",
          R"({"name":"PlayMusic","action":"On"})");  // Disabled
  // Trigger names are case-sensitive, so the earlier "alarm" matched nothing, but the action is
  // not: "on" works here and "ON" in a later test. Alarm leads to preset 3 and its text FIRE.
  Publish("screen-channel", R"({"name":"Alarm","action":"on"})");
  std::vector<std::string> frames = sink_.WaitFor(TextFrame("FIRE"));
  EXPECT_TRUE(Contains(frames, TextFrame("FIRE")));
  // Preset 4 (priority 2) cannot end preset 3 (priority 1).
  Publish("screen-channel", R"({"id":4,"action":"Off"})");
  // FIRE has no duration, so the clock page awaited next can come only from an Off message.
  Publish("screen-channel", R"({"id":3,"action":"Off"})");
  frames = sink_.WaitFor(kClockPage);
  EXPECT_EQ(std::count(frames.begin(), frames.end(), kClockPage), 1);
}

TEST_F(Driver, UpdatesReplaceTheConfigurationInUse) {
  TriggerTable triggers;
  triggers[1] = "4";  // Alarm
  screen_->UpdateFields(triggers);
  EXPECT_EQ(screen_->Triggers()[0], "Disabled");  // empty entries keep theirs
  // This preset takes the place of the loaded one with id 4, so the Alarm trigger, now pointing to
  // 4, shows NEW instead of VIP.
  screen_->UpdateScreenInfo({ScreenItem{.id = 4,
                                        .name = "",
                                        .content = "NEW",
                                        .bgColor = "",
                                        .isFlash = false,
                                        .duration = 0,
                                        .action = "",
                                        .priority = 1}});
  // The empty list removes the custom preset of 2002, and the mode "callNumber" shows the bare
  // number without a name or angle brackets.
  screen_->UpdateCalltoScreen("callNumber", "", 3, {});
  Publish("screen-channel", R"({"name":"Alarm","action":"ON"})");
  EXPECT_TRUE(Contains(sink_.WaitFor(TextFrame("NEW")), TextFrame("NEW")));
  // NEW has priority 1 and the call will have 3, so the call would be refused while NEW is still
  // on show.
  screen_->CancelShowTextAndWait(true, true, DefaultDisplayRequest());
  Publish("session-channel",
          R"({"type":"CALL_INCOMING","peeruri":"sip:2002@h"})");
  EXPECT_TRUE(Contains(sink_.WaitFor(TextFrame("2002")), TextFrame("2002")));
}

// SetUp has already checked the page itself; here a call must still get through after it. Without
// a display name the text is the number in its brackets, "<1001>".
TEST_F(DriverStartUp, InformationPageFirst) {
  Publish("session-channel",
          R"({"type":"CALL_INCOMING","peeruri":"sip:1001@h"})");
  EXPECT_TRUE(
      Contains(sink_.WaitFor(TextFrame("<1001>")), TextFrame("<1001>")));
}

TEST(DriverFonts, AFontThatCannotBeLoadedEndsTheService) {
  GTEST_FLAG_SET(death_test_style,
                 testing_support::DeathTestStyleWithThreads());
  Recorder sink;
  SerialScreenDeps deps;
  deps.sink = &sink;
  deps.fonts = {"/nonexistent", 0, 0};
  // Run is executed in a child process, which must exit with code 1 and print the message to
  // standard error; the test process itself continues.
  EXPECT_EXIT(SerialScreenImpl(std::move(deps)).Run(),
              testing::ExitedWithCode(1), "Failed to load English font");
}

// With no sink and a device that cannot be opened, Run returns without starting. Each request
// afterwards must return too, even CancelShowTextAndWait, which has no display to wait for.
TEST(DriverWithoutLink, RequestsDoNothing) {
  SerialScreenDeps deps;
  deps.device = "/nonexistent/ttyS0";
  SerialScreenImpl screen(std::move(deps));
  screen.Run();
  EXPECT_FALSE(screen.running());
  screen.ShowText(DefaultDisplayRequest());
  screen.CancelShowTextAndWait(true, true, DefaultDisplayRequest());
  screen.Set24Hour(true);
  screen.ShowStart();
}

}  // namespace
}  // namespace hallorn::screen
