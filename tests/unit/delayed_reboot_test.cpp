#include "api/delayed_reboot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hallorn::api {
namespace {

using namespace std::chrono_literals;

class Journal {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(what));
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

TEST(DelayedReboot, ActionsRunInTheirOrderAndRebootsJoin) {
  Journal journal;
  {
    DelayedReboot task(150ms, [&] { journal.Add("reboot"); });
    EXPECT_TRUE(task.Schedule());
    EXPECT_FALSE(task.Schedule());  // joins the pending one
    task.ScheduleAction(300ms, [&] { journal.Add("late"); });
    task.ScheduleAction(0ms, [&] { journal.Add("now"); });
    task.ScheduleAction(50ms, [&] {
      journal.Add("removal");
      std::this_thread::sleep_for(150ms);  // the reboot waits for it
      journal.Add("removed");
    });
    // Destroyed with actions pending: each still runs at its time.
  }
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"now", "removal", "removed", "reboot",
                                      "late"}));
}

TEST(DelayedReboot, ARebootAfterTheFirstRanIsScheduledAgain) {
  Journal journal;
  DelayedReboot task(10ms, [&] { journal.Add("reboot"); });
  EXPECT_TRUE(task.Schedule());
  for (int i = 0; i < 200 && journal.entries().empty(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(task.Schedule());
}

TEST(DelayedReboot, AResetTakesThePlaceOfAPendingReboot) {
  Journal journal;
  {
    DelayedReboot task(50ms, [&] { journal.Add("reboot"); });
    EXPECT_TRUE(task.Schedule());
    task.ScheduleInsteadOfReboot(100ms, [&] {
      journal.Add("removed");
      journal.Add("reset reboot");
    });
    EXPECT_FALSE(task.Schedule());  // joins the reset's reboot
  }
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"removed", "reset reboot"}));
}

}  // namespace
}  // namespace hallorn::api
