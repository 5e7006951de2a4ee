/*
 * Connects the screen to the rest of the program: it turns call and trigger messages and direct
 * requests into display work, and keeps the clock page ticking. Init opens the link and builds
 * what the threads use; Run starts those threads only once Init has succeeded. A message travels
 * from its subscription through EventLoop to a handler, which looks up a preset or builds an item
 * and passes it to the display. Handlers read presets, call display and triggers from snapshots,
 * which the update methods replace as a whole under config_mutex_. The destructor raises
 * stopping_, joins the threads and only then drops the display.
 */
#include "screen/serial_screen.hpp"

#include <chrono>
#include <ctime>

#include "bus/redis.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/store.hpp"
#include "json/codec.hpp"
#include "json/record_format.hpp"

namespace hallorn::screen {

namespace {

// A cancel the caller waits for: at most a flashing round, the cancel's own
// frames and the requests queued before it.
constexpr milliseconds kCancelWaitLimit{5000};
// The wait passed to each Next call. EventLoop looks at stopping_ only between waits, so a longer
// interval would also make the destructor slower.
constexpr milliseconds kPollInterval{200};

// The INI keys of the trigger table, in its order.
struct TriggerKey {
  const char* section;
  const char* key;
};
// Entry i fills triggers[i], which HandlePresetEvent finds by kTriggerNames[i], so both tables
// must keep one order: index 2 reads "screen1" here and answers to "Screen1" there.
constexpr TriggerKey kTriggerKeys[kTriggerCount] = {
    {"screen_ctrl", "play_music"},   {"screen_ctrl", "alarm"},
    {"multicast_player", "screen1"}, {"multicast_player", "screen2"},
    {"multicast_player", "screen3"}, {"multicast_player", "screen4"},
    {"multicast_player", "screen5"}, {"multicast_player", "screen6"},
    {"multicast_player", "screen7"}, {"multicast_player", "screen8"},
    {"multicast_player", "screen9"}};

// The result points into `presets`, so a caller must hold that snapshot for as long as it uses the
// item. With duplicate ids the first one wins.
const ScreenItem* FindPreset(const ScreenInfo& presets, int64_t id) {
  for (const ScreenItem& item : presets.screenItems) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// The preset shown for a caller instead of the standard call display.
const ScreenItem* CustomPreset(const CalltoScreen& call,
                               const ScreenInfo& presets,
                               std::string_view number) {
  for (const CustomCallPresetItem& custom : call.customCallPresetItems) {
    if (custom.number == number) {
      // The first entry for the number decides. If its preset does not exist the result is null,
      // and the caller falls back to the standard call display.
      return FindPreset(presets, custom.screen_preset);
    }
  }
  return nullptr;
}

bool IsOnAction(std::string_view action) {
  return action == "On" || action == "on" || action == "ON";
}

}  // namespace

std::string CallerNumber(std::string_view peer_uri) {
  size_t colon = peer_uri.find(':');
  // Without a scheme the whole text stands for the user part.
  std::string_view field = peer_uri;
  if (colon != std::string_view::npos) {
    field = peer_uri.substr(colon + 1);
    // A find that fails gives npos, which substr takes as "up to the end", so a missing second ":"
    // or "@" needs no branch of its own.
    field = field.substr(0, field.find(':'));
  }
  return std::string(field.substr(0, field.find('@')));
}

SerialScreenImpl::SerialScreenImpl(SerialScreenDeps deps)
    : deps_(std::move(deps)),
      presets_(std::make_shared<ScreenInfo>()),
      call_display_(std::make_shared<CalltoScreen>()),
      triggers_(std::make_shared<TriggerTable>()) {
  if (!deps_.network) deps_.network = [] { return GetNetworkInfo(); };
}

SerialScreenImpl::~SerialScreenImpl() {
  {
    // Setting the flag under the mutex keeps ClockLoop from missing the wake-up between testing
    // its predicate and going to sleep.
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  for (std::thread& t : tasks_) t.join();
  // The display goes before the port it writes to.
  display_.reset();
}

Error SerialScreenImpl::Init() {
  if (deps_.sink) {
    // An injected sink is borrowed: it must outlive this object, and port_ stays empty.
    sink_ = deps_.sink;
  } else {
    Result<std::unique_ptr<SerialPort>> port = SerialPort::Open(deps_.device);
    if (!port.ok()) {
      LogError("打开屏幕串口失败: %v", port.error());
      return port.error();
    }
    port_ = std::move(*port);
    sink_ = port_.get();
  }
  ScreenFonts::LoadError font_error;
  fonts_ = ScreenFonts::Load(deps_.fonts, &font_error);
  if (!fonts_) {
    if (font_error.english) {
      LogFatal("Failed to load English font: %v", font_error.error);
    }
    LogFatal("Failed to load other language font: %v", font_error.error);
  }

  ConfigStore& store = *deps_.store;
  ScreenInfo presets;
  // An empty value keeps the defaults. Text that does not decode is logged and start-up goes on,
  // so a bad preset list does not cost the clock or the link.
  std::string data = store.ParseSchedulerIni("screen_preset", "data");
  if (!data.empty()) {
    if (Error e = json::DecodeJson(data, presets)) {
      LogError("screen_preset data: %v", e);
    }
  }
  CalltoScreen call;
  data = store.ParseSchedulerIni("call_screen", "data");
  if (!data.empty()) {
    if (Error e = json::DecodeJson(data, call)) {
      LogError("screen_preset data: %v", e);
    }
  }
  TriggerTable triggers;
  for (size_t i = 0; i < kTriggerCount; ++i) {
    triggers[i] =
        store.ParseSpeakerIni(kTriggerKeys[i].section, kTriggerKeys[i].key);
  }
  {
    std::lock_guard lock(config_mutex_);
    presets_ = std::make_shared<const ScreenInfo>(std::move(presets));
    call_display_ = std::make_shared<const CalltoScreen>(std::move(call));
    triggers_ = std::make_shared<const TriggerTable>(std::move(triggers));
  }
  clock_ = std::make_unique<ClockFace>(
      sink_, IniBool(store.ParseSpeakerIni("system", "is24hourclock")));
  show_call_in_ = false;

  if (deps_.redis) {
    sessions_ = deps_.redis->Subscribe(std::string(bus::kSessionChannel));
    presets_channel_ = deps_.redis->Subscribe(std::string(bus::kScreenChannel));
  }
  // The display's width callback keeps this raw pointer, so fonts_ must live longer than display_;
  // the destructor's explicit reset of the display ensures that.
  ScreenFonts* fonts = fonts_.get();
  display_ = std::make_unique<Display>(DisplayDeps{
      .sink = sink_,
      .clock = &SteadyDisplayClock(),
      .char_width = [fonts](char32_t c) { return fonts->CharWidth(c); }});
  if (deps_.info_page) display_->StartInfoPage(ReadInfoPage());
  return Error();
}

InfoPage SerialScreenImpl::ReadInfoPage() {
  NetworkInfo network = deps_.network();
  ConfigStore& store = *deps_.store;
  return InfoPage{
      .model = "Model: " + store.ParseSpeakerIni("system", "model"),
      .ip = "IP: " + network.ip,
      .mac = "Mac: " + network.mac,
      .version = "Version: " + store.ParseSpeakerIni("system", "firmware")};
}

void SerialScreenImpl::Run() {
  if (Init()) return;
  // Set only after Init has succeeded, so ShowStart cannot reach a null sink_.
  running_ = true;
  if (clock_->Is24Hour()) {
    SendSerialCommand(sink_, kTypeUpdateIcon, kAddressHalfDay,
                      std::string(1, '\x02'));
  }
  // Threads start last, when the clock, display and subscriptions they use are in place. Without a
  // Redis client both subscriptions are null and no event task starts.
  if (deps_.clock_task) tasks_.emplace_back(&SerialScreenImpl::ClockLoop, this);
  if (sessions_) {
    tasks_.emplace_back(&SerialScreenImpl::EventLoop, this, sessions_.get(),
                        &SerialScreenImpl::HandleSipEvent);
  }
  if (presets_channel_) {
    tasks_.emplace_back(&SerialScreenImpl::EventLoop, this,
                        presets_channel_.get(),
                        &SerialScreenImpl::HandlePresetEvent);
  }
}

void SerialScreenImpl::ClockLoop() {
  std::unique_lock lock(stop_mutex_);
  while (!stopping_) {
    // The tick runs without stop_mutex_, so a slow serial write does not keep the destructor or
    // the event tasks waiting for the lock.
    lock.unlock();
    TickClock();
    lock.lock();
    // The next tick right after the next second begins.
    auto now = std::chrono::system_clock::now();
    // Aiming at the second boundary each time stops the tick's own run time from adding up as
    // drift. At 12:00:00.300 the target is 12:00:01.002, a wait of 702 ms; the extra 2 ms keep a
    // slightly early wake-up from showing the old second again.
    auto next = std::chrono::floor<std::chrono::seconds>(now) +
                std::chrono::seconds(1) + milliseconds(2);
    stop_cv_.wait_for(lock, next - now, [this] { return stopping_; });
  }
}

void SerialScreenImpl::TickClock() {
  if (!clock_) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  clock_->Tick(local);
}

void SerialScreenImpl::EventLoop(
    bus::Subscription* subscription,
    void (SerialScreenImpl::*handle)(std::string_view)) {
  // Messages of one subscription are handled one after another on its own thread, so a handler
  // that blocks delays the next message of that channel, and also the join in the destructor.
  for (;;) {
    {
      std::lock_guard lock(stop_mutex_);
      if (stopping_) return;
    }
    std::optional<std::string> message = subscription->Next(kPollInterval);
    if (message) (this->*handle)(*message);
  }
}

void SerialScreenImpl::ShowText(ScreenItem item) {
  if (display_) display_->ShowText(std::move(item));
}

void SerialScreenImpl::CancelShowText(bool to_clock, bool reset_priority,
                                      ScreenItem item) {
  if (display_) {
    display_->CancelShowText(to_clock, reset_priority, std::move(item));
  }
}

void SerialScreenImpl::CancelShowTextAndWait(bool to_clock, bool reset_priority,
                                             ScreenItem item) {
  if (display_) {
    display_->CancelShowTextAndWait(to_clock, reset_priority, std::move(item),
                                    kCancelWaitLimit);
  }
}

void SerialScreenImpl::ShowStart() {
  // This frame goes straight to the sink and does not pass through the display's queue, so it is
  // not ordered with pending requests.
  if (running_) SendSerialCommand(sink_, kTypeChangePage, kPageStart, "");
}

void SerialScreenImpl::Set24Hour(bool on) {
  if (clock_) clock_->Set24Hour(on);
}

std::shared_ptr<const ScreenInfo> SerialScreenImpl::Presets() {
  // Only the pointer is copied under the lock. A reader keeps its old snapshot alive even if an
  // update replaces it meanwhile.
  std::lock_guard lock(config_mutex_);
  return presets_;
}

std::shared_ptr<const CalltoScreen> SerialScreenImpl::CallDisplay() {
  std::lock_guard lock(config_mutex_);
  return call_display_;
}

TriggerTable SerialScreenImpl::Triggers() {
  std::lock_guard lock(config_mutex_);
  return *triggers_;
}

void SerialScreenImpl::UpdateScreenInfo(std::vector<ScreenItem> items) {
  auto next = std::make_shared<ScreenInfo>();
  next->screenItems = std::move(items);
  std::lock_guard lock(config_mutex_);
  presets_ = std::move(next);
}

void SerialScreenImpl::UpdateCalltoScreen(
    std::string mode, std::string bg_color, int64_t priority,
    std::vector<CustomCallPresetItem> items) {
  auto next = std::make_shared<CalltoScreen>(CalltoScreen{
      std::move(mode), std::move(bg_color), priority, std::move(items)});
  std::lock_guard lock(config_mutex_);
  call_display_ = std::move(next);
}

void SerialScreenImpl::UpdateFields(const TriggerTable& source) {
  // The lock covers the copy, the merge and the swap; otherwise two concurrent updates could start
  // from the same table and one would be lost.
  std::lock_guard lock(config_mutex_);
  auto next = std::make_shared<TriggerTable>(*triggers_);
  for (size_t i = 0; i < kTriggerCount; ++i) {
    // Empty means "leave as it is", so a source with only index 1 set to "4" changes Alarm alone.
    // A trigger is switched off with "Disabled", not with an empty text.
    if (!source[i].empty()) (*next)[i] = source[i];
  }
  triggers_ = std::move(next);
}

void SerialScreenImpl::HandleSipEvent(std::string_view payload) {
  SipEventInfo event;
  if (Error e = json::DecodeJson(payload, event)) {
    LogError("Error decoding JSON: %v", e);
    return;
  }
  LogInfo("Received message:%+v", event);
  bool incoming = event.type == "CALL_INCOMING";
  if (!incoming && event.type != "CALL_CLOSED") return;
  // While one call is marked as shown, further incoming calls are ignored until a CALL_CLOSED
  // clears the mark. A CALL_CLOSED is not filtered this way and leads to a cancel even if nothing
  // was marked.
  if (incoming && show_call_in_) return;
  show_call_in_ = incoming;
  std::string number = CallerNumber(event.peeruri);
  // Both snapshots stay in local variables to the end of the method because `preset` points into
  // one of them.
  std::shared_ptr<const CalltoScreen> call = CallDisplay();
  std::shared_ptr<const ScreenInfo> presets = Presets();
  const ScreenItem* preset = CustomPreset(*call, *presets, number);
  if (incoming) {
    if (preset) {
      ShowText(*preset);
      return;
    }
    ScreenItem item;
    item.id = -1;
    item.bgColor = call->bg_color;
    item.duration = 0;  // until the call is closed
    item.priority = call->priority;
    // With name "Front" and number "1001", callBoth shows "Front<1001>" and callNumber "1001". Any
    // other mode, an empty one included, shows the name.
    if (call->mode == "callBoth") {
      item.content = event.peerdisplayname + "<" + number + ">";
    } else if (call->mode == "callNumber") {
      item.content = number;
    } else {
      item.content = event.peerdisplayname;
    }
    ShowText(std::move(item));
    return;
  }
  // The next message waits for the cancel.
  if (preset) {
    CancelShowTextAndWait(true, true, *preset);
  } else {
    ScreenItem item;
    // With no preset, the cancel item carries just the configured call priority, the same field
    // the standard call display is given.
    item.priority = call->priority;
    CancelShowTextAndWait(true, true, std::move(item));
  }
}

void SerialScreenImpl::HandlePresetEvent(std::string_view payload) {
  RedisScreenInfo event;
  if (Error e = json::DecodeJson(payload, event)) {
    LogError("Error decoding redisScreenInfo JSON: %v", e);
    return;
  }
  LogInfo("Received message:%+v", event);
  std::shared_ptr<const ScreenInfo> presets = Presets();
  const ScreenItem* preset = nullptr;
  bool by_name = false;
  // A positive id selects the preset directly and the name is not looked at. Otherwise the name
  // goes through the trigger table: "Alarm" with the entry "4" selects the preset whose id is 4.
  if (event.id > 0) {
    preset = FindPreset(*presets, event.id);
  } else {
    TriggerTable triggers = Triggers();
    for (size_t i = 0; i < kTriggerCount; ++i) {
      LogInfo("fieldName: %+v", kTriggerNames[i]);
      if (kTriggerNames[i] != event.name) continue;
      LogInfo("fieldValueStr: %+v", triggers[i]);
      // A disabled trigger leaves `preset` null, so its message neither shows nor cancels
      // anything.
      if (triggers[i] != "Disabled") {
        preset = FindPreset(*presets, ParseInt(triggers[i]));
        by_name = true;
      }
      break;
    }
  }
  if (!preset) return;
  // Whatever is not one of the three spellings of "on" cancels, an empty action included.
  if (IsOnAction(event.action)) {
    ShowText(*preset);
    return;
  }
  if (by_name) LogInfo("item.Priority:%+v", preset->priority);
  CancelShowText(true, true, *preset);
}

}  // namespace hallorn::screen
