#include "api/delayed_reboot.hpp"

#include "device/exec.hpp"

namespace hallorn::api {

void RebootIpcAndReboot() {
  ExecCmd("/etc/scripts/shell_action.sh", {"rebootIpcAndReboot"});
}

DelayedReboot::DelayedReboot(std::chrono::milliseconds delay,
                             std::function<void()> reboot)
    : delay_(delay), reboot_(std::move(reboot)), thread_([this] { Run(); }) {}

DelayedReboot::~DelayedReboot() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool DelayedReboot::Schedule() {
  {
    std::lock_guard lock(mutex_);
    if (reboot_pending_) return false;
    reboot_pending_ = true;
    plain_reboot_ = due_.emplace(Clock::now() + delay_, [this] {
      {
        std::lock_guard lock(mutex_);
        reboot_pending_ = false;
      }
      reboot_();
    });
  }
  wake_.notify_all();
  return true;
}

void DelayedReboot::ScheduleAction(std::chrono::milliseconds delay,
                                   std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    due_.emplace(Clock::now() + delay, std::move(action));
  }
  wake_.notify_all();
}

void DelayedReboot::ScheduleInsteadOfReboot(std::chrono::milliseconds delay,
                                            std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    if (plain_reboot_ != due_.end()) {
      due_.erase(plain_reboot_);
      plain_reboot_ = due_.end();
    }
    reboot_pending_ = true;
    due_.emplace(Clock::now() + delay, [this, action = std::move(action)] {
      {
        std::lock_guard lock(mutex_);
        reboot_pending_ = false;
      }
      action();
    });
  }
  wake_.notify_all();
}

void DelayedReboot::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !due_.empty(); });
    if (due_.empty()) return;  // stopping with nothing pending
    // A stop does not cancel the wait: the action keeps its time. An
    // earlier action scheduled meanwhile is taken first.
    Clock::time_point when = due_.begin()->first;
    if (Clock::now() < when) {
      wake_.wait_until(lock, when);
      continue;
    }
    auto first = due_.begin();
    std::function<void()> action = std::move(first->second);
    if (first == plain_reboot_) plain_reboot_ = due_.end();
    due_.erase(first);
    lock.unlock();
    action();
    lock.lock();
  }
}

}  // namespace hallorn::api
