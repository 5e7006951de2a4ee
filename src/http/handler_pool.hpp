// Threads for request handlers: one per running handler, taken from a pool
// that grows on demand and keeps a few idle threads. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace hallorn::http {

class HandlerPool {
 public:
  // The process-wide pool. It is never destroyed, so its detached threads
  // never outlive it.
  static HandlerPool& Shared();

  // Runs `task` on a thread of its own: an idle one or a new one.
  void Submit(std::function<void()> task);

  size_t threads() const;

 private:
  HandlerPool() = default;
  void Work();

  static constexpr size_t kKeepIdle = 4;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

}  // namespace hallorn::http
