// The listening side of a server: the acceptor, the I/O threads, the two
// kinds of TLS context and the ALPN choice between HTTP/2 and HTTP/1.1.
#include "http/server.hpp"

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "http/openssl_ptr.hpp"
#include "http/server_core.hpp"
#include "http/sessions.hpp"

namespace hallorn::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using net::ip::tcp;

namespace {

// What Serve returns after a Shutdown, whether the accept loop or Shutdown itself reports it
// first.
const char kServerClosed[] = "http: Server closed";

std::string ErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return SystemErrorText(ec.value(), ec.message());
  }
  return ec.message();
}

// IPv6 addresses get brackets to set their colons apart from the port's, as in "[::1]:8080".
std::string AddressText(const tcp::endpoint& endpoint) {
  std::string address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return Sprintf("%s:%d", address, endpoint.port());
}

using ossl::BioPtr;
using ossl::NoPassphrase;

// A memory BIO over the PEM text from its first block on: a certificate may
// be preceded by its textual dump.
BioPtr PemBio(std::string_view text) {
  size_t begin = text.find("-----BEGIN");
  // Null here lets MakeTlsContext tell input without PEM from PEM that does not parse.
  if (begin == std::string_view::npos) return nullptr;
  text.remove_prefix(begin);
  return ossl::MemBio(text);
}

// The callback's argument serves as a flag: non-null offers h2. When nothing matches, NOACK lets
// the handshake go on without a chosen protocol.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* out_size,
               const unsigned char* in, unsigned int in_size, void* offer_h2) {
  if (offer_h2) {
    return nghttp2_select_next_protocol(const_cast<unsigned char**>(out),
                                        out_size, in, in_size) >= 0
               ? SSL_TLSEXT_ERR_OK
               : SSL_TLSEXT_ERR_NOACK;
  }
  static constexpr std::string_view kHttp11 = "http/1.1";
  // The client's list holds names each preceded by a length byte. For 2 "h2" 8 "http/1.1" the
  // first entry is skipped, i becomes 3, and the match starts at in + 4. An entry reaching past
  // the end stops the search.
  for (unsigned int i = 0; i < in_size;) {
    unsigned int n = in[i];
    if (i + 1 + n > in_size) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) ==
        kHttp11) {
      *out = in + i + 1;
      *out_size = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// A server TLS context with the key material of `pem`. `offer_h2` selects
// the files flavour (TLS 1.2 and later, ALPN h2 and http/1.1); otherwise
// TLS 1.3 only and ALPN http/1.1 only.
Result<std::shared_ptr<net::ssl::context>> MakeTlsContext(const TlsKeyPair& pem,
                                                          bool offer_h2) {
  SSL_CTX* native = SSL_CTX_new(TLS_server_method());
  if (!native) return Error("tls: cannot create context");
  // The asio context takes ownership of `native`, so every return from here on, error or not,
  // leaves its release to `context`.
  auto context = std::make_shared<net::ssl::context>(native);
  // OpenSSL's error queue belongs to the thread, and later SSL calls on it consult the queue.
  // Contexts may be made on an I/O thread, so each failure path below empties it lest another
  // connection be blamed for the error.
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(native,
                                offer_h2 ? TLS1_2_VERSION : TLS1_3_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                  SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle connections give back their read and write buffers, which matters with many kept open.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  // TLS 1.2: forward-secret AEAD suites only (TLS 1.3 has nothing else).
  if (SSL_CTX_set_cipher_list(native,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:"
                              "ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:"
                              "ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:"
                              "ECDHE-RSA-CHACHA20-POLY1305") != 1) {
    ERR_clear_error();
    return Error("tls: cannot set the cipher suites");
  }

  BioPtr cert_bio = PemBio(pem.certificate);
  // The first certificate in the text must be the server's own; those after it become the chain. A
  // callback is passed because OpenSSL's default would ask for a passphrase on the terminal.
  X509* leaf = cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr,
                                            &NoPassphrase, nullptr)
                        : nullptr;
  if (!leaf) {
    ERR_clear_error();
    return Error(cert_bio ? "tls: failed to parse certificate PEM data"
                          : "tls: failed to find any PEM data in certificate "
                            "input");
  }
  int ok = SSL_CTX_use_certificate(native, leaf);
  // The context holds its own reference by now, so ours is released whether or not the call
  // succeeded.
  X509_free(leaf);
  if (ok != 1) {
    ERR_clear_error();
    return Error("tls: failed to use certificate");
  }
  while (X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, &NoPassphrase,
                                         nullptr)) {
    // On success the context takes over `extra`; it is freed here only on failure. Chain
    // certificates attach to the current certificate, so the leaf has to be set before this loop.
    if (SSL_CTX_add0_chain_cert(native, extra) != 1) X509_free(extra);
  }
  ERR_clear_error();  // the end of the chain reads as an error

  BioPtr key_bio = PemBio(pem.private_key);
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr,
                                                    &NoPassphrase, nullptr)
                          : nullptr;
  if (!key) {
    ERR_clear_error();
    return Error(key_bio ? "tls: failed to parse private key"
                         : "tls: failed to find any PEM data in key input");
  }
  ok = SSL_CTX_use_PrivateKey(native, key);
  EVP_PKEY_free(key);
  // The comparison needs both halves in the context, which is why the key is loaded after the
  // certificate.
  if (ok != 1 || SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  // The pointer made from 1 is a mere flag for SelectAlpn and is not dereferenced.
  SSL_CTX_set_alpn_select_cb(native, &SelectAlpn,
                             offer_h2 ? reinterpret_cast<void*>(1) : nullptr);
  return context;
}

