// Outgoing HTTP/1.1 POSTs to URLs (names looked up, HTTPS verified against
// the system's CA store and the URL's host), many at once on one thread:
// the loop a caller runs with Run() and feeds through Dispatch(). Used for
// deliveries such as webhooks; plain C++ in front of Beast and OpenSSL.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hallorn::http {

struct PostRequest {
  std::string url;  // http://… or https://…; no user info
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool allow_http = false;  // plain HTTP is refused unless allowed
  // The whole exchange: look-up, connection, handshake, request, answer.
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
};

struct PostResult {
  int status = 0;     // the answer's status; 0 when none came
  std::string error;  // why no answer came; empty when one did
};

// The parts of an http(s) URL; false for anything else (other schemes, user
// info, blanks or controls, a bad port).
struct UrlParts {
  bool tls = false;
  std::string host;  // without brackets for IPv6 literals
  std::string port;
  std::string target;  // path and query; "/" at least
};
bool SplitHttpUrl(std::string_view url, UrlParts* out);

class PostCall;

class PostClient {
 public:
  using Clock = std::chrono::steady_clock;

  PostClient();
  ~PostClient();
  PostClient(const PostClient&) = delete;
  PostClient& operator=(const PostClient&) = delete;

  // Runs the loop on the calling thread until Stop().
  void Run();
  // Thread-safe; calls still open end without their callbacks.
  void Stop();
  // Thread-safe: `fn` runs on the loop's thread.
  void Dispatch(std::function<void()> fn);

  // The calls below are for the loop's thread only.
  // Runs `fn` at `when`, replacing the one set before.
  void WakeAt(Clock::time_point when, std::function<void()> fn);
  // Starts one POST; `done` runs on the loop's thread unless the call is
  // cancelled first.
  std::shared_ptr<PostCall> Send(PostRequest request,
                                 std::function<void(const PostResult&)> done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class PostCall {
 public:
  virtual ~PostCall() = default;
  // Loop thread only: ends the call; its callback is not called.
  virtual void Cancel() = 0;
};

}  // namespace hallorn::http
