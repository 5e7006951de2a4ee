#include "api/event_sources.hpp"

#include <boost/describe.hpp>

#include "api/device_info.hpp"
#include "api/events.hpp"
#include "bus/redis.hpp"
#include "json/codec.hpp"

namespace hallorn::api {

namespace {

struct RegistrationEvent {
  int64_t account = 0;  // 1 to 3
  std::string sip_address;
  std::string status;  // "disable", "unregister", "ok", "fail", "unknown"
  std::string cause;   // why it is not registered; "" while it is
};
BOOST_DESCRIBE_STRUCT(RegistrationEvent, (),
                      (account, sip_address, status, cause))

struct ChannelEvent {
  bool active = false;
  int64_t channel = 0;
  std::string status;  // "online", "offline"
  int64_t volume = 0;
};
BOOST_DESCRIBE_STRUCT(ChannelEvent, (), (active, channel, status, volume))

struct MessageEvent {
  std::string message;
};
BOOST_DESCRIBE_STRUCT(MessageEvent, (), (message))

struct OperationEvent {
  std::string category;
  std::string operation;
  std::string detail;
};
BOOST_DESCRIBE_STRUCT(OperationEvent, (), (category, operation, detail))

constexpr const char* kAccounts[] = {"account_info_1", "account_info_2",
                                     "account_info_3"};

}  // namespace

std::string BroadcastCommandEvent(std::string_view line) {
  OperationEvent e;
  size_t first = line.find(',');
  size_t second =
      first == std::string_view::npos ? first : line.find(',', first + 1);
  e.category = std::string(line.substr(0, first));
  if (first != std::string_view::npos) {
    e.operation = std::string(line.substr(first + 1, second - first - 1));
  }
  if (second != std::string_view::npos) {
    e.detail = std::string(line.substr(second + 1));
  }
  return json::EncodeJson(e);
}

EventSources::EventSources(const ApiContext* ctx) : ctx_(ctx) {}

EventSources::~EventSources() { Stop(); }

void EventSources::Run() {
  if (ctx_->events == nullptr || thread_.joinable()) return;
  if (ctx_->redis != nullptr) {
    calls_ = ctx_->redis->Subscribe(std::string(bus::kSessionChannel));
  }
  thread_ = std::thread([this] { Loop(); });
}

void EventSources::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void EventSources::Loop() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next_poll = Clock::now();
  while (!stopping_) {
    Clock::time_point now = Clock::now();
    if (now >= next_poll) {
      Poll();
      next_poll = now + kPollPeriod;
    }
    // Short waits: a stop is seen within a moment.
    auto wait = std::min<Clock::duration>(next_poll - Clock::now(),
                                          std::chrono::milliseconds(250));
    if (!calls_) {
      std::this_thread::sleep_for(wait);
      continue;
    }
    std::optional<std::string> message = calls_->Next(
        std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    if (!message) continue;
    // The user agent's call event as it sent it, when it is a JSON object.
    Result<boost::json::value> parsed = json::ParseJson(*message);
    if (parsed.ok() && parsed->is_object()) {
      Emit(*ctx_, "call", std::move(*message));
    } else {
      Emit(*ctx_, "call", json::EncodeJson(MessageEvent{*message}));
    }
  }
}

void EventSources::Poll() {
  for (int i = 0; i < 3; ++i) {
    // Read without creating keys: a poll must never change what the next
    // save writes.
    SipStatus s = AccountStatus(*ctx_, kAccounts[i], /*peek=*/true);
    // While registered the call status rides along: calls have events of
    // their own.
    std::string data = json::EncodeJson(RegistrationEvent{
        i + 1, s.sip_address, s.status, s.status == "ok" ? "" : s.call_status});
    if (data != registration_[i]) {
      registration_[i] = data;
      Emit(*ctx_, "registration", std::move(data));
    }
  }
  ChannelStatus c = ReadChannelStatus(*ctx_, /*peek=*/true);
  // The volume has an event per command of its own; a change of it alone
  // is not a change of the channel's state.
  std::string state =
      json::EncodeJson(ChannelEvent{c.active, c.channel, c.channel_status, 0});
  if (state != channel_) {
    channel_ = state;
    Emit(*ctx_, "broadcast_channel",
         json::EncodeJson(ChannelEvent{c.active, c.channel, c.channel_status,
                                       c.tempVolume}));
  }
}

}  // namespace hallorn::api