Result<std::shared_ptr<net::ssl::context>> MakeTlsContext(const TlsKeyPair& pem,
                                                          TlsFlavour flavour) {
  // kFiles gives TLS 1.2 and later with h2; any other flavour gets the TLS 1.3 context with
  // HTTP/1.1.
  return MakeTlsContext(pem, flavour == TlsFlavour::kFiles);
}

// The files-mode context: certificate and key files, TLS 1.2 and later, h2.
Result<std::shared_ptr<net::ssl::context>> TlsContextFromFiles(
    const std::string& cert_file, const std::string& key_file) {
  auto cert = ReadWholeFile(cert_file);
  if (!cert.ok()) return cert.error();
  auto key = ReadWholeFile(key_file);
  if (!key.ok()) return key.error();
  return MakeTlsContext({*cert, *key}, true);
}

// A server around one handler: every request goes to it, with the body
// buffered up to the server's limit.
class SingleHandlerRouter final : public RequestRouter {
 public:
  // The handler has no route options of its own, so the server-wide limit becomes its body_limit.
  SingleHandlerRouter(Handler handler, uint64_t body_limit)
      : target_{std::move(handler), RouteOptions{.body_limit = body_limit}} {}
  const RouteTarget* Admit(Request&, ResponseWriter&) const override {
    return &target_;
  }

 private:
  RouteTarget target_;
};

// Connections taken from the accept queue in one turn, at most.
constexpr int kAcceptBurst = 64;

// True for shortages that may pass (descriptors of the process or the system, buffers, memory) and
// for faults of the one connection being accepted. OnAccept retries after these, while other
// errors end Serve.
bool TransientAcceptError(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec.value() == ENFILE ||
         ec.value() == EPROTO;
}

}  // namespace

Error CheckTlsKeyPair(const TlsKeyPair& pem, TlsFlavour flavour) {
  // Makes a complete context and drops it, so the check runs the same steps that MakeDeferredTls
  // goes through later.
  auto context = MakeTlsContext(pem, flavour);
  return context.ok() ? Error() : context.error();
}

// A peer may be gone before it is asked about; the side that cannot be read keeps its default
// values.
Endpoints EndpointsOf(const tcp::socket& socket) {
  Endpoints out;
  boost::system::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (!ec) {
    out.peer_address = peer.address().to_string();
    out.peer_port = peer.port();
  }
  tcp::endpoint local = socket.local_endpoint(ec);
  if (!ec) {
    out.local_address = local.address().to_string();
    out.local_port = local.port();
  }
  return out;
}

// Owns the listening socket and the I/O threads. Listen opens the socket, Serve starts the threads
// and blocks, and Shutdown ends both. The accept loop and the TLS fields it uses while serving
// stay on the acceptor's strand and need no lock; mutex_ guards the start and the end.
class Server::Impl {
 public:
  Impl(std::shared_ptr<const RequestRouter> router, ServerOptions options)
      : core_(std::make_shared<ServerCore>(std::move(router),
                                           std::move(options))),
        retry_timer_(ioc_) {}

  // After an explicit Shutdown this returns at once, since shut_down_ is set.
  ~Impl() { Shutdown(); }

