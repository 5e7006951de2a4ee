// HTTP/1.1 connections, plain or over TLS: Beast parses each request head
// (a new parser per message), the router admits it or answers it from the
// head alone, then the body is read whole or streamed to the handler as the
// route says. The handler runs on a pool thread (or here, when short) and
// hands its reply back to the connection's strand, one write in flight at a
// time.
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <ctime>
#include <deque>
#include <optional>
#include <type_traits>

#include "common/log.hpp"
#include "http/http_date.hpp"
#include "http/sessions.hpp"

namespace hallorn::http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

bool EqualsFold(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c == ':' || c >= 0x7F) return false;
  }
  return true;
}

// Line breaks in a value would split the reply; Go turns them into blanks.
void AppendFieldValue(std::string& out, std::string_view value) {
  for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
}

std::string SimpleReply(int status) {
  std::string text =
      std::to_string(status) + " " + std::string(StatusText(status));
  return "HTTP/1.1 " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
         "close\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

template <class Stream>
class Http1Session;

// The reply framing of one request, used on the handler's thread.
template <class Stream>
class Http1Sink final : public ResponseSink {
 public:
  Http1Sink(std::shared_ptr<Http1Session<Stream>> session, bool http10,
            bool keep_alive)
      : session_(std::move(session)),
        http10_(http10),
        keep_alive_(keep_alive) {}

  void Begin(int status, const Header& header, int64_t content_length,
             bool body_follows) override {
    ok_ = session_->Enqueue(Head(status, header, content_length, body_follows),
                            false, false);
  }

  bool Data(std::string_view bytes) override {
    if (!ok_) return false;
    std::string piece;
    bool fits = Frame(bytes, piece);
    if (piece.empty()) return fits;
    ok_ = session_->Enqueue(std::move(piece), false, false);
    return ok_ && fits;
  }

  void End() override {
    bool close = false;
    std::string trailer = Trailer(&close);
    session_->Enqueue(std::move(trailer), true, close);
  }

  // The whole reply in one piece: one hand-over to the connection, one send.
  void Complete(int status, const Header& header, int64_t content_length,
                bool body_follows, std::string_view body) override {
    std::string all = Head(status, header, content_length, body_follows);
    if (body_follows) Frame(body, all);
    bool close = false;
    all += Trailer(&close);
    session_->Enqueue(std::move(all), true, close);
  }

  void Abort() override { session_->Abort(); }
  bool Congested() const override { return session_->OutputCongested(); }

  // Before the reply begins: close the connection after it.
  void CloseAfter() { keep_alive_ = false; }

 private:
  std::string Head(int status, const Header& header, int64_t content_length,
                   bool body_follows) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
    head += StatusText(status);
    head += "\r\n";
    bool has_date = false;
    for (const auto& [name, value] : header) {
      if (!ValidFieldName(name)) continue;
      if (EqualsFold(name, "Connection")) {
        if (EqualsFold(value, "close")) keep_alive_ = false;
        continue;
      }
      if (EqualsFold(name, "Date")) has_date = true;
      head += name;
      head += ": ";
      AppendFieldValue(head, value);
      head += "\r\n";
    }
    if (!has_date) {
      head += "Date: " + FormatHttpTime(std::time(nullptr)) + "\r\n";
    }
    if (body_follows && content_length < 0) {
      if (http10_) {
        keep_alive_ = false;  // the end of the body is the end of the stream
      } else {
        chunked_ = true;
        head += "Transfer-Encoding: chunked\r\n";
      }
    }
    remaining_ = content_length;
    if (!keep_alive_) {
      head += "Connection: close\r\n";
    } else if (http10_) {
      head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    return head;
  }

  // Appends `bytes` framed to `out`; false when they went past the
  // announced length (the excess is dropped).
  bool Frame(std::string_view bytes, std::string& out) {
    bool fits = true;
    if (remaining_ >= 0) {
      if (static_cast<int64_t>(bytes.size()) > remaining_) {
        bytes = bytes.substr(0, static_cast<size_t>(remaining_));
        fits = false;
      }
      remaining_ -= static_cast<int64_t>(bytes.size());
    }
    if (bytes.empty()) return fits;
    if (chunked_) {
      char size[20];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      out.reserve(out.size() + bytes.size() + n + 2);
      out.append(size, n).append(bytes).append("\r\n");
    } else {
      out.append(bytes);
    }
    return fits;
  }

  std::string Trailer(bool* close) {
    // A body shorter than its Content-Length leaves the client waiting for
    // the rest: only closing tells it the reply is over.
    *close = !keep_alive_ || remaining_ > 0;
    return chunked_ ? "0\r\n\r\n" : "";
  }

  std::shared_ptr<Http1Session<Stream>> session_;
  bool http10_;
  bool keep_alive_;
  bool chunked_ = false;
  int64_t remaining_ = -1;
  bool ok_ = true;
};

template <class Stream>
class Http1Session final
    : public Connection,
      public std::enable_shared_from_this<Http1Session<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, TcpStream>;
  static constexpr size_t kChunk = 64 << 10;

  Http1Session(Stream stream, std::shared_ptr<ServerCore> core,
               Endpoints endpoints)
      : stream_(std::move(stream)),
        core_(std::move(core)),
        endpoints_(std::move(endpoints)) {}

  ~Http1Session() override { core_->RemoveConnection(this); }

  void Start() {
    if (!core_->AddConnection(this->shared_from_this())) {
      Lowest().close();
      return;
    }
    DoRead();
  }

  void Abort() override {
    gate_.Close();
    net::post(stream_.get_executor(),
              [self = this->shared_from_this()] { self->Fail({}); });
  }

  void Drain() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->draining_ = true;
      if (self->idle_) self->Fail({});
    });
  }

  // From the handler's thread (or this one, for a short handler): queues
  // reply bytes for the socket. Blocks while too much is pending; false
  // once the connection is gone.
  bool OutputCongested() const { return gate_.congested(); }

  bool Enqueue(std::string bytes, bool last, bool close) {
    if (inline_.load(std::memory_order_relaxed)) {
      // On the strand already: never wait here, keep the order.
      if (gate_.closed()) return false;
      gate_.Add(bytes.size());
      OnEnqueue(std::move(bytes), last, close);
      return true;
    }
    if (!gate_.Acquire(bytes.size())) return false;
    net::post(
        stream_.get_executor(),
        [self = this->shared_from_this(), bytes = std::move(bytes), last,
         close]() mutable { self->OnEnqueue(std::move(bytes), last, close); });
    return true;
  }

 private:
  using HeadParser = bhttp::request_parser<bhttp::empty_body>;
  using BufferedParser = bhttp::request_parser<bhttp::string_body>;
  using StreamParser = bhttp::request_parser<bhttp::buffer_body>;

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  // One timer covers every operation in flight on the stream.
  void SetDeadline() {
    Clock::time_point deadline = read_deadline_;
    if (idle_) {
      deadline = head_deadline_;
    } else if (writing_ && body_reading_) {
      deadline = std::max(read_deadline_, write_deadline_);
    } else if (writing_) {
      deadline = write_deadline_;
    }
    Lowest().expires_at(deadline);
  }

  void DoRead() {
    if (draining_) return DoClose();
    const ServerOptions& options = core_->options();
    buffered_.reset();
    streamed_.reset();
    pipe_.reset();
    reply_begun_ = false;
    head_.emplace();
    head_->body_limit(boost::none);  // each route checks its own
    head_->header_limit(options.max_header_bytes);
    auto now = Clock::now();
    head_deadline_ =
        now + std::min(options.header_timeout, options.read_timeout);
    read_deadline_ = now + options.read_timeout;
    idle_ = true;
    SetDeadline();
    bhttp::async_read_header(
        stream_, buffer_, *head_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) {
          self->OnHeader(ec);
        });
  }

  void OnHeader(beast::error_code ec) {
    idle_ = false;
    if (ec) return OnReadError(ec);
    auto& message = head_->get();
    if (message.version() == 11 &&
        message.find(bhttp::field::host) == message.end()) {
      return ReplyAndClose(400);
    }
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    SplitTarget(request);
    request.proto = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : message) {
      request.header.Add(field.name_string(), field.value());
    }
    request.host = std::string(message[bhttp::field::host]);
    if (auto length = head_->content_length()) {
      request.content_length = static_cast<int64_t>(*length);
    }
    request.tls = kTls;
    request.peer_address = endpoints_.peer_address;
    request.peer_port = endpoints_.peer_port;
    request.local_address = endpoints_.local_address;
    request.local_port = endpoints_.local_port;
    expect_continue_ =
        message.version() == 11 &&
        EqualsFold(message[bhttp::field::expect], "100-continue");
    continue_sent_ = false;
    bool has_body = !head_->is_done();

    auto sink = std::make_shared<Http1Sink<Stream>>(this->shared_from_this(),
                                                    message.version() == 10,
                                                    message.keep_alive());
    Http1Sink<Stream>* sink_ptr = sink.get();
    auto exchange =
        std::make_unique<Exchange>(std::move(sink), request.method == "HEAD");
    write_deadline_ = Clock::now() + core_->options().write_timeout;

    inline_.store(true, std::memory_order_relaxed);
    const RouteTarget* target = core_->Admit(request, *exchange);
    if (!target) {
      // Answered from the head: an unread body is never read nor kept.
      if (has_body) sink_ptr->CloseAfter();
      exchange->writer.Finish();
      inline_.store(false, std::memory_order_relaxed);
      return;
    }
    inline_.store(false, std::memory_order_relaxed);
    const RouteOptions& route = target->options;
    if (has_body && request.content_length >= 0 &&
        static_cast<uint64_t>(request.content_length) > route.body_limit) {
      sink_ptr->CloseAfter();
      inline_.store(true, std::memory_order_relaxed);
      ServerCore::Refuse(*exchange, 413);
      inline_.store(false, std::memory_order_relaxed);
      return;
    }
    if (route.body == RouteOptions::Body::kStreamed) {
      streamed_.emplace(std::move(*head_));
      head_.reset();
      streamed_->body_limit(route.body_limit);
      std::weak_ptr<Http1Session> weak = this->shared_from_this();
      pipe_ = std::make_shared<BodyPipe>(
          BodyPipe::Feeder{.want_more =
                               [weak] {
                                 if (auto self = weak.lock()) {
                                   net::post(self->stream_.get_executor(),
                                             [self] { self->ReadBodyChunk(); });
                                 }
                               },
                           .taken = nullptr});
      if (!has_body) pipe_->End();
      request.body_reader = pipe_;
      core_->Dispatch(*target, std::move(request), std::move(exchange));
      return;
    }
    buffered_.emplace(std::move(*head_));
    head_.reset();
    buffered_->body_limit(route.body_limit);
    pending_target_ = target;
    pending_request_ = std::move(request);
    pending_exchange_ = std::move(exchange);
    if (!has_body) return OnBody();
    if (expect_continue_) {
      // Clients wait for this before sending a large body.
      static constexpr std::string_view kContinue =
          "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(
          stream_, net::buffer(kContinue.data(), kContinue.size()),
          [self = this->shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->Fail(ec);
            self->ReadBody();
          });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    SetDeadline();
    bhttp::async_read(
        stream_, buffer_, *buffered_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) {
          if (!self->pending_exchange_) return;  // closed meanwhile
          if (ec) {
            if (ec == bhttp::error::body_limit) {
              // The exchange answers, so that middleware headers stay.
              self->pending_exchange_->writer.header().Set("Connection",
                                                           "close");
              auto exchange = std::move(self->pending_exchange_);
              self->pending_request_ = Request();
              self->inline_.store(true, std::memory_order_relaxed);
              ServerCore::Refuse(*exchange, 413);
              self->inline_.store(false, std::memory_order_relaxed);
              return;
            }
            self->pending_exchange_.reset();
            return self->OnReadError(ec);
          }
          self->OnBody();
        });
  }

  void OnBody() {
    pending_request_.body = std::move(buffered_->get().body());
    buffered_.reset();
    write_deadline_ = Clock::now() + core_->options().write_timeout;
    bool short_handler = pending_target_->options.short_handler;
    if (short_handler) inline_.store(true, std::memory_order_relaxed);
    core_->Dispatch(*pending_target_, std::move(pending_request_),
                    std::move(pending_exchange_));
    inline_.store(false, std::memory_order_relaxed);
    pending_request_ = Request();
  }

  // A streamed body: one chunk read at a time, while the handler has room
  // ahead (BodyPipe::kReadAhead).
  void ReadBodyChunk() {
    if (closed_ || !streamed_ || !pipe_ || body_reading_) return;
    if (streamed_->is_done()) return pipe_->End();
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      // Not once the handler has begun its final reply.
      if (!reply_begun_) {
        out_.emplace_front("HTTP/1.1 100 Continue\r\n\r\n");
        DoWrite();
      }
    }
    auto& body = streamed_->get().body();
    chunk_.resize(kChunk);
    body.data = chunk_.data();
    body.size = chunk_.size();
    body.more = true;
    body_reading_ = true;
    // Beast reads as much as the buffer has room for (512 bytes in a new
    // one): room for a whole chunk spares a wake-up per 512 bytes.
    buffer_.reserve(kChunk);
    SetDeadline();
    bhttp::async_read_some(
        stream_, buffer_, *streamed_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) {
          self->OnBodyChunk(ec);
        });
  }

  void OnBodyChunk(beast::error_code ec) {
    body_reading_ = false;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (!pipe_ || !streamed_) return;
    if (ec) {
      pipe_->Fail(ec == bhttp::error::body_limit
                      ? BodyReader::Status::kTooLarge
                      : BodyReader::Status::kClientGone);
      if (ec != bhttp::error::body_limit) return Fail(ec);
      // Too large: the handler answers; the connection closes after it.
      if (close_pending_) DoClose();
      return;
    }
    size_t got = chunk_.size() - streamed_->get().body().size;
    bool room = true;
    if (got > 0) {
      chunk_.resize(got);
      room = pipe_->Push(chunk_);  // hands the buffer over
    }
    if (streamed_->is_done()) {
      pipe_->End();
    } else if (room && !close_pending_) {
      // Read ahead while the handler works on what it has (or only
      // framing, chunk sizes, came so far).
      ReadBodyChunk();
    }
    if (close_pending_)
      DoClose();
    else if (!writing_ && !out_.empty())
      DoWrite();
  }

  void OnReadError(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return ReplyAndClose(431);
    static const auto& kHttpErrors =
        beast::error_code(bhttp::error::bad_method).category();
    if (ec.category() == kHttpErrors && ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message) {
      return ReplyAndClose(400);
    }
    Fail(ec);
  }

  void ReplyAndClose(int status) {
    write_deadline_ = Clock::now() + core_->options().write_timeout;
    OnEnqueue(SimpleReply(status), true, true);
  }

  void OnEnqueue(std::string bytes, bool last, bool close) {
    if (closed_) return;
    if (!bytes.empty()) {
      out_.push_back(std::move(bytes));
      reply_begun_ = true;
    }
    if (last) {
      reply_done_ = true;
      // A body not read to its end leaves the stream unusable.
      close_after_ = close || draining_ || (pipe_ && !pipe_->complete());
    }
    if (writing_ || write_scheduled_) return;
    if (last || inline_.load(std::memory_order_relaxed)) {
      // The reply is whole (or a short handler's, which ends in this same
      // call): it goes out in one send.
      if (last) DoWrite();
      return;
    }
    // Pieces the handler's thread posted right after this one join the same
    // send.
    write_scheduled_ = true;
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->write_scheduled_ = false;
      self->DoWrite();
    });
  }

  void DoWrite() {
    if (writing_ || closed_) return;
    if (out_.empty()) {
      if (!reply_done_) return;
      reply_done_ = false;
      if (close_after_) return DoClose();
      return DoRead();
    }
    write_buffer_.clear();
    for (auto& piece : out_) write_buffer_ += piece;
    out_.clear();
    writing_ = true;
    SetDeadline();
    net::async_write(
        stream_, net::buffer(write_buffer_),
        [self = this->shared_from_this()](beast::error_code ec, size_t n) {
          self->writing_ = false;
          self->gate_.Release(n);
          if (ec) return self->Fail(ec);
          self->DoWrite();
        });
  }

  // Ends the connection politely: TLS close_notify, or a half close that
  // lets the client read the reply before the socket goes.
  void DoClose() {
    if (closed_) return;
    if (body_reading_) {
      close_pending_ = true;  // after the read in flight
      return;
    }
    closed_ = true;
    gate_.Close();
    if (pipe_) pipe_->Fail(BodyReader::Status::kClientGone);
    core_->RemoveConnection(this);
    Lowest().expires_after(std::chrono::seconds(1));
    if constexpr (kTls) {
      stream_.async_shutdown(
          [self = this->shared_from_this()](beast::error_code) {
            self->Lowest().close();
          });
    } else {
      beast::error_code ignored;
      Lowest().socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
      DrainInput();
    }
  }

  // Reads and drops what the client still sends, until it closes or the
  // second is over.
  void DrainInput() {
    if constexpr (!kTls) {
      Lowest().async_read_some(
          net::buffer(drain_buffer_),
          [self = this->shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->Lowest().close();
            self->DrainInput();
          });
    }
  }

  void Fail(beast::error_code ec) {
    if (ec && ec != net::error::operation_aborted && ec != net::error::eof &&
        ec != beast::error::timeout && ec != bhttp::error::end_of_stream &&
        ec != net::error::connection_reset) {
      LogDebug("http connection %s:%d: %s", endpoints_.peer_address,
               endpoints_.peer_port, ec.message());
    }
    closed_ = true;
    gate_.Close();
    if (pipe_) pipe_->Fail(BodyReader::Status::kClientGone);
    // Its sink holds this session.
    pending_exchange_.reset();
    core_->RemoveConnection(this);
    Lowest().close();
  }

  Stream stream_;
  std::shared_ptr<ServerCore> core_;
  const Endpoints endpoints_;
  OutputGate gate_;
  beast::flat_buffer buffer_;
  std::optional<HeadParser> head_;
  std::optional<BufferedParser> buffered_;
  std::optional<StreamParser> streamed_;
  std::shared_ptr<BodyPipe> pipe_;
  std::string chunk_;
  // A buffered request while its body arrives.
  const RouteTarget* pending_target_ = nullptr;
  Request pending_request_;
  std::unique_ptr<Exchange> pending_exchange_;
  Clock::time_point head_deadline_;
  Clock::time_point read_deadline_;
  Clock::time_point write_deadline_;
  std::deque<std::string> out_;
  std::string write_buffer_;
  char drain_buffer_[512];
  std::atomic<bool> inline_{false};
  bool idle_ = false;  // waiting for a request head
  bool reply_begun_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_reading_ = false;
  bool close_pending_ = false;
  bool draining_ = false;
  bool writing_ = false;
  bool write_scheduled_ = false;
  bool reply_done_ = false;
  bool close_after_ = false;
  bool closed_ = false;
};

}  // namespace

void StartHttp1(TcpStream stream, std::shared_ptr<ServerCore> core,
                Endpoints endpoints) {
  std::make_shared<Http1Session<TcpStream>>(std::move(stream), std::move(core),
                                            std::move(endpoints))
      ->Start();
}

void StartHttp1(TlsStream stream, std::shared_ptr<ServerCore> core,
                Endpoints endpoints) {
  std::make_shared<Http1Session<TlsStream>>(std::move(stream), std::move(core),
                                            std::move(endpoints))
      ->Start();
}

}  // namespace hallorn::http
