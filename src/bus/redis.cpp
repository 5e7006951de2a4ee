// The command side of the client: every command goes over one connection,
// pipelined by group commit (leader and followers). A caller that finds the
// connection free becomes the leader and runs its command; callers arriving
// meanwhile wait in a bounded FIFO queue. When the leader's batch is done,
// the oldest waiting caller leads the next batch: every queued command in
// one write, then one reply read per command, each handed to its caller.
// Commands whose callers do not wait (LPushAsync) queue the same way; when
// one of them is next, the client's own thread leads instead, so that no
// caller is kept for a batch that is not its own.
//
// Chosen over a writer thread with a queue: an uncontended caller makes its
// own round trip without waking anyone, and under load every wake-up is one
// a waiting caller needs anyway (its reply, or its turn to lead), where a
// writer thread would add a hand-over to it and back for every command.
#include "bus/redis.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "bus/connection.hpp"
#include "bus/subscription.hpp"

namespace hallorn::bus {

using detail::Args;
using detail::ContextPtr;
using detail::ReplyPtr;

namespace {

using Clock = std::chrono::steady_clock;
using Callback = std::function<void(Result<ReplyPtr>)>;

// One command on its way through the pipeline. A waiting caller's lives on
// its stack until it has its answer; one nobody waits for owns its
// arguments, lives on the heap and is deleted once `done` has run.
struct Pending {
  enum class Turn { kWait, kDone, kLead };

  explicit Pending(const Args& a) : args(&a) {}
  Pending(std::vector<std::string> w, Callback cb, Clock::time_point by)
      : words(std::move(w)), done(std::move(cb)), deadline(by) {
    views.assign(words.begin(), words.end());
    args = &views;
  }

  // Marks the command answered, or hands its caller the lead. The caller
  // cannot leave before the lock is released, so notifying under it is safe.
  void Wake(Turn t) {
    std::lock_guard lock(mu);
    turn = t;
    cv.notify_one();
  }

  bool waited_for() const { return !done; }

  const Args* args;
  Result<ReplyPtr> result = Error("redis: command not run");
  bool queued = false;  // in the client's queue; guarded by the client
  // Only for a command nobody waits for.
  std::vector<std::string> words;
  Args views;
  Callback done;
  Clock::time_point deadline;  // not sent after it
  std::mutex mu;
  std::condition_variable cv;
  Turn turn = Turn::kWait;  // guarded by mu
};

}  // namespace

class RedisClient::Impl {
 public:
  explicit Impl(RedisOptions options) : options_(std::move(options)) {
    if (options_.max_waiting == 0) options_.max_waiting = 1;
  }

  ~Impl() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    pump_cv_.notify_all();
    // A batch handed over before the stop still runs, within its timeouts.
    if (pump_.joinable()) pump_.join();
    std::deque<Pending*> left;
    {
      std::lock_guard lock(mu_);
      left.swap(queue_);
    }
    for (Pending* p : left) {
      p->result = Error("redis: client stopped");
      Answer(p);
    }
  }

  const RedisOptions& options() const { return options_; }

  // Runs one command; the reply is never an error reply.
  Result<ReplyPtr> Run(const Args& args) {
    Pending self(args);
    {
      std::unique_lock lock(mu_);
      if (leading_) {
        // Bounded: past the limit a caller is refused at once instead of
        // queueing memory and time behind a slow Redis.
        if (queue_.size() >= options_.max_waiting) {
          return Error("redis: too many commands waiting");
        }
        queue_.push_back(&self);
        self.queued = true;
        lock.unlock();
        if (!AwaitTurn(self)) {
          return Error("redis: timeout waiting for the connection");
        }
        if (self.turn == Pending::Turn::kDone) return std::move(self.result);
      } else {
        leading_ = true;
      }
    }
    Lead(&self);
    return std::move(self.result);
  }

  // Queues one command nobody waits for; `done` gets its reply.
  void RunAsync(std::vector<std::string> words, Callback done) {
    // The same bound as a waiting caller's: at most one connect and one
    // command timeout in the queue.
    auto p = std::make_unique<Pending>(
        std::move(words), std::move(done),
        Clock::now() + options_.connect_timeout + options_.command_timeout);
    const char* refused = nullptr;
    {
      std::unique_lock lock(mu_);
      if (stopping_) {
        refused = "redis: client stopped";
      } else if (leading_ && queue_.size() >= options_.max_waiting) {
        refused = "redis: too many commands waiting";
      } else {
        p->queued = true;
        queue_.push_back(p.release());
        if (leading_) return;
        leading_ = true;
        if (HandToPump()) return;
      }
    }
    if (refused) {
      p->done(Error(refused));
      return;
    }
    // No thread of its own could be had: this caller leads after all.
    Lead(nullptr);
  }

 private:
  // Waits until the command is answered or its caller leads; false when it
  // was still queued at the deadline (and is now withdrawn, never sent).
  bool AwaitTurn(Pending& p) {
    // A batch in progress takes at most about one connect and one command
    // timeout; waiting that long means Redis is not answering.
    auto deadline =
        Clock::now() + options_.connect_timeout + options_.command_timeout;
    auto answered = [&] { return p.turn != Pending::Turn::kWait; };
    {
      std::unique_lock lock(p.mu);
      if (p.cv.wait_until(lock, deadline, answered)) return true;
    }
    {
      std::lock_guard lock(mu_);
      if (p.queued) {
        std::erase(queue_, &p);
        return false;
      }
    }
    // Already taken into a batch: its answer comes within that batch's
    // timeouts.
    std::unique_lock lock(p.mu);
    p.cv.wait(lock, answered);
    return true;
  }