  // The acceptor is kept local until every step has succeeded, so a failed Listen leaves acceptor_
  // empty and may be tried again.
  Error Listen(std::string_view host, int64_t port) {
    if (acceptor_) return Error("http: Server already listening");
    if (port < 0 || port > 65535) {
      return Error(Sprintf("listen tcp: address %d: invalid port", port));
    }
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    if (host.empty()) {
      // An empty host means all IPv4 interfaces; IPv6 has to be asked for by address or name.
      endpoint = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
    } else {
      auto address = net::ip::make_address(std::string(host), ec);
      if (!ec) {
        endpoint = tcp::endpoint(address, static_cast<uint16_t>(port));
      } else {
        tcp::resolver resolver(ioc_);
        auto results =
            resolver.resolve(std::string(host), std::to_string(port), ec);
        if (ec || results.empty()) {
          return Error(Sprintf("listen tcp: lookup %s: no such host", host));
        }
        // Only the first address of a name is used, even if it has several.
        endpoint = results.begin()->endpoint();
      }
    }
    std::string where = "listen tcp " + AddressText(endpoint);
    // The acceptor's own strand keeps its handlers from overlapping, however many I/O threads
    // there are.
    tcp::acceptor acceptor(net::make_strand(ioc_));
    if (acceptor.open(endpoint.protocol(), ec); ec) {
      return Error(Sprintf("%s: socket: %s", where, ErrorText(ec)));
    }
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT. A
    // failure is not reported, as bind overwrites `ec`.
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (acceptor.bind(endpoint, ec); ec) {
      return Error(Sprintf("%s: bind: %s", where, ErrorText(ec)));
    }
    if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
      return Error(Sprintf("%s: listen: %s", where, ErrorText(ec)));
    }
    // Accepts beyond the first of a turn are tried without waiting.
    acceptor.non_blocking(true, ec);
    // Read back from the socket, because with port 0 the system picks the number.
    address_ = AddressText(acceptor.local_endpoint(ec));
    port_ = acceptor.local_endpoint(ec).port();
    acceptor_.emplace(std::move(acceptor));
    return Error();
  }

  int port() const { return port_; }

  // Set up before Serve, by the thread that calls it.
  void set_tls(std::shared_ptr<net::ssl::context> tls) {
    prepared_tls_ = std::move(tls);
    deferred_tls_.reset();
  }
  std::shared_ptr<net::ssl::context> prepared_tls() const {
    return prepared_tls_;
  }
  // This and set_tls clear each other's field, so the later call decides what Serve starts with.
  void set_deferred_tls(TlsKeyPair pem, TlsFlavour flavour) {
    prepared_tls_.reset();
    deferred_tls_.emplace(DeferredTls{std::move(pem), flavour});
  }

  void set_replacement_tls(TlsKeyPair pem, TlsFlavour flavour) {
    std::lock_guard lock(replacement_mutex_);
    // A pair that no connection has picked up yet is overwritten, so the latest one counts.
    replacement_tls_.emplace(DeferredTls{std::move(pem), flavour});
    replacement_pending_.store(true, std::memory_order_release);
  }

  // Blocks until Finish is called. `tls` is null for plain HTTP and for deferred key material; a
  // non-null one takes precedence over the deferred pair.
  Error Serve(std::shared_ptr<net::ssl::context> tls) {
    std::unique_lock lock(mutex_);
    if (shut_down_) return Error(kServerClosed);
    if (!acceptor_) return Error("http: Server not listening");
    if (serving_) return Error("http: Server already serving");
    serving_ = true;
    // Under the lock, so that Shutdown sees either no threads or all.
    tls_ = std::move(tls);
    if (tls_) deferred_tls_.reset();
    // Keeps run() from returning, and the threads from ending, whenever no operation is pending.
    work_.emplace(ioc_.get_executor());
    int count = std::max(1, core_->options().io_threads);
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { Run(); });
    // Posted instead of called, because the threads already run and the acceptor belongs to its
    // strand.
    net::post(acceptor_->get_executor(), [this] { DoAccept(); });
    // Waiting releases mutex_, which Finish and Shutdown need. The result can come from the accept
    // loop as soon as the acceptor closes, so Serve may return while Shutdown is still waiting for
    // connections.
    finished_cv_.wait(lock, [this] { return finished_; });
    return result_;
  }

  // Must not be called on one of the I/O threads, since it waits for them and joins them. A second
  // call returns at once, without waiting for the first to finish.
  void Shutdown(std::chrono::milliseconds grace = {}) {
    {
      std::lock_guard lock(mutex_);
      if (shut_down_) return;
      // Set before threads_ is read below: from here on Serve refuses to start, so the list can no
      // longer grow.
      shut_down_ = true;
    }
    if (acceptor_) {
      std::promise<void> closed;
      net::post(acceptor_->get_executor(), [this, &closed] {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
        retry_timer_.cancel();
        closed.set_value();
      });
      // If Serve never ran, no thread would execute the posted handler and this wait would not
      // end.
      if (!threads_.empty()) closed.get_future().wait();
    }
    // Done while the I/O threads still run; only afterwards is the loop stopped, which drops
    // whatever is still queued.
    core_->ShutdownAndWait(grace);
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    // Needed when no accept was pending, as during a back-off: no OnAccept reports the closing
    // then, and Serve would wait on. Otherwise the first result stands.
    Finish(Error(kServerClosed));
  }

 private:
  // An exception thrown by a handler leaves run(), so the loop enters it again and the thread is
  // not lost. A normal return means the context was stopped or ran out of work.
  void Run() {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        LogDebug("http io: %s", e.what());
      }
    }
  }

  void Finish(Error error) {
    std::lock_guard lock(mutex_);
    // The first caller decides what Serve returns, so an accept error is not replaced by the later
    // "Server closed".
    if (finished_) return;
    finished_ = true;
    result_ = std::move(error);
    finished_cv_.notify_all();
  }

  void DoAccept() {
    acceptor_->async_accept(
        net::make_strand(ioc_),
        [this](boost::system::error_code ec, tcp::socket socket) {
          OnAccept(ec, std::move(socket));
        });
  }

  void OnAccept(boost::system::error_code ec, tcp::socket socket) {
    if (ec) {
      // Shutdown has closed the acceptor, so the loop ends here without starting another accept.
      if (ec == net::error::operation_aborted || !acceptor_->is_open()) {
        return Finish(Error(kServerClosed));
      }
      if (TransientAcceptError(ec)) {
        // Out of descriptors or memory for a moment: back off as Go does.
        retry_delay_ =
            std::min(std::chrono::milliseconds(1000),
                     std::max(std::chrono::milliseconds(5), retry_delay_ * 2));
        LogDebug("http: accept error: %s; retrying in %dms", ErrorText(ec),
                 static_cast<int>(retry_delay_.count()));
        retry_timer_.expires_after(retry_delay_);
        retry_timer_.async_wait([this](boost::system::error_code wait_ec) {
          // Shutdown cancels the timer, but the wait may have expired just before; the second test
          // covers that case.
          if (!wait_ec && acceptor_->is_open()) DoAccept();
        });
        return;
      }
      return Finish(
          Error(Sprintf("accept tcp %s: %s", address_, ErrorText(ec))));
    }
    retry_delay_ = std::chrono::milliseconds(0);
    StartConnection(std::move(socket));
    // Take the rest of the queue now, up to a bound: one accept per turn of
    // the I/O threads would leave a newcomer waiting behind a flood's
    // reconnections for seconds while the flood's open connections keep
    // those threads busy.
    for (int i = 0; i < kAcceptBurst; ++i) {
      tcp::socket next(net::make_strand(ioc_));
      acceptor_->accept(next, ec);  // the acceptor does not block
      if (ec) break;  // nothing waiting, or an error the next accept meets
      StartConnection(std::move(next));
    }
    // Going back through the strand between bursts lets other work posted there, such as
    // Shutdown's close, have its turn.
    DoAccept();
  }

  // Runs on the acceptor's strand. The slot is taken before any TLS work, so a refused connection
  // costs no context or handshake.
  void StartConnection(tcp::socket socket) {
    boost::system::error_code ignored;
    Endpoints endpoints = EndpointsOf(socket);
    ConnectionSlots::Refusal refusal;
    std::shared_ptr<void> slot =
        core_->TakeConnectionSlot(endpoints.peer_address, &refusal);
    if (!slot) {
      // Past the cap, or past the client's share, the descriptor goes back
      // at once: the service keeps the descriptors it needs for its own
      // work, and one client cannot take every connection.
      if (core_->OverloadLogDue()) {
        if (refusal == ConnectionSlots::Refusal::kShare) {
          LogWarning("http: %s holds its share of the connections on %s; "
                     "refusing more from it",
                     endpoints.peer_address, address_);
        } else {
          LogWarning("http: %d connections open on %s; refusing more",
                     static_cast<int>(core_->open_connections()), address_);
        }
      }
      socket.close(ignored);
      return;
    }
    // The flag spares each connection the mutex; it is locked only when a new pair has been handed
    // over.
    if (replacement_pending_.load(std::memory_order_acquire)) {
      TakeReplacementTls();
    }
    // A server meant for TLS turns the connection away if the context cannot be made; going on
    // would reach the plain HTTP branch below with tls_ still null.
    if (!tls_ && deferred_tls_ && !MakeDeferredTls()) {
      socket.close(ignored);
      return;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(net::socket_base::keep_alive(true), ignored);
    // The slot travels with the endpoints and is held for as long as a session keeps them. The
    // early returns above drop it.
    endpoints.slot = std::move(slot);
    if (!tls_) {
      StartHttp1(TcpStream(std::move(socket)), core_, std::move(endpoints));
    } else {
      StartTls(std::move(socket), std::move(endpoints));
    }
  }

  // On the acceptor's strand, the only place that reads tls_ once serving.
  bool MakeDeferredTls() {
    auto made = MakeTlsContext(deferred_tls_->pem, deferred_tls_->flavour);
    if (!made.ok()) {
      // The pair is kept after a failure and tried again for each new connection, but the error is
      // logged once until a replacement arrives.
      if (!deferred_tls_failed_) {
        LogError("http: TLS on %s: %v", address_, made.error());
      }
      deferred_tls_failed_ = true;
      return false;
    }
    tls_ = std::move(*made);
    deferred_tls_.reset();
    return true;
  }

  // On the acceptor's strand. A context in use is swapped only for one
  // that could be made; connections hold their context themselves (OpenSSL
  // counts its references), so the old one goes with the last of them.
  void TakeReplacementTls() {
    std::optional<DeferredTls> next;
    {
      // The pair is swapped out under the lock and the context made after it, so ReplaceTlsKeyPair
      // does not wait for the parsing.
      std::lock_guard lock(replacement_mutex_);
      next.swap(replacement_tls_);
      replacement_pending_.store(false, std::memory_order_relaxed);
    }
    if (!next) return;
    if (!tls_) {
      // With no context to swap, the pair takes the deferred place, and StartConnection makes it
      // for this same connection. Clearing the flag lets a failure of the new pair be logged.
      deferred_tls_ = std::move(next);
      deferred_tls_failed_ = false;
      return;
    }
    auto made = MakeTlsContext(next->pem, next->flavour);
    if (!made.ok()) {
      LogError("http: TLS on %s: new key material refused: %v", address_,
               made.error());
      // The context in use stays, and the refused pair is discarded instead of being tried again.
      return;
    }
    tls_ = std::move(*made);
  }

  void StartTls(tcp::socket socket, Endpoints endpoints) {
    // Shared with the completion handler, which keeps the stream alive during the handshake and
    // then moves it into the session.
    auto stream = std::make_shared<TlsStream>(std::move(socket), *tls_);
    // One deadline for the whole handshake: a client that stalls ends it with an error and is
    // closed below.
    beast::get_lowest_layer(*stream).expires_after(
        core_->options().tls_handshake_timeout);
    stream->async_handshake(
        net::ssl::stream_base::server,
        [stream, core = core_,
         endpoints = std::move(endpoints)](boost::system::error_code ec) {
          if (ec) {
            // Refused versions and scanners are routine.
            beast::get_lowest_layer(*stream).close();
            return;
          }
          const unsigned char* alpn = nullptr;
          unsigned int alpn_size = 0;
          SSL_get0_alpn_selected(stream->native_handle(), &alpn, &alpn_size);
          // Without ALPN the view is empty, so such clients get HTTP/1.1.
          if (std::string_view(reinterpret_cast<const char*>(alpn),
                               alpn_size) == "h2") {
            StartHttp2(std::move(*stream), core, endpoints);
          } else {
            StartHttp1(std::move(*stream), core, endpoints);
          }
        });
  }

  std::shared_ptr<ServerCore> core_;
  // Declared before the timer, the acceptor and the work guard, which refer to it and so must be
  // destroyed first.
  net::io_context ioc_;
  net::steady_timer retry_timer_;
  // Empty until Listen has succeeded; Serve checks it for that.
  std::optional<tcp::acceptor> acceptor_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  // Null while serving means plain HTTP or a deferred pair whose context is not made yet.
  std::shared_ptr<net::ssl::context> tls_;
  // Made by UseTlsKeyPair or UseTlsFiles and held until Server::Serve passes it on.
  std::shared_ptr<net::ssl::context> prepared_tls_;
  // Checked key material whose context the first connection makes.
  struct DeferredTls {
    TlsKeyPair pem;
    TlsFlavour flavour;
  };
  std::optional<DeferredTls> deferred_tls_;
  bool deferred_tls_failed_ = false;
  // Handed over by ReplaceTlsKeyPair from any thread; the acceptor takes it.
  std::mutex replacement_mutex_;
  std::optional<DeferredTls> replacement_tls_;
  std::atomic<bool> replacement_pending_{false};
  std::vector<std::thread> threads_;
  std::string address_;
  int port_ = 0;
  std::chrono::milliseconds retry_delay_{0};

  // Guards the flags and the result below, and the start of the threads in Serve.
  std::mutex mutex_;
  std::condition_variable finished_cv_;
  bool serving_ = false;
  bool finished_ = false;
  bool shut_down_ = false;
  Error result_;
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(
          std::make_shared<SingleHandlerRouter>(std::move(handler),
                                                options.max_body_bytes),
          options)) {}

