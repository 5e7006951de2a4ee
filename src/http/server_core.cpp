/*
 * Keeps the state shared by the server's connections and turns an admitted request into a finished
 * reply. Admit picks the route and takes its running place; Dispatch then runs the handler on the
 * calling thread or hands it to the pool, answering 503 when the pool refuses. OutputGate holds
 * writers back while too much output is pending, and BodyPipe carries body bytes from a feeder to
 * the reading handler, pausing the feeder at kReadAhead. ConnectionSlots limits open connections
 * in total and per peer group. ShutdownAndWait waits on the connection map and the handler count,
 * both guarded by mutex_.
 */
#include "http/server_core.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "common/log.hpp"
#include "http/handler_pool.hpp"

namespace hallorn::http {

// Blocks while kHighWater or more is pending, then books all of n at once, so one large write may
// pass the mark. False means the gate was closed and nothing was booked.
bool OutputGate::Acquire(size_t n) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [this] { return closed_ || pending_ < kHighWater; });
  if (closed_) return false;
  pending_ += n;
  return true;
}

bool OutputGate::congested() const {
  std::lock_guard lock(mutex_);
  return !closed_ && pending_ >= kHighWater;
}

// Books bytes without waiting, even past the high-water mark or after Close.
void OutputGate::Add(size_t n) {
  std::lock_guard lock(mutex_);
  pending_ += n;
}

// The clamp keeps the unsigned count from wrapping when more is released than is pending.
void OutputGate::Release(size_t n) {
  std::lock_guard lock(mutex_);
  pending_ -= std::min(n, pending_);
  room_.notify_all();
}

void OutputGate::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  room_.notify_all();
}

bool OutputGate::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

namespace {
// Buffers kept for reuse: as many as the pieces read ahead, and one more.
constexpr size_t kMaxSpares = BodyPipe::kReadAhead / (64 << 10) + 1;
}  // namespace

// Blocks until there are bytes, a failure or the end. Bytes already queued are handed out before
// the end is reported, and one call returns bytes of a single piece, at most max.
BodyReader::Status BodyPipe::Read(std::string& out, size_t max) {
  size_t n = 0;
  bool resume = false;
  {
    std::unique_lock lock(mutex_);
    while (pieces_.empty()) {
      if (failure_ != Status::kData) {
        out.clear();
        return failure_;
      }
      if (ended_) {
        out.clear();
        return Status::kEnd;
      }
      // The feeder has paused and nothing is queued, so waiting now could last forever. The lock
      // is dropped for the call because want_more may push at once, and Push takes the same mutex;
      // the loop then looks at the state afresh.
      if (idle_ && feeder_.want_more) {
        idle_ = false;
        lock.unlock();
        feeder_.want_more();
        lock.lock();
        continue;
      }
      ready_.wait(lock);
    }
    std::string& first = pieces_.front();
    n = std::min(max, first.size() - offset_);
    // An untouched piece that fits is swapped out instead of copied. The reader's old buffer lands
    // in first and is kept as a spare for Push to hand back.
    if (offset_ == 0 && n == first.size()) {
      out.swap(first);
      if (first.capacity() > 0 && spares_.size() < kMaxSpares) {
        spares_.push_back(std::move(first));
      }
      pieces_.pop_front();
    } else {
      out.assign(first, offset_, n);
      offset_ += n;
      if (offset_ == first.size()) {
        pieces_.pop_front();
        offset_ = 0;
      }
    }
    pending_ -= n;
    // Decided under the lock, but the callback runs after it is released. Clearing idle_ makes one
    // pause lead to one want_more call.
    if (idle_ && !ended_ && pending_ < kReadAhead) {
      idle_ = false;
      resume = true;
    }
  }
  if (resume && feeder_.want_more) feeder_.want_more();
  if (feeder_.taken) feeder_.taken(n);
  return Status::kData;
}

