/*
 * Drives a DelayedReboot through a real Executor with short delays and reads back, from a Journal
 * its callbacks append to, which of them ran and in what order. Tests that read the journal after
 * an inner scope closes rely on the destructor to wait for pending callbacks; the others keep the
 * task alive and block in WaitFor until enough entries exist. Journal and executor are declared
 * before the task, so they outlive the callbacks.
 */
#include "api/delayed_reboot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/executor.hpp"
#include "support/journal.hpp"

namespace hallorn::api {
namespace {

using namespace std::chrono_literals;

using testing_support::Journal;

TEST(DelayedReboot, ActionsRunInTheirOrderAndRebootsJoin) {
  Journal journal;
  Executor executor;
  {
    DelayedReboot task(&executor, 150ms, [&] { journal.Add("reboot"); });
    EXPECT_TRUE(task.Schedule());
    EXPECT_FALSE(task.Schedule());  // joins the pending one
    task.ScheduleAction(300ms, [&] { journal.Add("late"); });
    task.ScheduleAction(0ms, [&] { journal.Add("now"); });
    // Starts at 50 ms and ends near 200 ms, past the reboot's due time of 150 ms, so "removed"
    // ahead of "reboot" shows that a due callback waits for the running one.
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
  Executor executor;
  DelayedReboot task(&executor, 10ms, [&] { journal.Add("reboot"); });
  EXPECT_TRUE(task.Schedule());
  ASSERT_EQ(journal.WaitFor(1).size(), 1u);
  executor.WaitIdle();  // the reboot's task has ended
  EXPECT_TRUE(task.Schedule());
  EXPECT_EQ(journal.WaitFor(2).size(), 2u);
}

TEST(DelayedReboot, AResetTakesThePlaceOfAPendingReboot) {
  Journal journal;
  Executor executor;
  {
    DelayedReboot task(&executor, 50ms, [&] { journal.Add("reboot"); });
    EXPECT_TRUE(task.Schedule());
    // Due at 100 ms, after the reboot's 50 ms: had that one stayed pending, "reboot" would come
    // first in the journal.
    task.ScheduleInsteadOfReboot(100ms, [&] {
      journal.Add("removed");
      journal.Add("reset reboot");
    });
    EXPECT_FALSE(task.Schedule());  // joins the reset's reboot
  }
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"removed", "reset reboot"}));
}

TEST(DelayedReboot, ActionsRunOnTheExecutorAtTheirTime) {
  Journal journal;
  Executor executor;
  DelayedReboot task(&executor, 20ms, [&] { journal.Add("reboot"); });
  std::thread::id runner;
  task.ScheduleAction(0ms, [&] {
    runner = std::this_thread::get_id();
    journal.Add("action");
  });
  task.Schedule();
  EXPECT_EQ(journal.WaitFor(2), (std::vector<std::string>{"action", "reboot"}));
  // The action stores its thread id before adding its entry, so the id is set once WaitFor has
  // seen both entries.
  EXPECT_NE(runner, std::this_thread::get_id());
  EXPECT_EQ(executor.stats().refused, 0u);
}

TEST(DelayedReboot, AStoppedExecutorLeavesTheActionsToTheDestructor) {
  Journal journal;
  Executor executor;
  {
    DelayedReboot task(&executor, 50ms, [&] { journal.Add("reboot"); });
    task.ScheduleAction(20ms, [&] { journal.Add("action"); });
    EXPECT_TRUE(task.Schedule());
    executor.Stop();  // drops its timed tasks: the client was still promised
  }
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"action", "reboot"}));
}

}  // namespace
}  // namespace hallorn::api