  // Gives the lead to the client's own thread, starting it the first time.
  // Called under mu_ by the leader; false when no thread could be started.
  bool HandToPump() {
    if (!pump_.joinable()) {
      try {
        pump_ = std::thread([this] { Pump(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    pump_turn_ = true;
    pump_cv_.notify_one();
    return true;
  }

  // The client's own thread: leads whenever the next command in the queue
  // has no caller waiting to lead it.
  void Pump() {
    std::unique_lock lock(mu_);
    for (;;) {
      pump_cv_.wait(lock, [this] { return pump_turn_ || stopping_; });
      if (!pump_turn_) return;
      pump_turn_ = false;
      lock.unlock();
      Lead(nullptr);
      lock.lock();
    }
  }

  // Runs a batch of the leader's command (none for the client's own thread)
  // and all queued ones, then passes the lead on (or gives it up) and
  // answers the others.
  void Lead(Pending* self) {
    for (;;) {
      std::vector<Pending*> batch;
      std::vector<Pending*> expired;
      {
        std::lock_guard lock(mu_);
        batch.reserve(queue_.size() + 1);
        if (self) batch.push_back(self);
        auto now = Clock::now();
        for (Pending* p : queue_) {
          p->queued = false;
          if (!p->waited_for() && p->deadline < now) {
            p->result = Error("redis: timeout waiting for the connection");
            expired.push_back(p);
          } else {
            batch.push_back(p);
          }
        }
        queue_.clear();
      }
      if (!batch.empty()) Execute(batch);
      Pending* next = nullptr;
      bool again = false;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) {
          leading_ = false;
        } else if (queue_.front()->waited_for()) {
          next = queue_.front();
          queue_.pop_front();
          next->queued = false;
        } else if (self == nullptr || !HandToPump()) {
          again = true;  // this thread leads the next batch too
        }
      }
      // The next batch goes out while this one's callers are answered.
      if (next) next->Wake(Pending::Turn::kLead);
      for (Pending* p : batch) {
        if (p != self) Answer(p);
      }
      for (Pending* p : expired) Answer(p);
      if (!again) return;
      self = nullptr;
    }
  }

  // Hands a command that is not the leader's its result.
  static void Answer(Pending* p) {
    if (p->waited_for()) {
      p->Wake(Pending::Turn::kDone);
      return;
    }
    std::unique_ptr<Pending> owned(p);
    owned->done(std::move(owned->result));
  }

  // Sends the batch and reads its replies on the connection, which only the
  // leader touches.
  void Execute(const std::vector<Pending*>& batch) {
    std::vector<const Args*> commands;
    commands.reserve(batch.size());
    for (Pending* p : batch) commands.push_back(p->args);
    size_t first = 0;  // commands before it are answered
    for (bool resent = false;; resent = true) {
      if (conn_ && detail::ClosedByPeer(conn_.get())) conn_.reset();
      if (!conn_) {
        Result<ContextPtr> c =
            detail::Connect(options_, options_.command_timeout);
        if (!c.ok()) return Fail(batch, first, c.error());
        conn_ = std::move(*c);
      }
      std::span<const Args* const> rest(commands.begin() + first,
                                        commands.end());
      detail::Sent sent = detail::SendCommands(conn_.get(), rest, buffer_);
      if (!sent.error) break;
      conn_.reset();
      // Commands written whole may have run: never sent twice. The rest
      // never reached Redis; after a reset connection they go once more on
      // a new one.
      Fail(batch, first, sent.error, first + sent.whole);
      first += sent.whole;
      if (resent || !sent.reset) return Fail(batch, first, sent.error);
    }
    for (size_t i = first; i < batch.size(); ++i) {
      ReplyPtr reply = detail::ReadReply(conn_.get());
      if (!reply) {
        Error e = detail::ConnectionError(conn_.get());
        conn_.reset();
        return Fail(batch, i, e);
      }
      if (Error e = detail::ReplyError(reply.get())) {
        batch[i]->result = std::move(e);
      } else {
        batch[i]->result = std::move(reply);
      }
    }
  }

  static void Fail(const std::vector<Pending*>& batch, size_t from,
                   const Error& e, size_t to = SIZE_MAX) {
    for (size_t i = from; i < std::min(to, batch.size()); ++i) {
      batch[i]->result = e;
    }
  }

  RedisOptions options_;
  std::mutex mu_;
  std::deque<Pending*> queue_;  // waiting commands, oldest first
  bool leading_ = false;        // a caller (or the pump) runs a batch
  bool pump_turn_ = false;      // the lead was handed to the pump
  bool stopping_ = false;
  std::condition_variable pump_cv_;
  std::thread pump_;  // started lazily, joined by the destructor
  // Touched only by the leader; the lead passes under mu_.
  ContextPtr conn_;
  std::string buffer_;
};

RedisClient::RedisClient(RedisOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

RedisClient::~RedisClient() = default;

Error RedisClient::LPush(std::string_view list, std::string_view value) {
  auto reply = impl_->Run({"LPUSH", list, value});
  return reply.ok() ? Error() : reply.error();
}

void RedisClient::LPushAsync(std::string_view list, std::string_view value,
                             std::function<void(Error)> done) {
  impl_->RunAsync({"LPUSH", std::string(list), std::string(value)},
                  [done = std::move(done)](Result<ReplyPtr> reply) {
                    done(reply.ok() ? Error() : reply.error());
                  });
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
