// The executor: bounded queue and threads, order, timed tasks, stop.
#include "common/executor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/journal.hpp"

namespace hallorn {
namespace {

using namespace std::chrono_literals;

using testing_support::Journal;

// Holds the tasks that wait on it until opened.
class Gate {
 public:
  // Counts its arrival before it blocks, so a test can learn from WaitForWaiters that a task
  // really holds a thread and is not just queued.
  void Wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // Tasks and the test wait on the same condition variable, so notify_one could wake another
    // blocked task instead of the test.
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void WaitForWaiters(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  // The gate stays open: a Wait that comes after Open returns at once, so it does not matter which
  // of the two runs first.
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Counts arrivals and is not lowered when a waiter leaves. Guarded by mutex_, as is open_.
  int waiting_ = 0;
  bool open_ = false;
};

TEST(Executor, RunsPostedTasksInOrder) {
  // With a single thread the order of running must equal the order of posting; a second thread
  // could mix the entries.
  Executor executor({.max_threads = 1});
  Journal journal;
  for (int i = 0; i < 20; ++i) {
    // The task may run after the loop has moved on, so i is captured by value.
    ASSERT_TRUE(executor.Post("t", [&, i] { journal.Add(std::to_string(i)); }));
  }
  // The journal is declared after the executor and so destroyed before it; the tasks must be done
  // with it by the end of the test.
  executor.WaitIdle();
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(journal.entries(), want);
}

TEST(Executor, AFullQueueRefusesInsteadOfGrowing) {
  Executor executor({.max_threads = 2, .queue_capacity = 3});
  // Two gates, so that one thread can be released while the other stays held.
  Gate gate, second_gate;
  Journal journal;
  ASSERT_TRUE(executor.Post("blocker", [&] { gate.Wait(); }));
  ASSERT_TRUE(executor.Post("blocker", [&] { second_gate.Wait(); }));
  gate.WaitForWaiters(1);  // both threads busy: the next tasks queue
  // Without both waits a blocker could still sit in the queue and take one of its three places,
  // which would change the accepted pattern below.
  second_gate.WaitForWaiters(1);
  testing::internal::CaptureStderr();
  std::vector<bool> accepted;
  for (int i = 0; i < 5; ++i) {
    accepted.push_back(
        executor.Post("queued", [&, i] { journal.Add(std::to_string(i)); }));
  }
  std::string log = testing::internal::GetCapturedStderr();
  // Running tasks take no queue place: with two blockers running, posts 0, 1 and 2 fill the
  // capacity of 3, and posts 3 and 4 are refused.
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false}));
  Executor::Stats stats = executor.stats();
  EXPECT_EQ(stats.threads, 2u);
  EXPECT_EQ(stats.queued, 3u);
  EXPECT_EQ(stats.refused, 2u);
  EXPECT_NE(log.find("background task queued not started: queue full"),
            std::string::npos)
      << log;
  // One thread drains the queue, so the tasks end in their order.
  gate.Open();
  // All three entries must be in before the second gate opens; otherwise the second thread would
  // join in and could reorder them.
  journal.WaitFor(3);
  second_gate.Open();
  executor.WaitIdle();
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"0", "1", "2"}));
}

TEST(Executor, TimedTasksRunInTimeOrder) {
  Executor executor({.max_threads = 1});
  Journal journal;
  // Posted out of time order, with three equal delays: those three must keep the order of their
  // posting.
  struct Case {
    std::chrono::milliseconds delay;
    const char* name;
  } cases[] = {{60ms, "late"}, {0ms, "now"}, {30ms, "soon-1"},
               {30ms, "soon-2"}, {30ms, "soon-3"}};
  for (const Case& c : cases) {
    // Zero is the id of a refused timer. The lambda copies the pointer to the name, whose literal
    // outlives the task.
    ASSERT_NE(executor.PostAfter(c.delay, c.name,
                                 [&, name = c.name] { journal.Add(name); }),
              0u);
  }
  EXPECT_EQ(journal.WaitFor(5), (std::vector<std::string>{
                                    "now", "soon-1", "soon-2", "soon-3",
                                    "late"}));
}

