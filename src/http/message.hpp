// Requests, response writers and handlers of the web servers. Plain types
// only: code that handles requests never sees the I/O libraries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/caller.hpp"

namespace hallorn::http {

// Header fields in arrival order; names compare without regard to case and a
// name may carry several values. Not thread-safe.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// A request body that arrives while the handler runs. The connection reads
// from the client only as the handler asks, so a slow consumer slows the
// client down instead of filling memory. Used by the handler's thread.
class BodyReader {
 public:
  enum class Status {
    kData,        // at least one byte was read
    kEnd,         // the whole body has been read
    kTooLarge,    // the body is bigger than the route allows
    kClientGone,  // the client closed, reset or stalled past the deadline
  };

  virtual ~BodyReader() = default;
  // Replaces `out` with the next bytes of the body, at most `max` of them.
  // Once an error or the end was returned, every later call returns it too.
  virtual Status Read(std::string& out, size_t max) = 0;
};

// One request as it arrived. Owned by the handler call that receives it.
struct Request {
  std::string method;     // "GET"
  std::string target;     // exactly as received: "/api/logo?v=2"
  std::string path;       // target before "?", not percent-decoded
  std::string raw_query;  // target after "?", without it
  std::string proto;      // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0"
  std::string host;       // Host header, or ":authority" on HTTP/2
  Header header;
  // The whole body, for routes that take it buffered.
  std::string body;
  // For routes that stream their body: read it through this instead.
  std::shared_ptr<BodyReader> body_reader;
  // Content-Length, or -1 when the client did not say (chunked, HTTP/2).
  int64_t content_length = -1;
  bool tls = false;
  std::string peer_address;  // "192.168.1.9", "::1"
  uint16_t peer_port = 0;
  std::string local_address;  // address of this device the client reached
  uint16_t local_port = 0;
  // Who sent it, as the token check on the head found it.
  auth::Caller caller;

  // "ip:port" of the client, IPv6 in brackets ("[::1]:5000").
  std::string RemoteAddr() const;
};

// Sets `path` and `raw_query` from `target` (origin or absolute form).
void SplitTarget(Request& request);

class DeferredReply;

// Writes one reply, the way Go's http.ResponseWriter does: header() may be
// changed until the first WriteHeader or Write; the first WriteHeader wins;
// Write sends an implicit 200 first. A reply that is not flushed is sent when
// the handler returns, with Content-Length computed; Flush sends what was
// written so far and streams the rest (chunked on HTTP/1.1). A missing
// Content-Type is sniffed from the first bytes. Write and Flush return false
// once the client is gone. Used by the one thread that runs the handler.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual bool Write(std::string_view data) = 0;
  virtual bool Flush() = 0;
  // The status written so far, 0 before the first WriteHeader or Write.
  virtual int status() const = 0;
  // On a deferred route (RouteOptions::deferred): keeps the reply open after
  // the handler returns, for work that answers later (the first call only;
  // the handler then writes nothing more through this writer). Null
  // elsewhere: there the reply ends with the handler.
  virtual std::shared_ptr<DeferredReply> Defer() { return nullptr; }
  // A Flush would block now (a client that does not read): for writers of
  // long-lived replies that must not wait for one client.
  virtual bool Congested() const { return false; }
};

