// A subscription: its own connection and thread, a bounded queue between
// that thread and the consumer.
#include "bus/subscription.hpp"

#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "bus/connection.hpp"
#include "common/log.hpp"

namespace hallorn::bus::detail {

namespace {

class SubscriptionImpl final : public Subscription {
 public:
  SubscriptionImpl(const RedisOptions& options, std::string channel)
      : options_(options), channel_(std::move(channel)) {
    if (options_.queue_capacity == 0) options_.queue_capacity = 1;
    thread_ = std::thread([this] { Run(); });
  }

  ~SubscriptionImpl() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Wakes the thread out of a blocking read; the descriptor is only
      // registered while its connection is open.
      if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    }
    space_cv_.notify_all();
    thread_.join();
  }

  std::optional<std::string> Next(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    if (!data_cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) {
      return std::nullopt;
    }
    return Pop();
  }

  std::string Receive() override {
    std::unique_lock lock(mu_);
    data_cv_.wait(lock, [&] { return !queue_.empty(); });
    return Pop();
  }

 private:
  // Called with mu_ held and the queue not empty.
  std::string Pop() {
    std::string message = std::move(queue_.front());
    queue_.pop_front();
    space_cv_.notify_one();
    return message;
  }

  void Run() {
    while (true) {
      ReadUntilDropped();
      std::unique_lock lock(mu_);
      if (space_cv_.wait_for(lock, options_.resubscribe_delay,
                             [&] { return stopping_; })) {
        return;
      }
    }
  }

  // One connection's life: connect, subscribe, deliver messages until the
  // connection fails or the subscription ends.
  void ReadUntilDropped() {
    Result<ContextPtr> conn = Connect(options_, options_.command_timeout);
    if (!conn.ok()) {
      LogDebug("subscribe %s error %v", channel_, conn.error());
      return;
    }
    ContextPtr c = std::move(*conn);
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      fd_ = c->fd;
    }
    Listen(c.get());
    std::lock_guard lock(mu_);
    fd_ = -1;
  }

  void Listen(redisContext* c) {
    ReplyPtr reply = Command(c, {"SUBSCRIBE", channel_});
    if (!reply || ReplyError(reply.get())) {
      LogDebug("subscribe %s error %v", channel_,
               reply ? ReplyError(reply.get()) : ConnectionError(c));
      return;
    }
    // Messages may be far apart: reads wait without limit and keep-alive
    // notices a vanished peer.
    SetTimeout(c, std::chrono::milliseconds(0));
    while (true) {
      void* raw = nullptr;
      if (redisGetReply(c, &raw) != REDIS_OK) {
        if (!Stopping()) {
          LogDebug("subscription %s dropped: %v", channel_, ConnectionError(c));
        }
        return;
      }
      ReplyPtr r(static_cast<redisReply*>(raw));
      if (r->type != REDIS_REPLY_ARRAY || r->elements < 3) continue;
      const redisReply* kind = r->element[0];
      const redisReply* payload = r->element[2];
      if (kind->type != REDIS_REPLY_STRING ||
          std::string_view(kind->str, kind->len) != "message" ||
          payload->type != REDIS_REPLY_STRING) {
        continue;  // subscribe confirmations
      }
      if (!Deliver(std::string(payload->str, payload->len))) return;
    }
  }

  // Waits for room in the queue; false once the subscription ends.
  bool Deliver(std::string message) {
    std::unique_lock lock(mu_);
    space_cv_.wait(lock, [&] {
      return stopping_ || queue_.size() < options_.queue_capacity;
    });
    if (stopping_) return false;
    queue_.push_back(std::move(message));
    data_cv_.notify_one();
    return true;
  }

  bool Stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  RedisOptions options_;
  const std::string channel_;
  std::mutex mu_;
  std::condition_variable data_cv_;   // consumer: a message arrived
  std::condition_variable space_cv_;  // thread: room in the queue, or stop
  std::deque<std::string> queue_;
  bool stopping_ = false;
  int fd_ = -1;         // socket of the open connection, for shutdown
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace

std::unique_ptr<Subscription> StartSubscription(const RedisOptions& options,
                                                std::string channel) {
  return std::make_unique<SubscriptionImpl>(options, std::move(channel));
}

}  // namespace hallorn::bus::detail
