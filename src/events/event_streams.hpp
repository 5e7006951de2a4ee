// Server-Sent Event streams of the event hub: at most 16 open replies, all
// written by one thread of their own, so that a waiting stream holds no
// handler thread. A stream whose client does not read is skipped (its
// queue fills and the events beyond it are counted and reported as lost)
// instead of holding the writer or the producers; every 15 s a stream with
// nothing to say gets a comment line, which also finds clients that left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "events/event_hub.hpp"
#include "http/message.hpp"

namespace hallorn::events {

inline constexpr size_t kMaxStreams = 16;
// Events one stream may have waiting for its client.
inline constexpr size_t kStreamQueue = 1024;
inline constexpr std::chrono::seconds kKeepAlive{15};

class EventStreams {
 public:
  explicit EventStreams(EventHub* hub);
  ~EventStreams();
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  struct Resume {
    uint64_t after = 0;
    // The client's last event came from an earlier run: what happened
    // since is unknown, so the stream opens with a gap event.
    bool other_run = false;
  };
  // Turns the reply `w` of a deferred route into a stream of the events
  // matching `filter` (first those after `resume`, from the ring). False,
  // with nothing written, when 16 streams are open or the service stops.
  bool Open(http::ResponseWriter& w, TypeFilter filter,
            std::optional<Resume> resume);

  // Ends every stream (their replies end cleanly) and the writer thread;
  // later Opens are refused.
  void Stop();
  size_t open() const;

  // One event as a stream carries it; its id names the run
  // ("<boot id>-<event id>"), so that a Last-Event-ID tells a restart.
  static std::string Format(const Event& e, std::string_view boot_id);

 private:
  struct Stream;
  void Run();
  // Writes what `s` has for its client; false when the client is gone.
  bool Serve(Stream& s, std::chrono::steady_clock::time_point now,
             bool* congested);

  // What wakes the writer: shared with the subscriptions' wake callbacks,
  // which a producer may still hold for a moment after the streams end.
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    bool stopping = false;
    void Wake();
  };

  EventHub* const hub_;
  const std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
  mutable std::mutex mu_;  // the streams and the thread
  bool stopping_ = false;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::thread thread_;  // started with the first stream
};

}  // namespace hallorn::events