// A reply kept open past its handler. Written through writer() and ended
// by Finish, once, by one thread at a time (any thread). Dropped unfinished,
// the reply fails as a failed handler's does.
class DeferredReply {
 public:
  virtual ~DeferredReply() = default;
  virtual ResponseWriter& writer() = 0;
  virtual void Finish() = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Bodies of ordinary API requests are small JSON texts.
inline constexpr uint64_t kDefaultBodyLimit = uint64_t{1} << 20;

// What a route asks of the connection, known from the request head.
struct RouteOptions {
  enum class Body : uint8_t { kBuffered, kStreamed };
  Body body = Body::kBuffered;
  // Bigger bodies are answered 413 and never kept.
  uint64_t body_limit = kDefaultBodyLimit;
  // The handler only reads memory: it runs on the connection's own thread
  // instead of being handed to a handler thread.
  bool short_handler = false;
  // Handlers that hold their thread for seconds: at most `max_running` of
  // the routes named `running_group` run at once (counted across the
  // servers that share a handler pool); more are answered 503 from the
  // head, before any body is read. 0: no limit of the route's own.
  const char* running_group = "";
  uint32_t max_running = 0;
  // Like a short handler, on the connection's own thread, but the reply may
  // be finished later from another thread through ResponseWriter::Defer:
  // for handlers that start work which answers by itself (a command on the
  // device bus) instead of waiting for it. Buffered bodies only.
  bool deferred = false;
};

// A handler with the options of its route.
struct RouteTarget {
  Handler handler;
  RouteOptions options;
};

// What a server asks of the application for each request. Thread-safe and
// immutable once the server runs.
class RequestRouter {
 public:
  virtual ~RequestRouter() = default;
  // Called with the request head only (no body read yet), on a thread that
  // must not block for long. Either answers the request through `w` and
  // returns nullptr, or returns the target to run once the body is there
  // (buffered) or at once (streamed). The target lives as long as the
  // router. Header changes made to `w` are kept for the handler.
  virtual const RouteTarget* Admit(Request& head, ResponseWriter& w) const = 0;
};

// Where a StreamResponseWriter sends the reply: the connection (HTTP/1.1 or
// HTTP/2 stream) or a recorder. Calls come from the handler's thread, in the
// order Begin, Data..., End (or Abort at any time).
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // `content_length` is -1 when unknown (streamed); `body_follows` says
  // whether Data calls may follow (false for HEAD, 204, 304 and empty
  // replies).
  virtual void Begin(int status, const Header& header, int64_t content_length,
                     bool body_follows) = 0;
  // Returns false once the client is gone. May block while earlier data has
  // not been sent yet.
  virtual bool Data(std::string_view bytes) = 0;
  virtual void End() = 0;
  // Data would block now: the client has not taken what was sent before.
  virtual bool Congested() const { return false; }
  // Drops the connection: the reply cannot be completed.
  virtual void Abort() = 0;
  // A whole reply at once, when nothing was flushed before (most replies):
  // Begin, Data and End in one call, which a connection sends in one piece.
  virtual void Complete(int status, const Header& header,
                        int64_t content_length, bool body_follows,
                        std::string_view body) {
    Begin(status, header, content_length, body_follows);
    if (body_follows && !body.empty()) Data(body);
    End();
  }
};

// The ResponseWriter rules above, on top of a sink. Not thread-safe.
class StreamResponseWriter final : public ResponseWriter {
 public:
  // Replies bigger than this are streamed even without Flush.
  static constexpr size_t kMaxBuffered = 1 << 20;

  StreamResponseWriter(ResponseSink& sink, bool head_request);

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  int status() const override { return status_; }
  bool Congested() const override { return sink_.Congested(); }

  // Completes the reply; called once the handler has returned.
  void Finish();
  // Drops the reply (the handler failed); a reply not yet begun becomes 500.
  void Fail();

 private:
  // Settles the reply's header fields; returns its length (-1 unknown).
  int64_t PrepareHead(bool final);
  void Begin(bool final);

  ResponseSink& sink_;
  bool head_request_;
  Header header_;
  Header sent_header_;  // header_ as it was at WriteHeader
  int status_ = 0;
  bool begun_ = false;
  bool body_follows_ = false;
  bool ok_ = true;
  bool finished_ = false;
  std::string buffer_;
};

// A ResponseWriter that keeps the reply in memory, for tests of handlers.
// Not thread-safe.
class ResponseRecorder final : public ResponseWriter, private ResponseSink {
 public:
  ResponseRecorder() : writer_(*this, false) {}

  Header& header() override { return writer_.header(); }
  void WriteHeader(int status) override { writer_.WriteHeader(status); }
  bool Write(std::string_view data) override { return writer_.Write(data); }
  bool Flush() override;
  int status() const override { return writer_.status(); }

  // Completes the reply as the server does when the handler returns.
  void Finish() { writer_.Finish(); }

  // The reply as a client would see it (after Finish or Flush).
  int code() const { return code_; }
  const Header& result_header() const { return result_header_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }

 private:
  void Begin(int status, const Header& header, int64_t content_length,
             bool body_follows) override;
  bool Data(std::string_view bytes) override;
  void End() override {}
  void Abort() override {}

  StreamResponseWriter writer_;
  int code_ = 0;
  Header result_header_;
  std::string body_;
  int flushes_ = 0;
};

// Content type of a reply body from its first bytes, a small version of
// Go's http.DetectContentType: "text/html; charset=utf-8",
// "text/plain; charset=utf-8", a few binary formats, else
// "application/octet-stream".
std::string DetectContentType(std::string_view data);

// "OK", "Not Found"; "" for unknown codes.
std::string_view StatusText(int status);

// Whether a reply with this status may carry a body (not 1xx, 204, 304).
bool BodyAllowed(int status);

}  // namespace hallorn::http