Server::Server(std::shared_ptr<const RequestRouter> router,
               ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(options))) {}

// Defined here, where Impl is complete, as unique_ptr requires. Destroying Impl shuts the server
// down.
Server::~Server() = default;

Error Server::Listen(std::string_view host, int64_t port) {
  return impl_->Listen(host, port);
}

int Server::port() const { return impl_->port(); }

// Parses the pair at once, so a bad one is reported here and what was set before stays in place.
Error Server::UseTlsKeyPair(const TlsKeyPair& pem) {
  auto context = MakeTlsContext(pem, false);
  if (!context.ok()) return context.error();
  impl_->set_tls(std::move(*context));
  return Error();
}

Error Server::UseTlsFiles(const std::string& cert_file,
                          const std::string& key_file) {
  auto context = TlsContextFromFiles(cert_file, key_file);
  if (!context.ok()) return context.error();
  impl_->set_tls(std::move(*context));
  return Error();
}

// Returns no error because nothing is parsed yet; a pair that fails later shows up in the log and
// as closed connections. Hence the caller should have run CheckTlsKeyPair.
void Server::UseCheckedTlsKeyPair(TlsKeyPair pem, TlsFlavour flavour) {
  impl_->set_deferred_tls(std::move(pem), flavour);
}

// Takes effect with the next connection that gets a slot; connections already open keep their old
// context.
void Server::ReplaceTlsKeyPair(TlsKeyPair pem, TlsFlavour flavour) {
  impl_->set_replacement_tls(std::move(pem), flavour);
}