// Called with mutex_ held. False tells the feeder to stop until want_more is called; the bytes
// just pushed are kept all the same.
bool BodyPipe::Added(size_t n) {
  pending_ += n;
  ready_.notify_all();
  if (pending_ < kReadAhead) return true;
  idle_ = true;
  return false;
}

// Copies the bytes. The size of the last piece is tested before appending, so a piece can grow
// past 64 KiB. Empty input only asks whether there is room.
bool BodyPipe::Push(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (bytes.empty()) return pending_ < kReadAhead;
  // Small pieces (HTTP/2 frames) join the last one.
  if (!pieces_.empty() && pieces_.back().size() < (64 << 10)) {
    pieces_.back().append(bytes);
  } else {
    pieces_.emplace_back(bytes);
  }
  return Added(bytes.size());
}

// Takes the caller's buffer without copying and gives back a spare if there is one. A spare still
// holds its old contents, so the caller can count on its capacity but not on its size or text.
bool BodyPipe::Push(std::string& bytes) {
  std::lock_guard lock(mutex_);
  size_t n = bytes.size();
  if (n == 0) return pending_ < kReadAhead;
  pieces_.push_back(std::move(bytes));
  bytes = std::string();
  if (!spares_.empty()) {
    bytes.swap(spares_.back());
    spares_.pop_back();
  }
  return Added(n);
}

void BodyPipe::End() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  ready_.notify_all();
}

// The first failure stands, and one after End is ignored because the body is already complete.
// Unread bytes are dropped, so the reader sees the failure at its next Read.
void BodyPipe::Fail(Status status) {
  std::lock_guard lock(mutex_);
  if (ended_ || failure_ != Status::kData) return;
  failure_ = status;
  pieces_.clear();
  offset_ = 0;
  pending_ = 0;
  ready_.notify_all();
}

bool BodyPipe::complete() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool BodyPipe::too_large() const {
  std::lock_guard lock(mutex_);
  return failure_ == Status::kTooLarge;
}

std::optional<PeerGroup> PeerGroupOf(std::string_view address) {
  std::string text(address.substr(0, address.find('%')));  // zone of fe80::
  uint8_t bytes[16] = {};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0,    0,
                                          0, 0, 0, 0, 0xff, 0xff};
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 0, 1};
  PeerGroup group;
  const uint8_t* v4 = nullptr;
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    v4 = bytes;
  } else if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) {
    return std::nullopt;
  } else if (std::equal(bytes, bytes + 12, kMapped)) {
    v4 = bytes + 12;
  }
  if (v4) {
    group.prefix = (uint64_t{v4[0]} << 24) | (uint64_t{v4[1]} << 16) |
                   (uint64_t{v4[2]} << 8) | v4[3];
    group.loopback = v4[0] == 127;
    return group;
  }
  group.v6 = true;
  for (int i = 0; i < 8; ++i) group.prefix = (group.prefix << 8) | bytes[i];
  group.loopback = std::equal(bytes, bytes + 16, kLoopback);
  return group;
}

// A cap of 1024 gives a share of 256 per peer group and 16 places reserved for loopback, so other
// peers are refused from 1008 open connections on. A cap of 2 still gives a share of 1, with no
// reserve.
ConnectionSlots::ConnectionSlots(size_t cap)
    : cap_(cap),
      share_(std::max<size_t>(1, std::min<size_t>(cap / 4, 256))),
      reserve_(std::min<size_t>(16, cap / 16)) {}

