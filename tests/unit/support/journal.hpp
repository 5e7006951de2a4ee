// What background tasks did, in order, and a bounded wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace hallorn::testing_support {

// Thread-safe.
class Journal {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(what));
    added_.notify_all();
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // The entries once there are at least `count` (or after ten seconds).
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    added_.wait_for(lock, std::chrono::seconds(10),
                    [&] { return entries_.size() >= count; });
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<std::string> entries_;
};

}  // namespace hallorn::testing_support
