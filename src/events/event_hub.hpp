// The service's event hub: what happened on the device (calls, registration,
// volumes, commands, settings saved...) as typed events for integrators.
// Each event has an id that only grows within one run of the service (with
// the run's boot id a client tells a restart), the time, a type and a small
// JSON object. The last 10,000 stay in a ring for readers that resume or
// poll; subscribers (event streams, the MQTT client, webhooks) get each new
// event through a bounded queue of their own.
//
// Producers never wait for consumers: Publish takes the hub's lock for the
// ring and the subscribers' queues (each a short push or a count of a lost
// event) and wakes a consumer through a callback that must not block.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hallorn::events {

struct Event {
  uint64_t id = 0;
  int64_t time_ms = 0;  // since the epoch
  std::string type;
  std::string data;  // a JSON object's text
  // The event as every reader gets it, made once at Publish:
  // {"id":…,"boot_id":"…","time":"2026-12-18T04:00:00.123Z","type":"…",
  //  "data":{…}}
  std::string json;
};
using EventPtr = std::shared_ptr<const Event>;

inline constexpr size_t kRingCapacity = 10000;

// The types a reader wants, from a comma-separated list ("" for all).
class TypeFilter {
 public:
  TypeFilter() = default;
  explicit TypeFilter(std::string_view list);
  bool Matches(std::string_view type) const;
  bool all() const { return types_.empty(); }

 private:
  std::vector<std::string> types_;
};

class EventHub;

// One consumer's queue of new events. Take and Close from the consumer's
// thread(s); the hub fills it.
class Subscription {
 public:
  struct Batch {
    // Events lost to a full queue before the first of `events` (or before
    // the next one when `events` is empty).
    uint64_t lost = 0;
    std::vector<EventPtr> events;
  };
  // What queued up since the last Take.
  Batch Take();
  // Stops delivery; the hub forgets the subscription (as it does once the
  // last reference is dropped).
  void Close() { closed_ = true; }
  bool closed() const { return closed_.load(); }
  const TypeFilter& filter() const { return filter_; }

 private:
  friend class EventHub;
  Subscription(TypeFilter filter, size_t limit, std::function<void()> wake)
      : filter_(std::move(filter)), limit_(limit), wake_(std::move(wake)) {}
  // From the hub, under its lock; returns whether to wake the consumer.
  bool Offer(const EventPtr& event);
  bool taken_empty_ = true;  // the consumer took all: the next offer wakes

  const TypeFilter filter_;
  const size_t limit_;
  const std::function<void()> wake_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::deque<EventPtr> queue_;
  uint64_t lost_ = 0;
};

class EventHub {
 public:
  using Clock = std::function<int64_t()>;  // milliseconds since the epoch
  static int64_t WallClock();

  explicit EventHub(size_t capacity = kRingCapacity, Clock clock = WallClock);
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // This run's id: random, the same for every event of the run.
  const std::string& boot_id() const { return boot_id_; }
  // The id of the latest event; 0 before the first.
  uint64_t last_id() const;

  // Adds an event; `data` must be a JSON object's text. Returns its id.
  uint64_t Publish(std::string_view type, std::string data);

  struct Page {
    // The ring no longer holds every matching event after the one asked
    // for: some were missed.
    bool gap = false;
    std::vector<EventPtr> events;  // oldest first
    uint64_t last_id = 0;          // the hub's latest id when read
  };
  // Events with an id above `after` that match `filter`, oldest first, at
  // most `limit`.
  Page After(uint64_t after, size_t limit, const TypeFilter& filter) const;

  // A queue of at most `limit` events for every later event matching
  // `filter`; `wake` is called (on the producer's thread, must not block)
  // when the queue had been taken empty and gets an event. With `after`,
  // `backlog` is filled in the same step with the ring's events after it
  // (at most the ring), so that nothing is missed or seen twice between
  // the two.
  std::shared_ptr<Subscription> Subscribe(TypeFilter filter, size_t limit,
                                          std::function<void()> wake,
                                          uint64_t after = UINT64_MAX,
                                          Page* backlog = nullptr);
  size_t subscribers() const;

 private:
  Page AfterLocked(uint64_t after, size_t limit,
                   const TypeFilter& filter) const;

  const size_t capacity_;
  const Clock clock_;
  const std::string boot_id_;
  mutable std::mutex mu_;
  std::deque<EventPtr> ring_;  // oldest first
  uint64_t next_id_ = 1;
  std::vector<std::weak_ptr<Subscription>> subscribers_;
};

}  // namespace hallorn::events