// The returned pointer is the slot: dropping its last copy calls Release. It refers to this
// object, which must therefore outlive it.
std::shared_ptr<void> ConnectionSlots::Take(const PeerGroup& peer,
                                            Refusal* why) {
  Refusal refusal = Refusal::kNone;
  {
    std::lock_guard lock(mutex_);
    size_t& mine = per_peer_[peer];
    if (open_ >= (peer.loopback ? cap_ : cap_ - reserve_)) {
      refusal = Refusal::kCap;
    } else if (mine >= share_) {
      refusal = Refusal::kShare;
    } else {
      ++mine;
      ++open_;
    }
    // The lookup above creates an entry for a new peer; a refusal must not leave it behind, or the
    // map would grow with refused peers.
    if (mine == 0) per_peer_.erase(peer);
  }
  if (why) *why = refusal;
  if (refusal != Refusal::kNone) return nullptr;
  return std::shared_ptr<void>(static_cast<void*>(this),
                               [this, peer](void*) { Release(peer); });
}

void ConnectionSlots::Release(const PeerGroup& peer) {
  std::lock_guard lock(mutex_);
  --open_;
  auto it = per_peer_.find(peer);
  if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
}

size_t ConnectionSlots::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

size_t ConnectionSlots::open_from(const PeerGroup& peer) const {
  std::lock_guard lock(mutex_);
  auto it = per_peer_.find(peer);
  return it == per_peer_.end() ? 0 : it->second;
}

// The pool is built from options_, not from the moved-from argument, so options_ has to be
// declared before pool_.
ServerCore::ServerCore(std::shared_ptr<const RequestRouter> router,
                       ServerOptions options)
    : router_(std::move(router)),
      options_(std::move(options)),
      pool_(options_.handler_pool
                ? options_.handler_pool
                : std::make_shared<HandlerPool>(options_.max_handlers,
                                                options_.max_queued_handlers)),
      slots_(options_.max_connections) {}

std::chrono::milliseconds ServerCore::idle_timeout() const {
  return options_.idle_timeout.count() > 0 ? options_.idle_timeout
                                           : options_.header_timeout;
}

std::shared_ptr<void> ServerCore::TakeConnectionSlot(
    std::string_view peer_address, ConnectionSlots::Refusal* why) {
  std::optional<PeerGroup> peer = PeerGroupOf(peer_address);
  if (!peer) {
    // The peer is gone before its address could be read.
    if (why) *why = ConnectionSlots::Refusal::kCap;
    return nullptr;
  }
  return slots_.Take(*peer, why);
}

// Null means there is nothing to dispatch; when the route's running limit is the cause, the 503
// has been sent here. A max_running of 0 means no limit. The place taken travels in the exchange
// and is freed with it at the latest.
const RouteTarget* ServerCore::Admit(Request& head, Exchange& exchange) {
  const RouteTarget* target = router_->Admit(head, exchange.writer);
  if (!target || target->options.max_running == 0) return target;
  exchange.running_place = pool_->TakeGroupPlace(target->options.running_group,
                                                 target->options.max_running);
  if (exchange.running_place) return target;
  if (OverloadLogDue()) {
    LogWarning("http: %d %s requests running; %s %s answered 503",
               static_cast<int>(target->options.max_running),
               target->options.running_group, head.method, head.path);
  }
  Refuse(exchange, 503);
  return nullptr;
}

// The check and the insertion share one lock with ShutdownAndWait, so a connection is either seen
// by its first collect or refused here.
bool ServerCore::AddConnection(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  connections_.emplace(connection.get(), connection);
  return true;
}

void ServerCore::RemoveConnection(Connection* connection) {
  std::lock_guard lock(mutex_);
  if (connections_.erase(connection) > 0) changed_.notify_all();
}

bool ServerCore::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void ServerCore::Refuse(Exchange& exchange, int status) {
  StreamResponseWriter& w = exchange.writer;
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  if (status == 503) w.header().Set("Retry-After", "1");
  w.WriteHeader(status);
  w.Write(std::to_string(status) + " " + std::string(StatusText(status)));
  w.Finish();
}

