// The serial screen driver of the screen model: the link, the clock page,
// the text page with its display priority, the information page at
// start-up, and the reaction to calls (session-channel) and trigger events
// (screen-channel).
//
// Thread-safety: every public operation may be called from any thread.
// Display requests go through the display's one ordered queue; the clock
// has its own lock; the presets, the call display and the trigger table are
// immutable snapshots swapped under a lock, so an event task always reads a
// whole record. The destructor stops and joins every thread of the driver.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "device/net.hpp"
#include "screen/clock_face.hpp"
#include "screen/display.hpp"
#include "screen/fonts.hpp"
#include "screen/records.hpp"
#include "screen/serial_port.hpp"

namespace hallorn {
class ConfigStore;
namespace bus {
class RedisClient;
class Subscription;
}  // namespace bus
}  // namespace hallorn

namespace hallorn::screen {

// The trigger table: for each trigger the id of the preset it shows, as
// decimal text, or "Disabled". In the order and with the names that
// screen-channel messages use.
inline constexpr size_t kTriggerCount = 11;
inline constexpr std::array<std::string_view, kTriggerCount> kTriggerNames = {
    "PlayMusic", "Alarm",   "Screen1", "Screen2", "Screen3", "Screen4",
    "Screen5",   "Screen6", "Screen7", "Screen8", "Screen9"};
using TriggerTable = std::array<std::string, kTriggerCount>;

// The caller number of a SIP URI: the second ":"-separated field, cut at
// its first "@" ("sip:1001@192.0.2.7:5060" gives "1001"); without ":" the
// whole text cut at its first "@".
std::string CallerNumber(std::string_view peer_uri);

struct SerialScreenDeps {
  ConfigStore* store = nullptr;
  bus::RedisClient* redis = nullptr;  // none: no event subscriptions
  std::string device = kSerialDevice;
  FontSettings fonts = DefaultFontSettings();
  // Frames go here instead of the device when set (tests).
  FrameSink* sink = nullptr;
  // Address and MAC for the information page; GetNetworkInfo by default.
  std::function<NetworkInfo()> network;
  // Runs the clock task; off in tests that tick the clock themselves.
  bool clock_task = true;
  // Shows the information page at start-up; off in tests of other things.
  bool info_page = true;
};

class SerialScreenImpl {
 public:
  explicit SerialScreenImpl(SerialScreenDeps deps);
  ~SerialScreenImpl();
  SerialScreenImpl(const SerialScreenImpl&) = delete;
  SerialScreenImpl& operator=(const SerialScreenImpl&) = delete;

  // Opens the link (an error, logged, when it cannot), loads the fonts (a
  // font that cannot be loaded ends the process), reads the presets, the
  // call display, the triggers and the clock mode, subscribes to both
  // channels and queues the information page.
  Error Init();
  // Init, then the clock and the two event tasks. Nothing runs when Init
  // failed; the operations below then do nothing.
  void Run();
  bool running() const { return running_; }

  // Display requests, queued in order.
  void ShowText(ScreenItem item);
  void CancelShowText(bool to_clock, bool reset_priority, ScreenItem item);
  // The same, returning once the cancel has run.
  void CancelShowTextAndWait(bool to_clock, bool reset_priority,
                             ScreenItem item);
  void ShowStart();
  void Set24Hour(bool on);
  // One clock tick at the present local time (the clock task's step).
  void TickClock();

  void UpdateScreenInfo(std::vector<ScreenItem> items);
  void UpdateCalltoScreen(std::string mode, std::string bg_color,
                          int64_t priority,
                          std::vector<CustomCallPresetItem> items);
  // Takes every non-empty entry of `source`.
  void UpdateFields(const TriggerTable& source);

  // One message of each channel, as the event tasks handle them.
  void HandleSipEvent(std::string_view payload);
  void HandlePresetEvent(std::string_view payload);

  bool IsShowCallIn() const { return show_call_in_; }
  TriggerTable Triggers();

 private:
  std::shared_ptr<const ScreenInfo> Presets();
  std::shared_ptr<const CalltoScreen> CallDisplay();
  void EventLoop(bus::Subscription* subscription,
                 void (SerialScreenImpl::*handle)(std::string_view));
  void ClockLoop();
  InfoPage ReadInfoPage();

  SerialScreenDeps deps_;
  bool running_ = false;
  std::unique_ptr<SerialPort> port_;
  FrameSink* sink_ = nullptr;  // port_ or the injected sink
  std::unique_ptr<ScreenFonts> fonts_;
  std::unique_ptr<ClockFace> clock_;
  std::unique_ptr<Display> display_;

  std::mutex config_mutex_;
  std::shared_ptr<const ScreenInfo> presets_;
  std::shared_ptr<const CalltoScreen> call_display_;
  std::shared_ptr<const TriggerTable> triggers_;
  // Written by the call event task only.
  std::atomic<bool> show_call_in_{false};

  std::unique_ptr<bus::Subscription> sessions_;
  std::unique_ptr<bus::Subscription> presets_channel_;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<std::thread> tasks_;
};

}  // namespace hallorn::screen
