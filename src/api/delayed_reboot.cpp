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
    if (due_) return false;
    due_ = std::chrono::steady_clock::now() + delay_;
  }
  wake_.notify_all();
  return true;
}

void DelayedReboot::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || due_.has_value(); });
    if (!due_) return;  // stopping with nothing pending
    // A stop does not cancel the wait: the reboot keeps its time.
    while (wake_.wait_until(lock, *due_) != std::cv_status::timeout) {
    }
    due_.reset();
    lock.unlock();
    reboot_();
    lock.lock();
  }
}

}  // namespace hallorn::api
