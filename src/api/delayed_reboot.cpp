#include "api/delayed_reboot.hpp"

#include <algorithm>
#include <vector>

#include "common/executor.hpp"
#include "common/log.hpp"
#include "device/exec.hpp"

namespace hallorn::api {

void RebootIpcAndReboot() {
  ExecCmd("/etc/scripts/shell_action.sh", {"rebootIpcAndReboot"});
}

DelayedReboot::DelayedReboot(Executor* executor,
                             std::chrono::milliseconds delay,
                             std::function<void()> reboot)
    : executor_(executor), delay_(delay), reboot_(std::move(reboot)) {}

DelayedReboot::~DelayedReboot() {
  std::vector<uint64_t> armed;
  {
    std::unique_lock lock(mutex_);
    while (!due_.empty() || running_) {
      if (!running_ && RunFirstIfDue(lock)) continue;
      if (running_ || due_.empty()) {
        ran_.wait(lock);
      } else {
        // A copy: the entry may run and go while this thread waits.
        Clock::time_point first = due_.begin()->first;
        ran_.wait_until(lock, first);
      }
    }
    for (const auto& [id, when] : armed_) armed.push_back(id);
  }
  // Nothing is due any more: the timed tasks left would only find nothing.
  for (uint64_t id : armed) {
    if (executor_ != nullptr) executor_->Cancel(id);
  }
}

// Posts a timed task for the first action unless one wakes this by then.
void DelayedReboot::ArmLocked() {
  if (due_.empty() || executor_ == nullptr) return;
  Clock::time_point first = due_.begin()->first;
  for (const auto& [id, when] : armed_) {
    if (when <= first) return;
  }
  auto delay = std::max(first - Clock::now(), Clock::duration::zero());
  // The id is only known once posted; the task finds its entry by it.
  auto id = std::make_shared<uint64_t>(0);
  uint64_t posted = executor_->PostAfter(delay, "delayed device action",
                                         [this, id] { RunDue(id); });
  // Set under mutex_, which the task takes before it reads the id.
  if (posted == 0) return;  // the destructor runs the action at its time
  *id = posted;
  armed_.emplace(posted, first);
}

bool DelayedReboot::RunFirstIfDue(std::unique_lock<std::mutex>& lock) {
  if (due_.empty() || due_.begin()->first > Clock::now()) return false;
  auto first = due_.begin();
  std::function<void()> action = std::move(first->second);
  if (first == plain_reboot_) plain_reboot_ = due_.end();
  due_.erase(first);
  running_ = true;
  lock.unlock();
  action();
  action = nullptr;
  lock.lock();
  running_ = false;
  ran_.notify_all();
  return true;
}

void DelayedReboot::RunDue(const std::shared_ptr<const uint64_t>& timer) {
  std::unique_lock lock(mutex_);
  armed_.erase(*timer);
  // Another thread running an action takes the due ones after it.
  if (running_) return;
  while (RunFirstIfDue(lock)) {
  }
  ArmLocked();
}

bool DelayedReboot::Schedule() {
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
  ArmLocked();
  return true;
}

void DelayedReboot::ScheduleAction(std::chrono::milliseconds delay,
                                   std::function<void()> action) {
  std::lock_guard lock(mutex_);
  due_.emplace(Clock::now() + delay, std::move(action));
  ArmLocked();
}

void DelayedReboot::ScheduleInsteadOfReboot(std::chrono::milliseconds delay,
                                            std::function<void()> action) {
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
  ArmLocked();
}

}  // namespace hallorn::api
