// The reboot that follows a change of the provisioning server, a reboot or
// reset request and the other device actions that run a little after the
// reply, so that the client gets its answer first.
//
// Thread-safe. The pending actions run on the service's executor, one after
// the other, each at its time; a reboot requested while one is pending joins
// it, so two quick requests reboot once. The destructor lets pending actions
// run at their time (the client was told they would): those the executor has
// not run by then run on the destroying thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace hallorn {
class Executor;
}

namespace hallorn::api {

inline constexpr std::chrono::milliseconds kRebootDelay{2000};

// Runs "/etc/scripts/shell_action.sh rebootIpcAndReboot".
void RebootIpcAndReboot();

class DelayedReboot {
 public:
  explicit DelayedReboot(Executor* executor,
                         std::chrono::milliseconds delay = kRebootDelay,
                         std::function<void()> reboot = RebootIpcAndReboot);
  ~DelayedReboot();
  DelayedReboot(const DelayedReboot&) = delete;
  DelayedReboot& operator=(const DelayedReboot&) = delete;

  // Asks for the reboot `delay` from now; returns false when one was
  // already pending (it keeps its time).
  bool Schedule();
  // Runs `action` `delay` from now, after the actions due before it.
  void ScheduleAction(std::chrono::milliseconds delay,
                      std::function<void()> action);
  // Schedules `action`, which ends in a reboot of its own (a factory
  // reset), `delay` from now. It takes the place of a pending reboot, which
  // would otherwise restart the device before the action's work is done,
  // and a reboot requested before it runs joins it.
  void ScheduleInsteadOfReboot(std::chrono::milliseconds delay,
                               std::function<void()> action);

 private:
  using Clock = std::chrono::steady_clock;
  using Due = std::multimap<Clock::time_point, std::function<void()>>;

  void ArmLocked();
  void RunDue(const std::shared_ptr<const uint64_t>& timer);
  // Runs the first action if it is due; with mutex_ held by `lock`.
  bool RunFirstIfDue(std::unique_lock<std::mutex>& lock);

  Executor* const executor_;
  const std::chrono::milliseconds delay_;
  const std::function<void()> reboot_;
  std::mutex mutex_;
  std::condition_variable ran_;  // an action ended
  // Pending actions by their time; `reboot_pending_` while one of them is
  // the reboot of Schedule.
  Due due_;
  bool reboot_pending_ = false;
  // The pending reboot's entry, while it is a plain one of Schedule.
  Due::iterator plain_reboot_ = due_.end();
  // The executor's timed tasks that wake this, by id, with their time.
  std::map<uint64_t, Clock::time_point> armed_;
  bool running_ = false;  // an action runs: one at a time
};

}  // namespace hallorn::api
