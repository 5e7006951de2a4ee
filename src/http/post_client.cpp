// The POST client's loop: one io_context, every call a chain of
// asynchronous steps (look-up, connection, TLS handshake, request, answer's
// header) under one deadline timer that closes the socket when it fires.
#include "http/post_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <charconv>
#include <optional>

#include "common/log.hpp"

namespace hallorn::http {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// The different codes for a peer that closed the connection, at the TCP, TLS or HTTP level, become
// one text; other errors keep their own message.
std::string StepError(std::string_view step, const beast::error_code& ec) {
  if (ec == net::error::eof || ec == bhttp::error::end_of_stream ||
      ec == bhttp::error::partial_message ||
      ec == net::ssl::error::stream_truncated) {
    return std::string(step) + ": connection closed";
  }
  return std::string(step) + ": " + ec.message();
}

std::unique_ptr<ssl::context> ClientContext() {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // Lets OpenSSL free a connection's read and write buffers while they are idle.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  ctx->set_verify_mode(ssl::verify_peer);
  beast::error_code ec;
  ctx->set_default_verify_paths(ec);
  // A CA store that can't be set up is only logged. Verification stays on, so handshakes then fail
  // for want of a trusted issuer.
  if (ec) LogError("https client: CA store: %s", ec.message());
  return ctx;
}

}  // namespace

bool SplitHttpUrl(std::string_view url, UrlParts* out) {
  UrlParts p;
  if (url.starts_with("https://")) {
    p.tls = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return false;
  }
  for (char c : url) {
    // Blanks and control characters, CR and LF among them, are refused because host and target are
    // later written into the request's head.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? "" : url.substr(end);
  // A fragment is never sent to a server.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  // User information before the host isn't supported, so the whole URL is refused.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets come off here: "[::1]:8080" gives host "::1" and port "8080". Write puts them
    // back for the Host field.
    p.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
    // Brackets are for IPv6 addresses only, so "[example.com]" is refused.
    if (p.host.find(':') == std::string::npos) return false;
  } else {
    size_t colon = authority.rfind(':');
    p.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    // Splitting at the last colon leaves one in the host when an IPv6 address comes without
    // brackets, and that is refused.
    if (p.host.find_first_of(":[]") != std::string::npos) return false;
  }
  if (p.host.empty()) return false;
  if (port.empty()) {
    p.port = p.tls ? "443" : "80";
  } else {
    unsigned n = 0;
    // The number must use up the whole text, so "80x" fails, as do signs, 0 and values above
    // 65535.
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || ptr != port.data() + port.size() || n == 0 ||
        n > 65535) {
      return false;
    }
    // Written back from the number so that "0443" becomes "443" and compares equal to the default
    // port in Write.
    p.port = std::to_string(n);
  }
  // A target must start with a slash: nothing becomes "/", and "?q=1" becomes "/?q=1".
  p.target = rest.empty() || rest[0] != '/' ? "/" + std::string(rest)
                                            : std::string(rest);
  *out = std::move(p);
  return true;
}

struct PostClient::Impl {
  // Declared first, and so destroyed last: the guard and the timer below refer to it.
  net::io_context ioc{1};
  // Keeps Run from returning while no call is under way.
  net::executor_work_guard<net::io_context::executor_type> work{
      ioc.get_executor()};
  net::steady_timer wake{ioc};
  std::unique_ptr<ssl::context> tls;  // made at the first HTTPS call

  // One context serves all HTTPS calls, so the CA settings are loaded once. It is made without a
  // lock, so Send must not run on two threads at once.
  ssl::context& Tls() {
    if (!tls) tls = ClientContext();
    return *tls;
  }
};

namespace {

class Call final : public PostCall, public std::enable_shared_from_this<Call> {
 public:
  Call(net::io_context& ioc, ssl::context* tls, PostRequest request,
       UrlParts url, std::function<void(const PostResult&)> done)
      : request_(std::move(request)),
        url_(std::move(url)),
        done_(std::move(done)),
        resolver_(ioc),
        deadline_(ioc) {
    // The context pointer chooses the stream: exactly one of secure_ and plain_ is set for the
    // call's whole life.
    if (tls != nullptr) {
      secure_.emplace(ioc, *tls);
    } else {
      plain_.emplace(ioc);
    }
  }