TEST(Executor, ACancelledTimerNeverRuns) {
  Executor executor({.max_threads = 1});
  Journal journal;
  Executor::TimerId id =
      executor.PostAfter(20ms, "cancelled", [&] { journal.Add("cancelled"); });
  // Due 20 ms after the cancelled one, so when this entry is in, the other would already have had
  // its turn.
  executor.PostAfter(40ms, "kept", [&] { journal.Add("kept"); });
  EXPECT_TRUE(executor.Cancel(id));
  // The first call took the timer out, so the same id no longer names a pending one.
  EXPECT_FALSE(executor.Cancel(id));
  EXPECT_EQ(journal.WaitFor(1), (std::vector<std::string>{"kept"}));
}

TEST(Executor, TimersAreBounded) {
  Executor executor({.timer_capacity = 2});
  testing::internal::CaptureStderr();
  // An hour keeps these timers pending for the whole test, so the third meets a full table and
  // gets 0.
  EXPECT_NE(executor.PostAfter(1h, "a", [] {}), 0u);
  EXPECT_NE(executor.PostAfter(1h, "b", [] {}), 0u);
  EXPECT_EQ(executor.PostAfter(1h, "c", [] {}), 0u);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(executor.stats().timers, 2u);
}

// What a stop does with each kind of work, and that it returns.
TEST(Executor, StopEndsEveryKindOfWork) {
  struct Case {
    const char* name;
    // Posts the work; the entries it leaves once the stop has returned.
    std::function<std::vector<std::string>(Executor&, Journal&)> post;
  } cases[] = {
      {"queued tasks still run",
       [](Executor& e, Journal& j) {
         e.Post("a", [&j] { j.Add("a"); });
         e.Post("b", [&j] { j.Add("b"); });
         return std::vector<std::string>{"a", "b"};
       }},
      {"timed tasks not yet due are dropped",
       [](Executor& e, Journal& j) {
         e.PostAfter(1h, "later", [&j] { j.Add("later"); });
         return std::vector<std::string>{};
       }},
      {"a long task returns on its stop token",
       [](Executor& e, Journal& j) {
         // Shared ownership, because this function can return while the task is still inside
         // Open().
         auto started = std::make_shared<Gate>();
         e.Post("long", [&j, started](std::stop_token stop) {
           std::mutex m;
           std::condition_variable_any cv;
           std::unique_lock lock(m);
           started->Open();
           // The predicate is constantly false, so only a stop request ends the wait. Waiting on a
           // stop token needs condition_variable_any.
           cv.wait(lock, stop, [] { return false; });
           j.Add("stopped");
         });
         // Makes sure that the stop meets a running task and not one still in the queue.
         started->Wait();
         return std::vector<std::string>{"stopped"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the executor and so destroyed after it: tasks can use the journal until the
    // executor is gone.
    Journal journal;
    Executor executor({.max_threads = 1});  // one order to expect
    std::vector<std::string> want = c.post(executor, journal);
    testing::internal::CaptureStderr();
    executor.Stop();
    testing::internal::GetCapturedStderr();
    // Read without waiting: what the tasks add must be there once Stop() has returned.
    EXPECT_EQ(journal.entries(), want);
    EXPECT_EQ(executor.stats().threads, 0u);
    // Work after a stop is refused.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(executor.Post("after", [&] { journal.Add("after"); }));
    EXPECT_EQ(executor.PostAfter(0ms, "after", [&] { journal.Add("after"); }),
              0u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("background task after not started: stopping"),
              std::string::npos)
        << log;
    EXPECT_EQ(journal.entries(), want);
  }
}

TEST(Executor, ThreadsStartAsWorkNeedsThemUpToTheCap) {
  Executor executor({.max_threads = 3});
  EXPECT_EQ(executor.stats().threads, 0u);
  Gate gate;
  for (int i = 0; i < 5; ++i) executor.Post("blocker", [&] { gate.Wait(); });
  // A blocked task occupies its thread, so three waiters prove three threads; the other two of the
  // five posts stay queued.
  gate.WaitForWaiters(3);
  EXPECT_EQ(executor.stats().threads, 3u);
  EXPECT_EQ(executor.stats().queued, 2u);
  gate.Open();
  executor.WaitIdle();
  // Threads are kept once started, even when there is no work left.
  EXPECT_EQ(executor.stats().threads, 3u);
}

}  // namespace
}  // namespace hallorn