void ServerCore::Run(const RouteTarget& target, Request& request,
                     Exchange& exchange) {
  StreamResponseWriter& writer = exchange.writer;
  // The handler may drop its reference; the pipe tells what became of the
  // body.
  std::shared_ptr<BodyReader> body = request.body_reader;
  try {
    target.handler(request, writer);
    // The handler's place is free before its client sees the end of the
    // reply, so that the client's next request finds it free.
    exchange.running_place.reset();
    auto* pipe = dynamic_cast<BodyPipe*>(body.get());
    // The body broke its limit and the handler left the status at 0, so the 413 can still be sent
    // in its place.
    if (pipe && pipe->too_large() && writer.status() == 0) {
      Refuse(exchange, 413);
      return;
    }
    writer.Finish();
  } catch (const std::exception& e) {
    LogError("http handler %s %s failed: %s", request.method, request.target,
             e.what());
    writer.Fail();
  } catch (...) {
    LogError("http handler %s %s failed", request.method, request.target);
    writer.Fail();
  }
}

void ServerCore::HandlerStarted() {
  std::lock_guard lock(mutex_);
  ++running_handlers_;
}

// Notifies with the lock held, so a waiting ShutdownAndWait cannot return, and the core go away,
// before changed_ has been used.
void ServerCore::HandlerEnded() {
  std::lock_guard lock(mutex_);
  if (--running_handlers_ == 0) changed_.notify_all();
}

// A deferred route's reply after its handler returned. Holds the exchange
// (and through it the connection) until finished.
class ServerCore::PendingReply final : public DeferredReply {
 public:
  // Counted as a running handler until destroyed, not just until Finish, so shutdown waits for the
  // holder to let go of this object.
  PendingReply(ServerCore* core, std::shared_ptr<Exchange> exchange)
      : core_(core), exchange_(std::move(exchange)) {
    core_->HandlerStarted();
  }

  // A reply dropped without Finish is failed. The exchange is released before the count falls,
  // since the core may be gone once shutdown sees zero.
  ~PendingReply() override {
    if (exchange_) {
      exchange_->writer.Fail();
      exchange_.reset();
    }
    core_->HandlerEnded();
  }

  ResponseWriter& writer() override { return exchange_->writer; }

  // Repeated calls do nothing. The exchange is given up here, so writer() must not be used
  // afterwards.
  void Finish() override {
    if (!exchange_) return;
    exchange_->writer.Finish();
    exchange_.reset();
  }

 private:
  ServerCore* const core_;
  std::shared_ptr<Exchange> exchange_;
};

// What a deferred route's handler writes to: the exchange's writer, which
// it may keep open past its return.
class ServerCore::DeferringWriter final : public ResponseWriter {
 public:
  DeferringWriter(ServerCore* core, std::shared_ptr<Exchange> exchange)
      : core_(core), exchange_(std::move(exchange)) {}

  Header& header() override { return exchange_->writer.header(); }
  void WriteHeader(int status) override {
    exchange_->writer.WriteHeader(status);
  }
  bool Write(std::string_view data) override {
    return exchange_->writer.Write(data);
  }
  bool Flush() override { return exchange_->writer.Flush(); }
  int status() const override { return exchange_->writer.status(); }

  // Only the first call gets a reply object; later ones get null. From then on that object, not
  // RunDeferred, finishes or fails the reply.
  std::shared_ptr<DeferredReply> Defer() override {
    if (deferred_) return nullptr;
    deferred_ = true;
    return std::make_shared<PendingReply>(core_, exchange_);
  }

  bool deferred() const { return deferred_; }
  StreamResponseWriter& inner() { return exchange_->writer; }

 private:
  ServerCore* const core_;
  std::shared_ptr<Exchange> exchange_;
  bool deferred_ = false;
};

// Runs the handler on the calling thread. If it throws after deferring, the reply is left to the
// PendingReply, whose destructor fails it if nobody finishes it.
void ServerCore::RunDeferred(const RouteTarget& target, Request& request,
                             std::unique_ptr<Exchange> exchange) {
  DeferringWriter writer(this, std::move(exchange));
  try {
    target.handler(request, writer);
  } catch (const std::exception& e) {
    LogError("http handler %s %s failed: %s", request.method, request.target,
             e.what());
    if (!writer.deferred()) writer.inner().Fail();
    return;
  } catch (...) {
    LogError("http handler %s %s failed", request.method, request.target);
    if (!writer.deferred()) writer.inner().Fail();
    return;
  }
  // Answered on the spot (a refused request).
  if (!writer.deferred()) writer.inner().Finish();
}

