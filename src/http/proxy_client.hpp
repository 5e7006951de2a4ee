// The client half of a reverse proxy, after Go's httputil.ReverseProxy:
// forwards one request over plain HTTP/1.1 to an address given as an IP
// literal (no name is ever looked up) and streams the answer back through a
// ResponseWriter. Plain C++ in front of Beast.
//
// ForwardRequest is thread-safe: every call has its own connection and I/O
// context and runs entirely on the calling (handler) thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "http/message.hpp"

namespace hallorn::http {

struct ProxyTarget {
  // IP literals ("192.168.1.20", "::1"), tried in order until one connects.
  std::vector<std::string> addresses;
  uint16_t port = 0;
  // Host header of the outgoing request ("192.168.1.20:8000").
  std::string host;
};

struct ProxyOptions {
  // Per address tried.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
  // Sending the request and receiving the answer's header.
  std::chrono::milliseconds response_timeout = std::chrono::seconds(60);
  // Longest silence while the answer's body streams.
  std::chrono::milliseconds body_idle_timeout = std::chrono::seconds(60);
};

// Thrown when the upstream fails after the reply has begun: the reply
// cannot be completed honestly, so the server drops the client's connection
// (as Go's http.ErrAbortHandler does).
class ReplyAborted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Forwards `request` to `target`: same method, path and query (the raw
// target), body and headers, except that hop-by-hop headers are dropped,
// Host is target.host and the client's address is appended to
// X-Forwarded-For. The answer (status, headers without hop-by-hop ones,
// body) goes to `writer`, flushed piece by piece as it arrives; its
// Content-Length is kept when known.
//
// Returns an error, with nothing written, when no answer header came back
// (connection refused, timeout, reset): the caller chooses the reply, as
// Go's ErrorHandler does. Throws ReplyAborted when the upstream fails in the
// middle of the body. Returns no error when the client goes away.
Error ForwardRequest(const Request& request, const ProxyTarget& target,
                     ResponseWriter& writer, const ProxyOptions& options = {});

// Removes the hop-by-hop headers: those named in Connection and Connection,
// Keep-Alive, Proxy-Connection, Proxy-Authenticate, Proxy-Authorization, Te,
// Trailer, Transfer-Encoding and Upgrade.
void RemoveHopByHopHeaders(Header& header);

}  // namespace hallorn::http
