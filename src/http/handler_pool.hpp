// Threads for request handlers: one per running handler, taken from a pool
// that grows on demand up to a cap and keeps a few idle threads. Beyond the
// cap, tasks wait in a bounded queue; beyond that, Submit refuses them, so no
// client can make the service start unbounded threads. Kinds of handlers
// that hold their thread for seconds also have small caps of their own
// (TakeGroupPlace), so that they cannot take the whole pool. Thread-safe;
// the destructor runs what is queued and joins every thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hallorn::http {

class HandlerPool {
 public:
  explicit HandlerPool(size_t max_threads = 64, size_t max_queued = 64);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs `task` on a pool thread: an idle one, a new one, or the first to
  // come free. False when the pool and its queue are full (or stopping):
  // the task is dropped unrun.
  bool Submit(std::function<void()> task);

  // One of the `limit` places of the handlers of `group`, held while one
  // runs and given back when the last copy is dropped; null when all are
  // taken.
  std::shared_ptr<void> TakeGroupPlace(std::string_view group, size_t limit);

  size_t threads() const;
  // Tasks waiting for a thread.
  size_t queued() const;

 private:
  void Work();
  void JoinRetired();

  static constexpr size_t kKeepIdle = 4;

  const size_t max_threads_;
  const size_t max_queued_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> retired_;  // ended, to be joined
  size_t idle_ = 0;
  size_t threads_ = 0;
  size_t starting_ = 0;  // threads made for a task, not yet running
  bool stopping_ = false;

  // Running handlers per group. Places may outlive the pool's threads, so
  // the count lives as long as its last place.
  struct Groups {
    std::mutex mutex;
    std::map<std::string, size_t, std::less<>> running;
  };
  std::shared_ptr<Groups> groups_ = std::make_shared<Groups>();
};

}  // namespace hallorn::http
