// The command side of the client: a small pool of connections opened on
// demand, each running one command at a time.
#include "bus/redis.hpp"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "bus/connection.hpp"
#include "bus/subscription.hpp"

namespace hallorn::bus {

using detail::ContextPtr;
using detail::ReplyPtr;

class RedisClient::Impl {
 public:
  explicit Impl(RedisOptions options) : options_(std::move(options)) {
    if (options_.pool_size == 0) options_.pool_size = 1;
  }

  const RedisOptions& options() const { return options_; }

  // Runs one command; the reply is never an error reply.
  Result<ReplyPtr> Run(const std::vector<std::string_view>& args) {
    // A pooled connection can have died since its last use (the server
    // restarted between the liveness check and the write): then the command
    // never reached Redis and is sent once more on a new connection.
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      Result<ContextPtr> conn = Acquire(&reused);
      if (!conn.ok()) return conn.error();
      ContextPtr c = std::move(*conn);
      ReplyPtr reply = detail::Command(c.get(), args);
      if (reply) {
        Release(std::move(c));
        if (Error e = detail::ReplyError(reply.get())) return e;
        return reply;
      }
      int err = errno;
      bool unsent =
          c->err == REDIS_ERR_EOF ||
          (c->err == REDIS_ERR_IO && (err == ECONNRESET || err == EPIPE));
      Error e = detail::ConnectionError(c.get());
      Discard();
      if (!(reused && unsent && attempt == 0)) return e;
    }
  }

 private:
  // Takes an idle connection or opens one; waits while all are busy.
  Result<ContextPtr> Acquire(bool* reused) {
    std::unique_lock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() +
                    options_.command_timeout + std::chrono::seconds(1);
    while (true) {
      if (!idle_.empty()) {
        ContextPtr c = std::move(idle_.back());
        idle_.pop_back();
        lock.unlock();
        if (!detail::ClosedByPeer(c.get())) {
          *reused = true;
          return c;
        }
        c.reset();
        lock.lock();
        --open_;
        continue;
      }
      if (open_ < options_.pool_size) {
        ++open_;
        lock.unlock();
        Result<ContextPtr> c =
            detail::Connect(options_, options_.command_timeout);
        if (!c.ok()) Discard();
        return c;
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout &&
          idle_.empty() && open_ >= options_.pool_size) {
        return Error("redis: connection pool timeout");
      }
    }
  }

  void Release(ContextPtr c) {
    {
      std::lock_guard lock(mu_);
      idle_.push_back(std::move(c));
    }
    cv_.notify_one();
  }

  // Gives up the slot of a connection that was closed or never opened.
  void Discard() {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    cv_.notify_one();
  }

  RedisOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ContextPtr> idle_;  // most recently used last
  size_t open_ = 0;               // idle and busy connections
};

RedisClient::RedisClient(RedisOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

RedisClient::~RedisClient() = default;

Error RedisClient::LPush(std::string_view list, std::string_view value) {
  auto reply = impl_->Run({"LPUSH", list, value});
  return reply.ok() ? Error() : reply.error();
}

Error RedisClient::Publish(std::string_view channel, std::string_view message) {
  auto reply = impl_->Run({"PUBLISH", channel, message});
  return reply.ok() ? Error() : reply.error();
}

Result<std::optional<std::string>> RedisClient::Get(std::string_view key) {
  auto reply = impl_->Run({"GET", key});
  if (!reply.ok()) return reply.error();
  const redisReply* r = reply->get();
  if (r->type == REDIS_REPLY_NIL) return std::optional<std::string>();
  if (r->type != REDIS_REPLY_STRING) {
    return Error("redis: unexpected reply type to GET");
  }
  return std::optional<std::string>(std::string(r->str, r->len));
}

std::unique_ptr<Subscription> RedisClient::Subscribe(std::string channel) {
  return detail::StartSubscription(impl_->options(), std::move(channel));
}

}  // namespace hallorn::bus
