// HTTP/1.1 connections, plain or over TLS: Beast parses each request (a new
// parser per message, with the body limit), the handler runs on a pool
// thread and hands its reply back to the connection's strand, one write in
// flight at a time.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <ctime>
#include <deque>
#include <optional>
#include <type_traits>

#include "common/log.hpp"
#include "http/file_server.hpp"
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
    if (!has_date)
      head += "Date: " + FormatHttpTime(std::time(nullptr)) + "\r\n";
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
    ok_ = session_->Enqueue(std::move(head), false, false);
  }

  bool Data(std::string_view bytes) override {
    if (!ok_) return false;
    bool fits = true;
    if (remaining_ >= 0) {
      if (static_cast<int64_t>(bytes.size()) > remaining_) {
        bytes = bytes.substr(0, static_cast<size_t>(remaining_));
        fits = false;
      }
      remaining_ -= static_cast<int64_t>(bytes.size());
    }
    if (bytes.empty()) return fits;
    std::string piece;
    if (chunked_) {
      char size[20];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      piece.reserve(bytes.size() + n + 2);
      piece.append(size, n).append(bytes).append("\r\n");
    } else {
      piece.assign(bytes);
    }
    ok_ = session_->Enqueue(std::move(piece), false, false);
    return ok_ && fits;
  }

  void End() override {
    // A body shorter than its Content-Length leaves the client waiting for
    // the rest: only closing tells it the reply is over.
    bool close = !keep_alive_ || remaining_ > 0;
    session_->Enqueue(chunked_ ? "0\r\n\r\n" : "", true, close);
  }

  void Abort() override { session_->Abort(); }

 private:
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

  // From the handler's thread: queues reply bytes for the socket. Blocks
  // while too much is pending; false once the connection is gone.
  bool Enqueue(std::string bytes, bool last, bool close) {
    if (!gate_.Acquire(bytes.size())) return false;
    net::post(
        stream_.get_executor(),
        [self = this->shared_from_this(), bytes = std::move(bytes), last,
         close]() mutable { self->OnEnqueue(std::move(bytes), last, close); });
    return true;
  }

 private:
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  void DoRead() {
    const ServerOptions& options = core_->options();
    parser_.emplace();
    parser_->body_limit(options.max_body_bytes);
    parser_->header_limit(options.max_header_bytes);
    read_deadline_ = Clock::now() + options.read_timeout;
    Lowest().expires_at(read_deadline_);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) {
          self->OnHeader(ec);
        });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    auto& message = parser_->get();
    if (message.version() == 11 &&
        message.find(bhttp::field::host) == message.end()) {
      return ReplyAndClose(400);
    }
    if (parser_->is_done()) return OnRequest();
    if (message.version() == 11 &&
        EqualsFold(message[bhttp::field::expect], "100-continue")) {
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
    Lowest().expires_at(read_deadline_);
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) {
          if (ec) return self->OnReadError(ec);
          self->OnRequest();
        });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return ReplyAndClose(413);
    if (ec == bhttp::error::header_limit) return ReplyAndClose(431);
    static const auto& kHttpErrors =
        beast::error_code(bhttp::error::bad_method).category();
    if (ec.category() == kHttpErrors && ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message) {
      return ReplyAndClose(400);
    }
    Fail(ec);
  }

  void OnRequest() {
    auto message = parser_->release();
    parser_.reset();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    SplitTarget(request);
    request.proto = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : message) {
      request.header.Add(field.name_string(), field.value());
    }
    request.host = std::string(message[bhttp::field::host]);
    request.body = std::move(message.body());
    request.tls = kTls;
    request.peer_address = endpoints_.peer_address;
    request.peer_port = endpoints_.peer_port;
    request.local_address = endpoints_.local_address;
    request.local_port = endpoints_.local_port;
    write_deadline_ = Clock::now() + core_->options().write_timeout;
    core_->Dispatch(std::move(request),
                    std::make_shared<Http1Sink<Stream>>(
                        this->shared_from_this(), message.version() == 10,
                        message.keep_alive()));
  }

  void ReplyAndClose(int status) {
    write_deadline_ = Clock::now() + core_->options().write_timeout;
    OnEnqueue(SimpleReply(status), true, true);
  }

  void OnEnqueue(std::string bytes, bool last, bool close) {
    if (closed_) return;
    if (!bytes.empty()) out_.push_back(std::move(bytes));
    if (last) {
      reply_done_ = true;
      close_after_ = close;
    }
    if (!writing_) DoWrite();
  }

  void DoWrite() {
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
    Lowest().expires_at(write_deadline_);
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
    closed_ = true;
    gate_.Close();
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
      Drain();
    }
  }

  void Drain() {
    if constexpr (!kTls) {
      Lowest().async_read_some(
          net::buffer(drain_buffer_),
          [self = this->shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->Lowest().close();
            self->Drain();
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
    core_->RemoveConnection(this);
    Lowest().close();
  }

  Stream stream_;
  std::shared_ptr<ServerCore> core_;
  const Endpoints endpoints_;
  OutputGate gate_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Clock::time_point read_deadline_;
  Clock::time_point write_deadline_;
  std::deque<std::string> out_;
  std::string write_buffer_;
  char drain_buffer_[512];
  bool writing_ = false;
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