  // Separate from the constructor because shared_from_this needs a shared_ptr that already owns
  // the object. Each handler holds such a pointer, so the call lives until its last step has run,
  // even if the caller drops its own.
  void Start() {
    deadline_.expires_after(request_.timeout);
    deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // An error means that Finish cancelled the timer; the flag covers an expiry that was already
      // queued at that moment.
      if (ec || self->finished_) return;
      // Set before Abort, so that the step broken off by it is reported as "timeout" in Fail.
      self->timed_out_ = true;
      self->Abort();
    });
    resolver_.async_resolve(
        url_.host, url_.port,
        [self = shared_from_this()](beast::error_code ec,
                                    tcp::resolver::results_type results) {
          if (ec) return self->Fail("lookup " + self->url_.host, ec);
          self->Connect(results);
        });
  }

  void Cancel() override {
    // The callback goes first: the broken-off step still ends in Finish, which then finds nobody
    // to tell.
    done_ = nullptr;
    Abort();
  }

 private:
  beast::tcp_stream& Tcp() { return secure_ ? secure_->next_layer() : *plain_; }

  // Closing the socket makes the pending connect, handshake, write or read complete with an error,
  // and that error brings the chain to its end. Only the look-up needs a cancel of its own.
  void Abort() {
    resolver_.cancel();
    beast::error_code ignored;
    Tcp().socket().close(ignored);
  }

  void Connect(const tcp::resolver::results_type& results) {
    Tcp().async_connect(results,
                        [self = shared_from_this()](beast::error_code ec,
                                                    const tcp::endpoint&) {
                          if (ec) return self->Fail("connect", ec);
                          if (self->secure_) {
                            self->Handshake();
                          } else {
                            self->Write(*self->plain_);
                          }
                        });
  }

  void Handshake() {
    SSL* ssl = secure_->native_handle();
    beast::error_code ec;
    net::ip::make_address(url_.host, ec);
    if (ec) {
      // A name: sent for the server to choose its certificate, and the one
      // the certificate must carry.
      SSL_set_tlsext_host_name(ssl, url_.host.c_str());
      SSL_set1_host(ssl, url_.host.c_str());
    } else {
      // An address must match an IP entry in the certificate, and isn't sent as a server name,
      // which TLS allows for host names only.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url_.host.c_str());
    }
    secure_->async_handshake(
        ssl::stream_base::client,
        [self = shared_from_this()](beast::error_code ec) {
          if (ec) {
            // The verification result names the actual reason, such as an expired certificate,
            // where `ec` would give only a general handshake error.
            long verify = SSL_get_verify_result(self->secure_->native_handle());
            if (verify != X509_V_OK) {
              return self->Finish(
                  {0, std::string("tls: certificate not trusted: ") +
                          X509_verify_cert_error_string(verify)});
            }
            return self->Fail("tls", ec);
          }
          self->Write(*self->secure_);
        });
  }

  // A template because the plain and the TLS stream are different types; `stream` is a member of
  // this call, so the handlers may keep a reference to it.
  template <class Stream>
  void Write(Stream& stream) {
    message_.version(11);
    message_.method(bhttp::verb::post);
    message_.target(url_.target);
    // The port is left out when it is the scheme's default. Host "::1" with port 8080 is sent as
    // "[::1]:8080".
    bool default_port = url_.port == (secure_ ? "443" : "80");
    std::string host = url_.host.find(':') != std::string::npos
                           ? "[" + url_.host + "]"
                           : url_.host;
    message_.set(bhttp::field::host,
                 default_port ? host : host + ":" + url_.port);
    message_.set(bhttp::field::user_agent, "hallorn");
    message_.set(bhttp::field::connection, "close");
    // Set after the fields above, so the caller's headers can replace them. A name given twice
    // keeps its last value.
    for (const auto& [name, value] : request_.headers) {
      message_.set(name, value);
    }
    message_.body() = std::move(request_.body);
    // Works out Content-Length from the body, so it must follow the line that sets it.
    message_.prepare_payload();
    bhttp::async_write(
        stream, message_,
        [self = shared_from_this(), &stream](beast::error_code ec, size_t) {
          if (ec) return self->Fail("write", ec);
          self->Read(stream);
        });
  }

  template <class Stream>
  void Read(Stream& stream) {
    // A parser handles one message, so each interim answer needs a fresh one. buffer_ is kept, as
    // it may already hold the start of the next answer.
    parser_.emplace();
    // Only the header is read, but Beast checks an announced length against the limit while
    // parsing it; a large body would otherwise turn a good answer into an error.
    parser_->body_limit(boost::none);
    bhttp::async_read_header(
        stream, buffer_, *parser_,
        [self = shared_from_this(), &stream](beast::error_code ec, size_t) {
          if (ec) return self->Fail("read", ec);
          int status = static_cast<int>(self->parser_->get().result_int());
          // 100 Continue and the like: the final answer follows.
          if (status / 100 == 1) return self->Read(stream);
          self->Finish({status, {}});
        });
  }

  // Status 0 means that no answer came. After the deadline the step's own error is only the effect
  // of the closed socket, so "timeout" replaces it.
  void Fail(const std::string& step, const beast::error_code& ec) {
    Finish({0, timed_out_ ? "timeout" : StepError(step, ec)});
  }

  void Finish(PostResult result) {
    // The first result wins; steps that fail later because of the Abort below end here.
    if (finished_) return;
    finished_ = true;
    deadline_.cancel();
    Abort();
    // Moved out first, so it runs at most once and may itself call Cancel. It is empty after a
    // Cancel.
    if (auto done = std::move(done_)) done(result);
  }

  PostRequest request_;
  UrlParts url_;
  std::function<void(const PostResult&)> done_;
  tcp::resolver resolver_;
  net::steady_timer deadline_;
  std::optional<beast::tcp_stream> plain_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure_;
  // Message, buffer and parser are members because the asynchronous operations use them after the
  // function that started them has returned.
  bhttp::request<bhttp::string_body> message_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::response_parser<bhttp::empty_body>> parser_;
  bool finished_ = false;
  bool timed_out_ = false;
};

