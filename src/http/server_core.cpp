#include "http/server_core.hpp"

#include <exception>
#include <vector>

#include "common/log.hpp"
#include "http/handler_pool.hpp"

namespace hallorn::http {

bool OutputGate::Acquire(size_t n) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [this] { return closed_ || pending_ < kHighWater; });
  if (closed_) return false;
  pending_ += n;
  return true;
}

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

ServerCore::ServerCore(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(options) {}

std::chrono::milliseconds ServerCore::idle_timeout() const {
  return options_.idle_timeout.count() > 0 ? options_.idle_timeout
                                           : options_.read_timeout;
}

bool ServerCore::AddConnection(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  connections_.emplace(connection.get(), connection);
  return true;
}

void ServerCore::RemoveConnection(Connection* connection) {
  std::lock_guard lock(mutex_);
  connections_.erase(connection);
}

void ServerCore::Dispatch(Request request, std::shared_ptr<ResponseSink> sink) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      // The handler may capture state that dies once Shutdown returns.
      sink->Abort();
      return;
    }
    ++running_handlers_;
  }
  auto task = [this, request = std::move(request),
               sink = std::move(sink)]() mutable {
    {
      StreamResponseWriter writer(*sink, request.method == "HEAD");
      try {
        handler_(request, writer);
        writer.Finish();
      } catch (const std::exception& e) {
        LogDebug("http handler %s %s failed: %s", request.method,
                 request.target, e.what());
        writer.Fail();
      } catch (...) {
        LogDebug("http handler %s %s failed", request.method, request.target);
        writer.Fail();
      }
    }
    sink.reset();
    std::lock_guard lock(mutex_);
    if (--running_handlers_ == 0) handlers_done_.notify_all();
  };
  HandlerPool::Shared().Submit(std::move(task));
}

void ServerCore::ShutdownAndWait() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [ptr, weak] : connections_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    connections_.clear();
  }
  for (auto& c : open) c->Abort();
  open.clear();
  std::unique_lock lock(mutex_);
  handlers_done_.wait(lock, [this] { return running_handlers_ == 0; });
}

std::string SystemErrorText(int value, std::string_view fallback) {
  if (value > 0 && value < 4096) return ErrnoText(value);
  return std::string(fallback);
}

}  // namespace hallorn::http
