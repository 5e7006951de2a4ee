// The event hub: ids, the ring and its gaps, filters, and subscribers'
// bounded queues beside producers that never wait.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/event_hub.hpp"
#include "events/event_streams.hpp"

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
  for (const char* type :
       {"call", "relay", "call", "volume", "call", "relay"}) {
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
      {0, 10, "", true, {3, 4, 5, 6}},  {1, 10, "", true, {3, 4, 5, 6}},
      {2, 10, "", false, {3, 4, 5, 6}}, {4, 10, "", false, {5, 6}},
      {6, 10, "", false, {}},           {2, 2, "", false, {3, 4}},
      {2, 10, "call", false, {3, 5}},   {2, 10, "relay, volume", false, {4, 6}},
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

// A client of a stream: what the writer thread wrote, and whether it
// reads (Congested) or left (Write fails).
class FakeClient final : public http::ResponseWriter,
                         public http::DeferredReply,
                         public std::enable_shared_from_this<FakeClient> {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int status) override { status_ = status; }
  bool Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (gone) return false;
    text_ += data;
    changed_.notify_all();
    return true;
  }
  bool Flush() override { return !gone; }
  int status() const override { return status_; }
  bool Congested() const override { return congested; }
  std::shared_ptr<http::DeferredReply> Defer() override {
    return shared_from_this();
  }
  http::ResponseWriter& writer() override { return *this; }
  void Finish() override {
    std::lock_guard lock(mu_);
    finished_ = true;
    changed_.notify_all();
  }

  // Waits (up to 10 s) until the text holds `what`; returns the text.
  std::string WaitFor(std::string_view what) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(10),
                      [&] { return text_.find(what) != std::string::npos; });
    return text_;
  }
  bool WaitFinished() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return finished_; });
  }

  std::atomic<bool> congested{false};
  std::atomic<bool> gone{false};

 private:
  http::Header header_;
  int status_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
  bool finished_ = false;
};

TEST(EventStreams, LiveResumedSlowAndCapped) {
  EventHub hub;
  EventStreams streams(&hub);
  const std::string boot = hub.boot_id();
  hub.Publish("relay", R"({"n":1})");
  hub.Publish("call", R"({"n":2})");

  auto live = std::make_shared<FakeClient>();
  ASSERT_TRUE(streams.Open(*live, TypeFilter("call"), std::nullopt));
  EXPECT_EQ(live->header().Get("Content-Type"), "text/event-stream");
  hub.Publish("relay", "{}");
  hub.Publish("call", R"({"n":4})");
  std::string text = live->WaitFor("id: " + boot + "-4\n");
  EXPECT_EQ(text.substr(0, 13), "retry: 3000\n\n");
  EXPECT_NE(text.find("event: call\ndata: {\"id\":4,\"boot_id\":\"" + boot +
                      "\",\"time\":\""),
            std::string::npos);
  EXPECT_NE(text.find(R"("type":"call","data":{"n":4}})"
                      "\n\n"),
            std::string::npos);
  EXPECT_EQ(text.find("-3\n"), std::string::npos);  // filtered out
  EXPECT_EQ(text.find("-2\n"), std::string::npos);  // before it opened

  // Resumed after 1: the ring's 2..4 first; another run's id: a gap.
  auto resumed = std::make_shared<FakeClient>();
  ASSERT_TRUE(streams.Open(*resumed, {}, EventStreams::Resume{1, false}));
  text = resumed->WaitFor(boot + "-4\n");
  EXPECT_EQ(text.find("event: gap"), std::string::npos);
  EXPECT_LT(text.find(boot + "-2\n"), text.find(boot + "-3\n"));
  auto restarted = std::make_shared<FakeClient>();
  ASSERT_TRUE(streams.Open(*restarted, {}, EventStreams::Resume{0, true}));
  text = restarted->WaitFor(boot + "-4\n");
  EXPECT_EQ(text.find("retry: 3000\n\nevent: gap\ndata: {\"after\":0"), 0u);

  // A client that does not read: its queue overflows and it hears how
  // many it lost once it reads again; the others go on meanwhile.
  live->congested = true;
  for (size_t i = 0; i < kStreamQueue + 10; ++i) hub.Publish("call", "{}");
  // Looked at again within a moment, with nothing new published.
  live->congested = false;
  text = live->WaitFor("event: lost\ndata: {\"count\":10}\n\n");
  EXPECT_NE(text.find("event: lost"), std::string::npos);
  uint64_t end = hub.Publish("call", "{}");
  for (auto* client : {live.get(), resumed.get(), restarted.get()}) {
    text = client->WaitFor(boot + "-" + std::to_string(end) + "\n");
    EXPECT_NE(text.find(boot + "-" + std::to_string(end) + "\n"),
              std::string::npos);
  }

  // At most 16; a client that left frees its place at the next write.
  std::vector<std::shared_ptr<FakeClient>> more;
  while (streams.open() < kMaxStreams) {
    more.push_back(std::make_shared<FakeClient>());
    ASSERT_TRUE(streams.Open(*more.back(), {}, std::nullopt));
  }
  auto refused = std::make_shared<FakeClient>();
  EXPECT_FALSE(streams.Open(*refused, {}, std::nullopt));
  EXPECT_EQ(refused->status(), 0);
  more[0]->gone = true;
  hub.Publish("call", "{}");
  EXPECT_TRUE(more[0]->WaitFinished());
  while (streams.open() == kMaxStreams) std::this_thread::yield();
  EXPECT_TRUE(streams.Open(*refused, {}, std::nullopt));

  // Stop ends every stream's reply.
  streams.Stop();
  EXPECT_TRUE(live->WaitFinished());
  EXPECT_TRUE(refused->WaitFinished());
  EXPECT_EQ(hub.subscribers(), 0u);
}

}  // namespace
}  // namespace hallorn::events
