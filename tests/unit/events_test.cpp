// The event hub: ids, the ring and its gaps, filters, and subscribers'
// bounded queues beside producers that never wait.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "events/event_hub.hpp"

namespace hallorn::events {
namespace {

std::vector<uint64_t> Ids(const std::vector<EventPtr>& events) {
  std::vector<uint64_t> out;
  for (const EventPtr& e : events) out.push_back(e->id);
  return out;
}

TEST(EventHub, RingPagesFiltersAndGaps) {
  int64_t now = 1700000000000;
  EventHub hub(4, [&now] { return now++; });
  EXPECT_EQ(hub.boot_id().size(), 16u);
  EXPECT_NE(EventHub().boot_id(), hub.boot_id());
  EXPECT_EQ(hub.After(0, 10, {}).events.size(), 0u);
  EXPECT_FALSE(hub.After(0, 10, {}).gap);
  for (const char* type : {"call", "relay", "call", "volume", "call", "relay"}) {
    hub.Publish(type, "{}");
  }
  EXPECT_EQ(hub.last_id(), 6u);
  struct Case {
    uint64_t after;
    size_t limit;
    const char* types;
    bool gap;
    std::vector<uint64_t> ids;
  } cases[] = {
      // The ring holds 3..6: asking from before that is a gap.
      {0, 10, "", true, {3, 4, 5, 6}},
      {1, 10, "", true, {3, 4, 5, 6}},
      {2, 10, "", false, {3, 4, 5, 6}},
      {4, 10, "", false, {5, 6}},
      {6, 10, "", false, {}},
      {2, 2, "", false, {3, 4}},
      {2, 10, "call", false, {3, 5}},
      {2, 10, "relay, volume", false, {4, 6}},
      {99, 10, "", false, {}},
  };
  for (const Case& c : cases) {
    EventHub::Page page = hub.After(c.after, c.limit, TypeFilter(c.types));
    EXPECT_EQ(page.gap, c.gap) << c.after << " " << c.types;
    EXPECT_EQ(Ids(page.events), c.ids) << c.after << " " << c.types;
    EXPECT_EQ(page.last_id, 6u);
  }
  EventHub::Page all = hub.After(2, 10, {});
  EXPECT_EQ(all.events[0]->type, "call");
  EXPECT_EQ(all.events[0]->time_ms, 1700000000002);
  EXPECT_EQ(all.events[0]->data, "{}");
}

TEST(EventHub, SlowSubscriberLosesEventsNotTheProducer) {
  EventHub hub;
  int wakes = 0;
  auto s = hub.Subscribe(TypeFilter("call"), 3, [&wakes] { ++wakes; });
  for (int i = 0; i < 10; ++i) hub.Publish(i % 2 ? "call" : "relay", "{}");
  // One wake for the first event after an empty take.
  EXPECT_EQ(wakes, 1);
  Subscription::Batch b = s->Take();
  EXPECT_EQ(Ids(b.events), (std::vector<uint64_t>{2, 4, 6}));
  EXPECT_EQ(b.lost, 2u);
  EXPECT_EQ(s->Take().lost, 0u);
  hub.Publish("call", "{}");
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(Ids(s->Take().events), (std::vector<uint64_t>{11}));
  // Closed or dropped: forgotten at the next event.
  auto other = hub.Subscribe({}, 3, nullptr);
  EXPECT_EQ(hub.subscribers(), 2u);
  s->Close();
  other.reset();
  hub.Publish("call", "{}");
  EXPECT_EQ(hub.subscribers(), 0u);
}

// A reader resuming while producers publish sees every event once: the
// backlog and the queue meet without a hole or a repeat.
TEST(EventHub, ResumeMeetsTheLiveEventsExactly) {
  EventHub hub(100000);
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < 2; ++t) {
    producers.emplace_back([&] {
      while (!stop) hub.Publish("tick", "{}");
    });
  }
  while (hub.last_id() < 1000) std::this_thread::yield();
  EventHub::Page backlog;
  auto s = hub.Subscribe({}, 1000000, nullptr, 500, &backlog);
  while (hub.last_id() < backlog.last_id + 1000) std::this_thread::yield();
  stop = true;
  for (auto& p : producers) p.join();
  std::vector<uint64_t> seen = Ids(backlog.events);
  for (uint64_t id : Ids(s->Take().events)) seen.push_back(id);
  ASSERT_FALSE(backlog.gap);
  ASSERT_EQ(seen.size(), hub.last_id() - 500);
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 501 + i);
}

}  // namespace
}  // namespace hallorn::events
