// State shared by a server's listener, its connections and the handler
// threads working for them. Internal to src/http.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "http/message.hpp"
#include "http/server.hpp"

namespace hallorn::http {

// One client connection. Abort is thread-safe.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the connection and unblocks handlers waiting to write to it.
  virtual void Abort() = 0;
};

// Bounds the reply bytes a handler may queue ahead of the socket: writers
// block while too much is pending. Thread-safe.
class OutputGate {
 public:
  static constexpr size_t kHighWater = 256 << 10;

  // Waits until there is room, then counts `n` bytes as pending. False once
  // closed.
  bool Acquire(size_t n);
  void Release(size_t n);
  void Close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable room_;
  size_t pending_ = 0;
  bool closed_ = false;
};

// Thread-safe.
class ServerCore {
 public:
  ServerCore(Handler handler, ServerOptions options);

  const ServerOptions& options() const { return options_; }
  std::chrono::milliseconds idle_timeout() const;

  // Connections register while open so that Shutdown can reach them.
  // Returns false when the server is shutting down.
  bool AddConnection(const std::shared_ptr<Connection>& connection);
  void RemoveConnection(Connection* connection);

  // Runs the handler for `request` on a pool thread, writing to `sink`;
  // `sink` (and what it keeps alive) is released before the handler counts
  // as done.
  void Dispatch(Request request, std::shared_ptr<ResponseSink> sink);

  // Aborts every connection, refuses new ones and waits until no handler
  // runs any more.
  void ShutdownAndWait();

 private:
  const Handler handler_;
  const ServerOptions options_;
  std::mutex mutex_;
  std::condition_variable handlers_done_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;
  size_t running_handlers_ = 0;
  bool stopping_ = false;
};

// "no such file or directory" style text of an errno-like system error.
std::string SystemErrorText(int value, std::string_view fallback);

}  // namespace hallorn::http