// A call refused before it started still answers through the loop, never
// from inside Send.
class RefusedCall final : public PostCall {
 public:
  // Only sets a flag, which the handler posted by Send looks at before it answers.
  void Cancel() override { cancelled = true; }
  bool cancelled = false;
};

}  // namespace

PostClient::PostClient() : impl_(std::make_unique<Impl>()) {}

// Defined here because destroying impl_ needs the complete type Impl.
PostClient::~PostClient() = default;

// Runs the handlers, and with them the callbacks, on the calling thread until Stop.
void PostClient::Run() { impl_->ioc.run(); }

// Handlers still waiting don't run, so calls under way get no answer. The context isn't restarted,
// so a later Run returns at once.
void PostClient::Stop() { impl_->ioc.stop(); }

void PostClient::Dispatch(std::function<void()> fn) {
  net::post(impl_->ioc, std::move(fn));
}

void PostClient::WakeAt(Clock::time_point when, std::function<void()> fn) {
  // Setting a new time cancels the wait before it, whose handler then gets an error and drops its
  // `fn`. There is one timer, so a new wake-up replaces a pending one.
  impl_->wake.expires_at(when);
  impl_->wake.async_wait([fn = std::move(fn)](beast::error_code ec) {
    if (!ec) fn();
  });
}

std::shared_ptr<PostCall> PostClient::Send(
    PostRequest request, std::function<void(const PostResult&)> done) {
  UrlParts url;
  std::string refused;
  if (!SplitHttpUrl(request.url, &url)) {
    refused = "invalid url";
  } else if (!url.tls && !request.allow_http) {
    refused = "http not allowed";
  }
  if (!refused.empty()) {
    auto call = std::make_shared<RefusedCall>();
    // The handler shares ownership of `call`, so the flag is still there when it runs, even if the
    // caller kept nothing.
    net::post(impl_->ioc, [call, done = std::move(done), refused] {
      if (!call->cancelled) done({0, refused});
    });
    return call;
  }
  // Plain HTTP calls pass null and never cause the CA store to be loaded.
  ssl::context* tls = url.tls ? &impl_->Tls() : nullptr;
  auto call = std::make_shared<Call>(impl_->ioc, tls, std::move(request),
                                     std::move(url), std::move(done));
  call->Start();
  return call;
}

}  // namespace hallorn::http
