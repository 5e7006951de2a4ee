/*
 * Numbers published events, keeps the latest in a bounded ring and hands them to subscribers
 * through bounded queues. Publish renders the JSON once, and the ring and the queues share that
 * one event. Consumers are told of news by their wake callback and collect it with Take, while
 * After reads the ring without a subscription. The hub's lock guards numbering, ring and
 * subscriber list, and is taken before a subscription's own lock.
 */
#include "events/event_hub.hpp"

#include <algorithm>
#include <chrono>
#include <random>

#include "common/text.hpp"
#include "common/utc_time.hpp"
#include "json/codec.hpp"

namespace hallorn::events {

namespace {

// 8 random bytes as hex: enough to tell runs apart, short in every event.
std::string NewBootId() {
  std::random_device random;
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>(random() & 0xFF);
  return HexEncode(bytes);
}

}  // namespace

// Spaces around names and empty entries are dropped: "a, ,b" gives a and b. A list with no names
// leaves the filter empty, which matches every type.
TypeFilter::TypeFilter(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view one = list.substr(0, comma);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (!one.empty()) types_.emplace_back(one);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

bool TypeFilter::Matches(std::string_view type) const {
  if (types_.empty()) return true;
  return std::find(types_.begin(), types_.end(), type) != types_.end();
}

Subscription::Batch Subscription::Take() {
  Batch batch;
  std::lock_guard lock(mu_);
  // Count and queue are taken under one lock, so `lost` covers exactly the events dropped since
  // the previous Take.
  batch.lost = lost_;
  lost_ = 0;
  batch.events.assign(queue_.begin(), queue_.end());
  queue_.clear();
  taken_empty_ = true;
  return batch;
}

bool Subscription::Offer(const EventPtr& event) {
  if (!filter_.Matches(event->type)) return false;
  std::lock_guard lock(mu_);
  // A full queue drops the new event and keeps the older ones, so a slow consumer cannot hold up
  // the publisher or grow memory without bound.
  if (queue_.size() >= limit_) {
    ++lost_;
  } else {
    queue_.push_back(event);
  }
  // Asks for one wake after a Take, however many events follow before the next one. A dropped
  // event asks for it too, so that the loss gets noticed.
  bool wake = taken_empty_;
  taken_empty_ = false;
  return wake;
}

int64_t EventHub::WallClock() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A capacity of 0 becomes 1, because Publish would otherwise call pop_front on an empty ring.
EventHub::EventHub(size_t capacity, Clock clock)
    : capacity_(std::max<size_t>(capacity, 1)),
      clock_(std::move(clock)),
      boot_id_(NewBootId()) {}

uint64_t EventHub::last_id() const {
  std::lock_guard lock(mu_);
  return next_id_ - 1;
}

size_t EventHub::subscribers() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& weak : subscribers_) {
    auto s = weak.lock();
    n += s && !s->closed();
  }
  return n;
}

uint64_t EventHub::Publish(std::string_view type, std::string data) {
  auto event = std::make_shared<Event>();
  event->type = type;
  event->data = std::move(data);
  event->time_ms = clock_();
  // Woken after the lock is let go: a consumer's wake may take locks of
  // its own.
  std::vector<std::shared_ptr<Subscription>> to_wake;
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    // The id is given out under the same lock as the push below, so ids in the ring are
    // consecutive. AfterLocked relies on that to turn an id into an index.
    id = event->id = next_id_++;
    event->json.reserve(event->data.size() + event->type.size() + 96);
    event->json = "{\"id\":" + std::to_string(id) + ",\"boot_id\":\"" +
                  boot_id_ + "\",\"time\":\"" +
                  FormatUtcTimeMilliseconds(event->time_ms) + "\",\"type\":";
    json::AppendJson(event->json, event->type);
    event->json += ",\"data\":";
    // Inserted as it stands, so `data` must already be valid JSON; empty data becomes an empty
    // object.
    event->json += event->data.empty() ? "{}" : event->data;
    event->json += '}';
    EventPtr shared = std::move(event);
    if (ring_.size() >= capacity_) ring_.pop_front();
    ring_.push_back(shared);
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
      std::shared_ptr<Subscription> s = it->lock();
      if (!s || s->closed()) {
        it = subscribers_.erase(it);
        continue;
      }
      if (s->Offer(shared) && s->wake_) to_wake.push_back(std::move(s));
      ++it;
    }
  }
  for (const auto& s : to_wake) s->wake_();
  return id;
}

EventHub::Page EventHub::AfterLocked(uint64_t after, size_t limit,
                                     const TypeFilter& filter) const {
  Page page;
  page.last_id = next_id_ - 1;
  if (ring_.empty()) return page;
  const uint64_t oldest = ring_.front()->id;
  // Events after `after` that the ring dropped already.
  page.gap = after + 1 < oldest;
  // With ids 5 to 8 in the ring, `after` 6 starts at index 6 - 5 + 1 = 2, which is id 7. `after` 4
  // starts at 0 without a gap, and 3 starts at 0 with one, as id 4 is gone.
  size_t start = after < oldest ? 0 : static_cast<size_t>(after - oldest + 1);
  for (size_t i = start; i < ring_.size() && page.events.size() < limit; ++i) {
    if (filter.Matches(ring_[i]->type)) page.events.push_back(ring_[i]);
  }
  return page;
}

EventHub::Page EventHub::After(uint64_t after, size_t limit,
                               const TypeFilter& filter) const {
  std::lock_guard lock(mu_);
  return AfterLocked(after, limit, filter);
}

std::shared_ptr<Subscription> EventHub::Subscribe(TypeFilter filter,
                                                  size_t limit,
                                                  std::function<void()> wake,
                                                  uint64_t after,
                                                  Page* backlog) {
  std::shared_ptr<Subscription> s(new Subscription(
      std::move(filter), std::max<size_t>(limit, 1), std::move(wake)));
  // Backlog and registration share one lock, so an event published meanwhile lands in either the
  // backlog or the queue, not in both or neither.
  std::lock_guard lock(mu_);
  if (backlog != nullptr && after != UINT64_MAX) {
    *backlog = AfterLocked(after, capacity_, s->filter());
  }
  subscribers_.push_back(s);
  return s;
}

}  // namespace hallorn::events
