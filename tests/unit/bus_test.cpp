#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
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

// Elements "<thread>:<sequence>" pushed by several threads, as Redis holds
// them (newest first): each thread's elements must be in the order it pushed
// them, none twice, and every push reported done must be there.
void ExpectLandedOnceInOrder(const std::vector<std::string>& newest_first,
                             const std::vector<std::vector<int>>& done) {
  std::map<int, int> last;  // thread -> sequence seen last
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    size_t colon = it->find(':');
    int t = std::stoi(it->substr(0, colon));
    int i = std::stoi(it->substr(colon + 1));
    auto [seen, first] = last.try_emplace(t, i);
    if (!first) {
      EXPECT_GT(i, seen->second) << "thread " << t << " out of order or twice";
      seen->second = i;
    }
  }
  std::set<std::string> landed(newest_first.begin(), newest_first.end());
  for (size_t t = 0; t < done.size(); ++t) {
    for (int i : done[t]) {
      EXPECT_TRUE(landed.count(std::to_string(t) + ":" + std::to_string(i)))
          << t << ":" << i << " reported done but missing";
    }
  }
}

TEST_F(BusTest, ConcurrentCommandsLandOnceInOrderWithTheirOwnReplies) {
  constexpr int kThreads = 24, kEach = 200;
  server_.Command({"SET", "s", "text"});
  for (int t = 0; t < kThreads; ++t) {
    server_.Command({"SET", "k" + std::to_string(t), "v" + std::to_string(t)});
  }
  std::vector<std::vector<int>> done(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string me = std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        // Replies must go to their own callers: each thread's value, and an
        // error reply only to the command that caused it.
        if (i % 10 == 0) {
          auto got = client_.Get("k" + me);
          EXPECT_EQ(got.ok() ? got->value_or("(nil)") : got.error().text(),
                    "v" + me);
          EXPECT_TRUE(client_.LPush("s", me));
        }
        Error e = client_.LPush("c", me + ":" + std::to_string(i));
        EXPECT_FALSE(e) << e.str();
        if (!e) done[t].push_back(i);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto landed = server_.Command({"LRANGE", "c", "0", "-1"});
  EXPECT_EQ(landed.size(), size_t{kThreads * kEach});
  ExpectLandedOnceInOrder(landed, done);
}

TEST_F(BusTest, WaitingCommandsKeepTheirOrderAndTheQueueIsBounded) {
  RedisOptions o = OptionsFor(server_.port());
  o.command_timeout = 3s;
  o.max_waiting = 4;
  RedisClient client(o);
  // Redis holds writes back: the first command stays on the connection while
  // the others queue behind it, one after the other.
  server_.Command({"CLIENT", "PAUSE", "1500", "WRITE"});
  std::vector<std::thread> threads;
  for (int i = 0; i <= 4; ++i) {
    threads.emplace_back([&, i] {
      Error e = client.LPush("l", std::to_string(i));
      EXPECT_FALSE(e) << e.str();
    });
    std::this_thread::sleep_for(100ms);
  }
  Error refused = client.LPush("l", "5");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.text(), "redis: too many commands waiting");
  // Refused without waiting for the queue to move.
  EXPECT_EQ(server_.Command({"LLEN", "l"}), std::vector<std::string>{"0"});
  for (auto& t : threads) t.join();
  EXPECT_EQ(server_.Command({"LRANGE", "l", "0", "-1"}),
            (std::vector<std::string>{"4", "3", "2", "1", "0"}));
}

// Runs a test in a directory of its own: a Redis started there saves its
// data there at shutdown and loads it again when it starts.
class ScopedWorkDir {
 public:
  ScopedWorkDir() : old_(std::filesystem::current_path()) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "hallorn-bus-XXXXXX")
            .string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
  }
  ~ScopedWorkDir() {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path old_, dir_;
};

TEST(BusRestartTest,
     RedisRestartedUnderLoadAnswersEveryoneAndDuplicatesNothing) {
  ScopedWorkDir work_dir;
  RedisServer server;
  // Whatever Redis ran before it stopped survives the restart, so that a
  // command sent twice would show.
  server.Command({"CONFIG", "SET", "save", "3600 1"});
  RedisOptions o = OptionsFor(server.port());
  RedisClient client(o);
  const auto bound = 2 * (o.connect_timeout + o.command_timeout) + 500ms;

  constexpr int kThreads = 16;
  std::atomic<bool> stop{false};
  std::atomic<int> restarts{0};
  std::vector<std::vector<int>> done(kThreads);
  std::vector<std::atomic<int>> done_before_restart(kThreads);
  std::vector<std::atomic<int>> done_after_restart(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        bool restarted = restarts > 0;
        auto start = std::chrono::steady_clock::now();
        Error e =
            client.LPush("l", std::to_string(t) + ":" + std::to_string(i));
        EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
        if (e) continue;
        done[t].push_back(i);
        ++(restarted ? done_after_restart : done_before_restart)[t];
      }
    });
  }
  // Under load: every thread has pushed before Redis goes.
  auto all_pushed = [](std::vector<std::atomic<int>>& counts) {
    for (auto& n : counts) {
      if (n == 0) return false;
    }
    return true;
  };
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !all_pushed(done_before_restart) &&
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(all_pushed(done_before_restart));
  server.Stop();
  std::this_thread::sleep_for(100ms);
  server.Start();
  ++restarts;
  // The client works again: every thread gets pushes through.
  auto all_through = [&] { return all_pushed(done_after_restart); };
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!all_through() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(all_through());
  ExpectLandedOnceInOrder(server.Command({"LRANGE", "l", "0", "-1"}), done);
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

