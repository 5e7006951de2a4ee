#include "http/handler_pool.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "common/log.hpp"

namespace hallorn::http {

HandlerPool& HandlerPool::Shared() {
  static HandlerPool* pool = new HandlerPool();
  return *pool;
}

void HandlerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size()) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  try {
    std::thread([this] { Work(); }).detach();
  } catch (const std::system_error& e) {
    // The task stays queued for the next thread that comes free.
    LogDebug("http handler thread: %s", e.what());
    std::lock_guard relock(mutex_);
    --threads_;
  }
}

size_t HandlerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void HandlerPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (tasks_.empty()) {
      ++idle_;
      bool woken = wake_.wait_for(lock, std::chrono::seconds(30),
                                  [this] { return !tasks_.empty(); });
      --idle_;
      if (!woken && idle_ >= kKeepIdle) {
        --threads_;
        return;
      }
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // captured state goes before the thread counts as idle
    lock.lock();
  }
}

}  // namespace hallorn::http