// With nothing prepared the context is null, and Impl::Serve goes on with the deferred pair or
// plain HTTP.
Error Server::Serve() { return impl_->Serve(impl_->prepared_tls()); }

Error Server::ServeTlsKeyPair(const TlsKeyPair& pem) {
  auto context = MakeTlsContext(pem, false);
  if (!context.ok()) return context.error();
  return impl_->Serve(std::move(*context));
}

Error Server::ServeTlsFiles(const std::string& cert_file,
                            const std::string& key_file) {
  auto context = TlsContextFromFiles(cert_file, key_file);
  if (!context.ok()) return context.error();
  return impl_->Serve(std::move(*context));
}

Error Server::ListenAndServe(std::string_view host, int64_t port) {
  if (Error err = Listen(host, port)) return err;
  return Serve();
}

Error Server::ListenAndServeTlsX509KeyPair(std::string_view host, int64_t port,
                                           const TlsKeyPair& pem) {
  // Made before Listen, so that bad key material fails without the port having been opened.
  auto context = MakeTlsContext(pem, false);
  if (!context.ok()) return context.error();
  if (Error err = Listen(host, port)) return err;
  return impl_->Serve(std::move(*context));
}

Error Server::ListenAndServeTls(std::string_view host, int64_t port,
                                const std::string& cert_file,
                                const std::string& key_file) {
  // The files are read and checked before the port is opened, and later changes to them go
  // unnoticed.
  auto context = TlsContextFromFiles(cert_file, key_file);
  if (!context.ok()) return context.error();
  if (Error err = Listen(host, port)) return err;
  return impl_->Serve(std::move(*context));
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  impl_->Shutdown(grace);
}

}  // namespace hallorn::http
