// The service's one owner of background work: a few threads that run posted
// tasks in order and timed tasks at their time, all joined at stop.
//
// Thread-safety: every operation may be called from any thread, also from a
// task. Bounded: at most `max_threads` threads (started as work arrives), at
// most `queue_capacity` tasks waiting for a thread and `timer_capacity` timed
// tasks not yet due; beyond that a task is refused with a log line, never
// queued.
//
// A stop refuses new work, raises every task's stop token, drops the timed
// tasks (with a log line), lets queued tasks start until the stop's bound and
// joins the threads. A task that runs long (a wait on a program, a reaper)
// must watch its stop token and return promptly once it is raised, so that
// the stop keeps its bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace hallorn {

class Executor {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void(std::stop_token)>;
  // Names a timed task for Cancel; 0 names none.
  using TimerId = uint64_t;

  struct Options {
    size_t max_threads = 4;
    size_t queue_capacity = 64;
    size_t timer_capacity = 64;
    // How long Stop waits for queued tasks to start; later ones are dropped.
    std::chrono::milliseconds stop_bound{5000};
  };

  Executor() : Executor(Options{}) {}
  explicit Executor(Options options);
  // Stops (see Stop).
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs `task` on a free thread, after the tasks posted before it. Returns
  // false, after logging `what`, when the queue is full or the executor is
  // stopping.
  bool Post(std::string_view what, Task task);
  template <class F>
    requires std::is_invocable_v<F&> && (!std::is_invocable_v<F&, std::stop_token>)
  bool Post(std::string_view what, F task) {
    return Post(what, Task([t = std::move(task)](std::stop_token) mutable { t(); }));
  }

  // Runs `task` `delay` from now (timed tasks due at the same time run in
  // the order they were posted). Returns 0, after logging `what`, when
  // refused.
  TimerId PostAfter(Clock::duration delay, std::string_view what, Task task);
  template <class F>
    requires std::is_invocable_v<F&> && (!std::is_invocable_v<F&, std::stop_token>)
  TimerId PostAfter(Clock::duration delay, std::string_view what, F task) {
    return PostAfter(delay, what,
                     Task([t = std::move(task)](std::stop_token) mutable { t(); }));
  }

  // Removes a timed task that has not started; returns true then. One that
  // is running is waited for (unless Cancel is called from it) and false is
  // returned, as for one that has ended or was never posted.
  bool Cancel(TimerId id);

  // Refuses new work, raises the stop tokens, drops the timed tasks, and
  // joins the threads once the queue is empty (tasks still queued after
  // `stop_bound` are dropped with a log line). Idempotent.
  void Stop();

  // Returns once no task is queued or running and no timed task is due
  // (timed tasks not yet due do not count).
  void WaitIdle();

  struct Stats {
    size_t threads = 0;
    size_t queued = 0;
    size_t running = 0;
    size_t timers = 0;
    uint64_t refused = 0;
  };
  Stats stats() const;

 private:
  struct Timer {
    TimerId id;
    std::string what;
    Task task;
  };
  using TimerKey = std::pair<Clock::time_point, TimerId>;

  void StartThreadLocked();
  void WorkerLoop();
  void Refused(std::string_view what, const char* why);

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable work_cv_;   // work arrived, a timer is due, stop
  std::condition_variable idle_cv_;   // a task ended
  std::deque<std::pair<std::string, Task>> queue_;
  std::map<TimerKey, Timer> timers_;
  std::map<TimerId, std::thread::id> running_timers_;
  std::vector<std::thread> threads_;
  size_t idle_threads_ = 0;
  size_t running_ = 0;
  uint64_t refused_ = 0;
  TimerId next_id_ = 1;
  bool stopping_ = false;
  Clock::time_point stop_deadline_;
  std::stop_source stop_source_;
  std::mutex stop_mutex_;  // one Stop at a time joins
};

}  // namespace hallorn
