// State shared by a server's listener, its connections and the handler
// threads working for them. Internal to src/http.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/handler_pool.hpp"
#include "http/message.hpp"
#include "http/server.hpp"

namespace hallorn::http {

// One client connection. Abort and Drain are thread-safe.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the connection and unblocks handlers waiting to write to it.
  virtual void Abort() = 0;
  // The server is stopping: close at once when no request is in progress,
  // otherwise after the reply in progress.
  virtual void Drain() = 0;
};

// Bounds the reply bytes a handler may queue ahead of the socket: writers
// block while too much is pending. Thread-safe.
class OutputGate {
 public:
  static constexpr size_t kHighWater = 256 << 10;

  // Waits until there is room, then counts `n` bytes as pending. False once
  // closed.
  bool Acquire(size_t n);
  // Counts `n` bytes as pending without waiting: for replies written on the
  // connection's own thread, which must never block.
  void Add(size_t n);
  void Release(size_t n);
  void Close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable room_;
  size_t pending_ = 0;
  bool closed_ = false;
};

// A streamed request body between the connection, which feeds it, and the
// handler's thread, which reads it. The connection reads ahead of the
// handler up to kReadAhead bytes (beyond what HTTP/2 flow control lets in),
// so that the socket and the handler's writes overlap; whole pieces pass by
// swapping buffers, not copying them. Thread-safe.
class BodyPipe final : public BodyReader {
 public:
  static constexpr size_t kReadAhead = 256 << 10;

  struct Feeder {
    // The handler wants more and the connection stopped reading: read more
    // from the client. Called from the handler's thread; must not block.
    std::function<void()> want_more;
    // The handler took `n` bytes (HTTP/2 opens the flow-control window).
    std::function<void(size_t n)> taken;
  };

  explicit BodyPipe(Feeder feeder) : feeder_(std::move(feeder)) {}

  // Whole pieces (up to `max`) are handed over in `out`'s place; the buffer
  // `out` held before is kept for the connection's next read.
  Status Read(std::string& out, size_t max) override;

  // From the connection. Both return whether it may read on at once; when
  // false, it waits for want_more. The second takes `bytes` whole and
  // leaves a spare buffer in its place.
  bool Push(std::string_view bytes);
  bool Push(std::string& bytes);
  void End();
  void Fail(Status status);

  bool complete() const;   // the whole body has arrived
  bool too_large() const;  // the body went over the route's limit

 private:
  bool Added(size_t n);  // under mutex_

  Feeder feeder_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> pieces_;
  size_t offset_ = 0;   // taken from the first piece
  size_t pending_ = 0;  // bytes not yet taken
  // Taken pieces' buffers, for the connection's next reads.
  std::vector<std::string> spares_;
  // The connection is not reading (before the first Read, or with enough
  // ahead): it reads again on want_more.
  bool idle_ = true;
  bool ended_ = false;
  Status failure_ = Status::kData;  // kData: none
};

// The reply to one request: the connection's sink and the writer over it.
// Made when the head arrives, so that middleware and handler share it.
struct Exchange {
  Exchange(std::shared_ptr<ResponseSink> s, bool head_request)
      : sink(std::move(s)), writer(*sink, head_request) {}
  std::shared_ptr<ResponseSink> sink;
  StreamResponseWriter writer;
};

// Thread-safe.
class ServerCore {
 public:
  ServerCore(std::shared_ptr<const RequestRouter> router,
             ServerOptions options);

  const ServerOptions& options() const { return options_; }
  const RequestRouter& router() const { return *router_; }
  std::chrono::milliseconds idle_timeout() const;

  // A place for one more connection, held for its life; null at the cap.
  std::shared_ptr<void> TakeConnectionSlot();
  size_t open_connections() const { return slots_.load(); }

  // Connections register while open so that shutdown can reach them.
  // Returns false when the server is shutting down.
  bool AddConnection(const std::shared_ptr<Connection>& connection);
  void RemoveConnection(Connection* connection);
  bool stopping() const;

  // Runs `target` for `request`: on this thread for a short or deferred
  // handler, otherwise on a handler thread. When no handler thread can be
  // had, the request is answered 503 here and false is returned. `exchange`
  // (and what it keeps alive) is released before the handler counts as
  // done; a deferred reply counts as a running handler until it is finished.
  bool Dispatch(const RouteTarget& target, Request request,
                std::unique_ptr<Exchange> exchange);

  // Whether an overload warning (connections or handler threads full) may
  // be logged now: at most one every 10 s, so a flood cannot flood the log.
  bool OverloadLogDue();

  // Answers a request from its head with `status` and a short text body.
  static void Refuse(Exchange& exchange, int status);

  // Refuses new connections, lets running requests finish for up to
  // `grace`, then aborts what is left and waits for every handler.
  void ShutdownAndWait(std::chrono::milliseconds grace);

 private:
  class PendingReply;
  class DeferringWriter;

  void Run(const RouteTarget& target, Request& request, Exchange& exchange);
  void RunDeferred(const RouteTarget& target, Request& request,
                   std::unique_ptr<Exchange> exchange);
  void HandlerStarted();
  void HandlerEnded();

  const std::shared_ptr<const RequestRouter> router_;
  const ServerOptions options_;
  std::shared_ptr<HandlerPool> pool_;
  std::atomic<size_t> slots_{0};
  std::atomic<int64_t> last_overload_log_{INT64_MIN};  // steady clock ticks
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;
  size_t running_handlers_ = 0;
  bool stopping_ = false;
};

// "no such file or directory" style text of an errno-like system error.
std::string SystemErrorText(int value, std::string_view fallback);

}  // namespace hallorn::http
