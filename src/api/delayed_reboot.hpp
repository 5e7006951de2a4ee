// The reboot that follows a change of the provisioning server: it runs a
// little after the reply, so that the client gets its answer first.
//
// Thread-safe. One thread of its own waits for the pending reboot; a request
// while one is pending joins it, so two quick requests reboot once. The
// destructor lets a pending reboot run at its time (the client was told it
// would), then joins the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace hallorn::api {

inline constexpr std::chrono::milliseconds kRebootDelay{2000};

// Runs "/etc/scripts/shell_action.sh rebootIpcAndReboot".
void RebootIpcAndReboot();

class DelayedReboot {
 public:
  explicit DelayedReboot(std::chrono::milliseconds delay = kRebootDelay,
                         std::function<void()> reboot = RebootIpcAndReboot);
  ~DelayedReboot();
  DelayedReboot(const DelayedReboot&) = delete;
  DelayedReboot& operator=(const DelayedReboot&) = delete;

  // Asks for the reboot `delay` from now; returns false when one was
  // already pending (it keeps its time).
  bool Schedule();

 private:
  void Run();

  const std::chrono::milliseconds delay_;
  const std::function<void()> reboot_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace hallorn::api
