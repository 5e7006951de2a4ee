// State shared by a server's listener, its connections and the handler
// threads working for them. Internal to src/http.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  // Acquire would wait now.
  bool congested() const;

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
  // The route's place among its running handlers, if it has a limit.
  std::shared_ptr<void> running_place;
};

// The client a connection counts against: an IPv4 address, or the /64 of an
// IPv6 address (one site's usual allocation, so that a client cannot
// multiply itself by its interface identifiers). An IPv4-mapped IPv6
// address is its IPv4 address.
struct PeerGroup {
  bool v6 = false;
  uint64_t prefix = 0;    // the IPv4 address, or the first 64 bits
  bool loopback = false;  // 127.0.0.0/8 or ::1: the device itself

  bool operator==(const PeerGroup& o) const {
    return v6 == o.v6 && prefix == o.prefix;
  }
};

// The group of a textual address ("192.0.2.1", "fe80::1%eth0"); nothing
// when it is not one.
std::optional<PeerGroup> PeerGroupOf(std::string_view address);

// A server's connection slots: at most `cap` connections, of which one
// client holds at most a share (a quarter of the cap, 256 at most), so that
// a flood from one address always leaves room for others. The last few
// slots (a sixteenth, 16 at most) are kept for the device's own processes,
// which connect over loopback, so that floods from many addresses cannot
// shut them out either; a loopback address still holds no more than its
// share. Thread-safe.
class ConnectionSlots {
 public:
  explicit ConnectionSlots(size_t cap);

  enum class Refusal { kNone, kCap, kShare };

  // A place for one more connection from `peer`, held for the connection's
  // life and given back when the last copy is dropped; null when refused,
  // with the bound that refused it in `why`. The slots must outlive the
  // places they give.
  std::shared_ptr<void> Take(const PeerGroup& peer, Refusal* why = nullptr);

  size_t cap() const { return cap_; }
  size_t share() const { return share_; }
  size_t local_reserve() const { return reserve_; }
  size_t open() const;
  size_t open_from(const PeerGroup& peer) const;

 private:
  struct Hash {
    size_t operator()(const PeerGroup& g) const {
      return std::hash<uint64_t>()(g.prefix) ^ (g.v6 ? 0x9e3779b9u : 0u);
    }
  };
  void Release(const PeerGroup& peer);

  const size_t cap_;
  const size_t share_;
  const size_t reserve_;
  mutable std::mutex mutex_;
  size_t open_ = 0;
  std::unordered_map<PeerGroup, size_t, Hash> per_peer_;
};

// Thread-safe.
class ServerCore {
 public:
  ServerCore(std::shared_ptr<const RequestRouter> router,
             ServerOptions options);

  const ServerOptions& options() const { return options_; }
  const RequestRouter& router() const { return *router_; }
  std::chrono::milliseconds idle_timeout() const;

  // A place for one more connection from `peer_address`, held for its
  // life; null at the cap or past the address's share (see
  // ConnectionSlots), with the reason in `why`.
  std::shared_ptr<void> TakeConnectionSlot(
      std::string_view peer_address, ConnectionSlots::Refusal* why = nullptr);
  size_t open_connections() const { return slots_.open(); }

  // The router's Admit, then the route's own limit of running handlers:
  // past it the request is answered 503 here, from its head. The place
  // taken is kept in `exchange` until the handler returns.
  const RouteTarget* Admit(Request& head, Exchange& exchange);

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
  ConnectionSlots slots_;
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
