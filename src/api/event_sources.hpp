// Events that come from outside the service's requests: calls (the SIP user
// agent's session-channel messages), registration changes of the three SIP
// accounts and the broadcast channel going online or offline (both looked
// at every 2 s, as the dashboard reads them). One thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "api/context.hpp"

namespace hallorn::bus {
class Subscription;
}

namespace hallorn::api {

class EventSources {
 public:
  static constexpr std::chrono::seconds kPollPeriod{2};

  explicit EventSources(const ApiContext* ctx);
  ~EventSources();  // Stop
  EventSources(const EventSources&) = delete;
  EventSources& operator=(const EventSources&) = delete;

  void Run();
  void Stop();

 private:
  void Loop();
  void Poll();

  const ApiContext* const ctx_;
  std::unique_ptr<bus::Subscription> calls_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // The last state published, as its event data.
  std::string registration_[3];
  std::string channel_;
};

// An operation-log line of the broadcast channel ("category,operation,
// detail") as a broadcast_command event's data.
std::string BroadcastCommandEvent(std::string_view line);

}  // namespace hallorn::api