// False means the pool had no room and the 503 has already been sent; the caller has nothing left
// to answer.
bool ServerCore::Dispatch(const RouteTarget& target, Request request,
                          std::unique_ptr<Exchange> exchange) {
  if (target.options.short_handler) {
    Run(target, request, *exchange);
    return true;
  }
  // A request with a body goes to the pool instead, because reading the body may block and would
  // hold up this thread.
  if (target.options.deferred && !request.body_reader) {
    RunDeferred(target, request, std::move(exchange));
    return true;
  }
  // Counted before Submit so that shutdown also waits for a task still in the queue; a refused
  // task is taken off the count again below.
  HandlerStarted();
  // The task owns what it needs through a shared state, so that a refused
  // task leaves the exchange to this thread.
  struct Job {
    Request request;
    std::unique_ptr<Exchange> exchange;
  };
  auto job =
      std::make_shared<Job>(Job{std::move(request), std::move(exchange)});
  // The target is captured by reference and must stay valid until the task has run. Exchange and
  // request are released before HandlerEnded, because the core may be destroyed once the count
  // reaches zero.
  bool taken = pool_->Submit([this, &target, job] {
    Run(target, job->request, *job->exchange);
    job->exchange.reset();
    job->request = Request();
    HandlerEnded();
  });
  if (taken) return true;
  HandlerEnded();
  if (OverloadLogDue()) {
    LogWarning("http: every handler thread is busy; %s %s answered 503",
               job->request.method, job->request.path);
  }
  Refuse(*job->exchange, 503);
  return false;
}

// True at most once per 10 seconds, for the overload messages of Admit and Dispatch together:
// after a message at 100 s, a call at 105 s gets false and one at 110 s true. INT64_MIN stands for
// no message yet and is tested first, as subtracting it could overflow. The exchange lets one of
// several racing threads win.
bool ServerCore::OverloadLogDue() {
  using Ticks = std::chrono::steady_clock::duration;
  constexpr int64_t kPeriod =
      std::chrono::duration_cast<Ticks>(std::chrono::seconds(10)).count();
  int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = last_overload_log_.load();
  return (last == INT64_MIN || now - last >= kPeriod) &&
         last_overload_log_.compare_exchange_strong(last, now);
}

// Drains connections for up to grace, aborts those left, then waits for counted handlers without a
// time limit. A grace of zero goes straight to the abort.
void ServerCore::ShutdownAndWait(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<Connection>> open;
  // Needs mutex_ held. Turns the weak entries into strong references, so that the connections can
  // be called after the lock is released.
  auto collect = [&] {
    open.clear();
    for (auto& [ptr, weak] : connections_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  };
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    collect();
  }
  if (grace.count() > 0) {
    // Drain and Abort are called without the lock, since a connection that closes in response may
    // call RemoveConnection, which takes it.
    for (auto& c : open) c->Drain();
    // Dropped before the wait so that these references do not keep finished connections alive.
    open.clear();
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, grace, [this] {
      return connections_.empty() && running_handlers_ == 0;
    });
  }
  {
    std::lock_guard lock(mutex_);
    collect();
    connections_.clear();
  }
  for (auto& c : open) c->Abort();
  open.clear();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return running_handlers_ == 0; });
}

// Only 1 to 4095 is read as an errno value; zero, negative and larger values give the fallback
// text.
std::string SystemErrorText(int value, std::string_view fallback) {
  if (value > 0 && value < 4096) return ErrnoText(value);
  return std::string(fallback);
}

}  // namespace hallorn::http