// A listening socket on a free loopback port; sets `port`.
int ListenOnLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 16) != 0) {
    throw std::runtime_error("cannot listen");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

TEST(BusTimeoutTest, SilentServerDoesNotHangCommands) {
  // A socket that takes connections (backlog) but never answers.
  int port;
  int fd = ListenOnLoopback(&port);
  RedisClient client(OptionsFor(port));

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.LPush("l", "x"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  close(fd);
}

TEST(BusTimeoutTest, CommandThatMayHaveRunIsNotSentAgain) {
  // A server that reads each connection's command and closes it unanswered,
  // as a Redis that dies after running it.
  int port;
  int fd = ListenOnLoopback(&port);
  std::string received;
  std::thread server([&] {
    for (int c; (c = accept(fd, nullptr, nullptr)) >= 0; close(c)) {
      char buf[4096];
      ssize_t n = read(c, buf, sizeof buf);
      if (n > 0) received.append(buf, static_cast<size_t>(n));
    }
  });
  {
    RedisClient client(OptionsFor(port));
    EXPECT_TRUE(client.LPush("l", "once"));
  }
  shutdown(fd, SHUT_RDWR);  // ends accept
  server.join();
  close(fd);
  EXPECT_EQ(received, "*3\r\n$5\r\nLPUSH\r\n$1\r\nl\r\n$4\r\nonce\r\n");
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

// Outcomes of commands nobody waits for, kept in the order their callbacks
// ran.
class Outcomes {
 public:
  std::function<void(Error)> Record(std::string name) {
    return [this, name = std::move(name)](Error e) {
      std::lock_guard lock(mutex_);
      got_.emplace_back(name, e ? e.text() : "ok");
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    };
  }
  // Waits until `n` callbacks have run; false at the limit.
  bool AwaitCount(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return got_.size() >= n; });
  }
  std::vector<std::pair<std::string, std::string>> Get() {
    std::lock_guard lock(mutex_);
    return got_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> got_;
  std::vector<std::thread::id> threads_;
};

TEST_F(BusTest, AsyncPushesLandInOrderBesideWaitingCallers) {
  // Threads that wait for their pushes and threads that never do, on one
  // connection: every element lands once, each thread's in its order, and
  // every command nobody waited for is answered, none on its caller's
  // thread (a connection's thread must never wait for Redis).
  constexpr int kWaiting = 6, kAsync = 6, kEach = 300;
  // Room for every command at once: nothing here waits for the async ones,
  // and a slow build must not find the queue full.
  RedisOptions options = OptionsFor(server_.port());
  options.max_waiting = (kWaiting + kAsync) * kEach;
  RedisClient client(options);
  std::vector<std::vector<int>> done(kWaiting + kAsync);
  Outcomes outcomes;
  std::vector<std::thread::id> callers(kAsync);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWaiting + kAsync; ++t) {
    threads.emplace_back([&, t] {
      const std::string me = std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        std::string element = me + ":" + std::to_string(i);
        if (t < kWaiting) {
          if (!client.LPush("c", element)) done[t].push_back(i);
        } else {
          callers[t - kWaiting] = std::this_thread::get_id();
          client.LPushAsync("c", element, outcomes.Record(element));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(outcomes.AwaitCount(kAsync * kEach));
  for (const auto& [element, outcome] : outcomes.Get()) {
    EXPECT_EQ(outcome, "ok") << element;
    size_t colon = element.find(':');
    done[std::stoi(element.substr(0, colon))].push_back(
        std::stoi(element.substr(colon + 1)));
  }
  for (std::thread::id id : outcomes.Threads()) {
    EXPECT_EQ(std::count(callers.begin(), callers.end(), id), 0);
  }
  auto landed = server_.Command({"LRANGE", "c", "0", "-1"});
  EXPECT_EQ(landed.size(), size_t{(kWaiting + kAsync) * kEach});
  ExpectLandedOnceInOrder(landed, done);
}

TEST_F(BusTest, AsyncPushReportsFailures) {
  Outcomes outcomes;
  server_.Command({"SET", "s", "text"});
  client_.LPushAsync("s", "x", outcomes.Record("error reply"));
  ASSERT_TRUE(outcomes.AwaitCount(1));
  EXPECT_EQ(outcomes.Get()[0].second.rfind("WRONGTYPE", 0), 0u)
      << outcomes.Get()[0].second;

  // Redis down: answered within the command's timeouts.
  server_.Stop();
  RedisOptions o = OptionsFor(server_.port());
  auto start = std::chrono::steady_clock::now();
  client_.LPushAsync("l", "x", outcomes.Record("down"));
  ASSERT_TRUE(outcomes.AwaitCount(2));
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            2 * (o.connect_timeout + o.command_timeout));
  EXPECT_EQ(outcomes.Get()[1].second.rfind("dial tcp 127.0.0.1:", 0), 0u)
      << outcomes.Get()[1].second;

  server_.Start();
  client_.LPushAsync("l", "back", outcomes.Record("back"));
  ASSERT_TRUE(outcomes.AwaitCount(3));
  EXPECT_EQ(outcomes.Get()[2].second, "ok");
  EXPECT_EQ(server_.Command({"LRANGE", "l", "0", "-1"}),
            std::vector<std::string>{"back"});
}

// A Redis stand-in on one connection: holds its replies until released,
// then answers every LPUSH it reads with ":1".
class HeldServer {
 public:
  HeldServer() : fd_(ListenOnLoopback(&port_)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~HeldServer() {
    Release();
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits until `n` commands have arrived; false at the limit.
  bool AwaitCommands(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return commands_ >= n; });
  }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void Serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    size_t answered = 0;
    char buf[4096];
    for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) {
      std::unique_lock lock(mutex_);
      received_.append(buf, static_cast<size_t>(n));
      commands_ = 0;
      for (size_t at = 0; (at = received_.find("*3\r\n", at)) !=
                          std::string::npos;
           at += 4) {
        ++commands_;
      }
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      for (; answered < commands_; ++answered) {
        if (write(c, ":1\r\n", 4) != 4) break;
      }
    }
    close(c);
  }

  int port_;
  int fd_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  size_t commands_ = 0;
  std::string received_;
};

TEST(BusAsyncTest, QueueIsBoundedAndRefusesAtOnce) {
  HeldServer server;
  RedisOptions o = OptionsFor(server.port());
  o.command_timeout = 5s;
  o.max_waiting = 4;
  Outcomes outcomes;
  {
    RedisClient client(o);
    client.LPushAsync("l", "0", outcomes.Record("0"));
    // The first is on the connection, unanswered; four more wait.
    ASSERT_TRUE(server.AwaitCommands(1));
    for (int i = 1; i <= 4; ++i) {
      client.LPushAsync("l", std::to_string(i),
                        outcomes.Record(std::to_string(i)));
    }
    std::string refused;
    client.LPushAsync("l", "5", [&](Error e) { refused = e.text(); });
    // Answered before the call returned, on this thread.
    EXPECT_EQ(refused, "redis: too many commands waiting");
    EXPECT_TRUE(outcomes.Get().empty());
    server.Release();
    ASSERT_TRUE(outcomes.AwaitCount(5));
  }
  const std::vector<std::pair<std::string, std::string>> in_order = {
      {"0", "ok"}, {"1", "ok"}, {"2", "ok"}, {"3", "ok"}, {"4", "ok"}};
  EXPECT_EQ(outcomes.Get(), in_order);
  std::string sent;
  for (int i = 0; i <= 4; ++i) {
    sent += "*3\r\n$5\r\nLPUSH\r\n$1\r\nl\r\n$1\r\n" + std::to_string(i) +
            "\r\n";
  }
  EXPECT_EQ(server.received(), sent);
}

TEST(BusAsyncTest, StoppingClientAnswersEveryCommandItHolds) {
  // A server that never answers: the batch on the connection times out,
  // and what waits behind it is still answered before the client is gone.
  int port;
  int fd = ListenOnLoopback(&port);
  RedisOptions o = OptionsFor(port);
  Outcomes outcomes;
  auto start = std::chrono::steady_clock::now();
  {
    RedisClient client(o);
    for (int i = 0; i < 3; ++i) {
      client.LPushAsync("l", std::to_string(i),
                        outcomes.Record(std::to_string(i)));
    }
  }
  auto got = outcomes.Get();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& [name, outcome] : got) EXPECT_NE(outcome, "ok") << name;
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            3 * (o.connect_timeout + o.command_timeout));
  close(fd);
}

}  // namespace
}  // namespace hallorn::bus
