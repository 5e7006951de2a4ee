#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "bus/redis.hpp"
#include "redis_server.hpp"

namespace hallorn::bus {
namespace {

using namespace std::chrono_literals;
using testing_redis::RedisServer;

RedisOptions OptionsFor(int port) {
  RedisOptions o;
  o.port = port;
  o.connect_timeout = 300ms;
  o.command_timeout = 300ms;
  o.resubscribe_delay = 50ms;
  return o;
}

// Publishes `message` until the subscription hands something over; a fresh
// subscription misses what was published before it was in place.
std::optional<std::string> PublishUntilReceived(RedisClient& client,
                                                Subscription& sub,
                                                std::string_view channel,
                                                std::string_view message) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    client.Publish(channel, message);
    if (auto got = sub.Next(100ms)) return got;
  }
  return std::nullopt;
}

class BusTest : public testing::Test {
 protected:
  RedisServer server_;
  RedisClient client_{OptionsFor(server_.port())};
};

TEST_F(BusTest, CommandsReachRedis) {
  ASSERT_FALSE(client_.LPush("l", "first"));
  ASSERT_FALSE(client_.LPush("l", std::string("bin\0ary", 7)));
  EXPECT_EQ(server_.Command({"LRANGE", "l", "0", "-1"}),
            (std::vector<std::string>{std::string("bin\0ary", 7), "first"}));

  server_.Command({"SET", "k", "v"});
  auto got = client_.Get("k");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->value_or("(missing)"), "v");
  auto missing = client_.Get("nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // An error reply is an error, and the connection stays usable.
  server_.Command({"SET", "s", "text"});
  EXPECT_TRUE(client_.LPush("s", "x"));
  EXPECT_FALSE(client_.LPush("l", "after"));
}

TEST_F(BusTest, ConcurrentPushesAllLand) {
  constexpr int kThreads = 12, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) EXPECT_FALSE(client_.LPush("c", "x"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(server_.Command({"LLEN", "c"}),
            std::vector<std::string>{std::to_string(kThreads * kEach)});
}

TEST_F(BusTest, SurvivesRedisRestart) {
  auto sub = client_.Subscribe("events");
  ASSERT_EQ(PublishUntilReceived(client_, *sub, "events", "before"), "before");
  ASSERT_FALSE(client_.LPush("l", "before"));  // leaves a pooled connection

  server_.Stop();
  server_.Start();
  // The stale pooled connection must not cost the first command.
  EXPECT_FALSE(client_.LPush("l", "after restart"));
  EXPECT_EQ(server_.Command({"LRANGE", "l", "0", "-1"}),
            std::vector<std::string>{"after restart"});

  server_.Stop();
  EXPECT_TRUE(client_.LPush("l", "while down"));
  EXPECT_FALSE(client_.Get("k").ok());
  server_.Start();
  EXPECT_FALSE(client_.LPush("l", "after outage"));
  EXPECT_EQ(server_.Command({"LRANGE", "l", "0", "-1"}),
            std::vector<std::string>{"after outage"});
  EXPECT_EQ(PublishUntilReceived(client_, *sub, "events", "again"), "again");
}

TEST_F(BusTest, SubscriptionKeepsOrderBeyondQueueCapacity) {
  RedisOptions o = OptionsFor(server_.port());
  o.queue_capacity = 4;
  RedisClient client(o);
  auto sub = client.Subscribe("burst");
  ASSERT_EQ(PublishUntilReceived(client, *sub, "burst", "ready"), "ready");
  while (sub->Next(200ms)) {
  }
  // The reader waits for room instead of dropping messages.
  for (int i = 0; i < 50; ++i) client.Publish("burst", std::to_string(i));
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(sub->Next(2s).value_or("(none)"), std::to_string(i));
  }
  EXPECT_FALSE(sub->Next(50ms));
}

TEST_F(BusTest, SubscriptionEndsPromptly) {
  // Blocked in a read on a live connection, and while Redis is down.
  for (bool redis_up : {true, false}) {
    if (!redis_up) server_.Stop();
    auto sub = client_.Subscribe("quiet");
    if (redis_up) {
      ASSERT_EQ(PublishUntilReceived(client_, *sub, "quiet", "x"), "x");
    } else {
      std::this_thread::sleep_for(100ms);
    }
    auto start = std::chrono::steady_clock::now();
    sub.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

TEST(BusTimeoutTest, SilentServerDoesNotHangCommands) {
  // A socket that takes connections (backlog) but never answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  RedisClient client(OptionsFor(ntohs(addr.sin_port)));

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.LPush("l", "x"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  close(fd);
}

TEST(BusNamesTest, OperationLogLine) {
  EXPECT_EQ(OperationLogLine("VolumeControl", "Mute", "Volume:0"),
            "VolumeControl,Mute,Volume:0");
}

TEST_F(BusTest, PublishEventPushesOrLogs) {
  testing::internal::CaptureStderr();
  PublishEvent(client_, R"({"type":"relay"})");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(server_.Command({"LRANGE", "api-channel", "0", "-1"}),
            std::vector<std::string>{R"({"type":"relay"})"});

  server_.Stop();
  testing::internal::CaptureStderr();
  PublishEvent(client_, "x");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("level=error"), std::string::npos) << log;
  EXPECT_NE(log.find("publish error "), std::string::npos) << log;
}

TEST_F(BusTest, GetCallStatus) {
  struct Case {
    const char* value;  // nullptr: no key
    const char* status;
    bool logged;
  };
  const Case cases[] = {
      {R"({"status":"ringing"})", "ringing", false},
      {R"({"line":1,"status":"talking"})", "talking", false},
      {R"({"status":""})", "", false},
      {nullptr, "idle", false},
      {"", "idle", false},
      {R"({"state":"ringing"})", "idle", false},
      {R"({"status":5})", "idle", false},
      {"busy", "idle", true},
      {R"("ringing")", "idle", true},
      {R"([{"status":"ringing"}])", "idle", true},
      {"null", "idle", true},
      {R"({"status":"ringing")", "idle", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(no key)");
    const std::string key = "baresip-call-status-1001-sip.example.com";
    server_.Command({"DEL", key});
    if (c.value) server_.Command({"SET", key, c.value});
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetCallStatus(client_, "1001", "sip.example.com"), c.status);
    std::string log = testing::internal::GetCapturedStderr();
    if (c.logged) {
      EXPECT_NE(log.find("level=error"), std::string::npos) << log;
      EXPECT_NE(log.find("get " + key + " call status error "),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }

  server_.Stop();
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetCallStatus(client_, "1001", "sip.example.com"), "idle");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace hallorn::bus
