// The web servers: plain HTTP/1.1, and HTTPS with HTTP/1.1 or HTTP/2 chosen
// by ALPN. Socket I/O runs on a small thread group of the server; every
// request's handler runs on a thread of its own from a pool that grows on
// demand, so a slow handler never stalls other requests.
//
//   hallorn::http::Server server(handler);
//   hallorn::Error err = server.ListenAndServe("0.0.0.0", 80);  // blocks
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "http/handler_pool.hpp"
#include "http/message.hpp"

namespace hallorn::http {

struct ServerOptions {
  // A request head must arrive within this time (counted from the
  // connection's start or the end of the previous reply); slow clients are
  // closed.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
  // The whole request, body included, must arrive within this time (counted
  // from the start of its head).
  std::chrono::milliseconds read_timeout = std::chrono::seconds(300);
  // The reply must be sent within this time after its request was read.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(300);
  std::chrono::milliseconds tls_handshake_timeout = std::chrono::seconds(10);
  // An HTTP/2 connection without open streams is closed after this time;
  // zero means header_timeout.
  std::chrono::milliseconds idle_timeout{0};
  // Body limit of a server built around a plain handler (a router gives
  // each route its own).
  uint64_t max_body_bytes = kDefaultBodyLimit;
  // Request line and header fields together; more is answered 431.
  uint32_t max_header_bytes = 64 << 10;
  uint32_t max_concurrent_streams = 100;  // HTTP/2, per connection
  // Open connections (TLS handshakes included); more are closed at accept.
  size_t max_connections = 1024;
  // Handler threads and the tasks that may wait for one; past both, 503.
  // A pool given here is shared (both servers of the service use one).
  size_t max_handlers = 64;
  size_t max_queued_handlers = 64;
  std::shared_ptr<HandlerPool> handler_pool;
  int io_threads = 2;
};

// TLS key material: PEM texts, or the paths of PEM files.
struct TlsKeyPair {
  std::string certificate;  // PEM, may be preceded by a textual dump
  std::string private_key;  // PEM, PKCS#1 or PKCS#8
};

// The two kinds of TLS set-up a server offers (see Server::UseTlsKeyPair and
// Server::UseTlsFiles).
enum class TlsFlavour {
  kKeyPair,  // minimum TLS 1.3, ALPN offers only "http/1.1"
  kFiles,    // minimum TLS 1.2, ALPN offers "h2" and "http/1.1"
};

// The error the Use call of `flavour` would return for `pem` (the
// certificate and key PEM texts), without keeping a context. Thread-safe.
Error CheckTlsKeyPair(const TlsKeyPair& pem, TlsFlavour flavour);

// One server on one listening socket. Thread-safe: Shutdown may be called
// from any thread while a Serve call blocks; the other calls are made by one
// thread. The destructor shuts down and waits for running handlers.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  explicit Server(std::shared_ptr<const RequestRouter> router,
                  ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens: "listen tcp 0.0.0.0:80: bind: address already in
  // use" on failure. Port 0 picks a free port (see port()).
  Error Listen(std::string_view host, int64_t port);
  int port() const;

  // TLS for Serve, set up before listening so that a key or file error
  // comes first: from PEM texts (minimum TLS 1.3, ALPN offers only
  // "http/1.1") or from PEM files (minimum TLS 1.2, ALPN offers "h2" and
  // "http/1.1").
  Error UseTlsKeyPair(const TlsKeyPair& pem);
  Error UseTlsFiles(const std::string& cert_file, const std::string& key_file);
  // TLS for Serve from key material CheckTlsKeyPair accepted: the context
  // is made when the first connection arrives, so that a process whose
  // HTTPS port nobody reaches never loads the TLS code. Should it fail
  // then after all, the failure is logged and TLS connections are closed.
  void UseCheckedTlsKeyPair(TlsKeyPair pem, TlsFlavour flavour);
  // New key material CheckTlsKeyPair accepted, for the TLS handshakes of
  // connections accepted after the call returns; open connections keep
  // theirs. Its context is made by the next connection; should that fail,
  // the context in use stays (before the first connection the material
  // simply takes the place of UseCheckedTlsKeyPair's). Any thread, also
  // while serving.
  void ReplaceTlsKeyPair(TlsKeyPair pem, TlsFlavour flavour);

  // Serve the listening socket until serving fails or Shutdown; they return
  // the reason ("http: Server closed" after Shutdown). Serve speaks TLS when
  // a Use call set it up.
  Error Serve();
  // TLS from PEM texts: minimum TLS 1.3, ALPN offers only "http/1.1".
  Error ServeTlsKeyPair(const TlsKeyPair& pem);
  // TLS from PEM files: minimum TLS 1.2, ALPN offers "h2" and "http/1.1".
  Error ServeTlsFiles(const std::string& cert_file,
                      const std::string& key_file);

  // Listen and serve in one go. Key material is loaded first, so a file or
  // PEM error is returned without listening.
  Error ListenAndServe(std::string_view host, int64_t port);
  Error ListenAndServeTlsX509KeyPair(std::string_view host, int64_t port,
                                     const TlsKeyPair& pem);
  Error ListenAndServeTls(std::string_view host, int64_t port,
                          const std::string& cert_file,
                          const std::string& key_file);

  // Stops accepting and makes Serve return. Requests in progress may finish
  // for up to `grace` (idle connections close at once); then every
  // connection is closed and running handlers are waited for. Not from a
  // handler (it would wait for itself).
  void Shutdown(std::chrono::milliseconds grace = {});

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace hallorn::http
