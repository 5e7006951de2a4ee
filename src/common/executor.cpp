// The executor's threads, queue and timed tasks.
#include "common/executor.hpp"

#include <exception>
#include <system_error>

#include "common/log.hpp"

namespace hallorn {

Executor::Executor(Options options) : options_(options) {}

// Joins the workers before the mutex, queue and maps they use are destroyed.
Executor::~Executor() { Stop(); }

// Called with mutex_ held, which guards refused_.
void Executor::Refused(std::string_view what, const char* why) {
  ++refused_;
  LogError("background task %s not started: %s", what, why);
}

// Called with mutex_ held. A thread is started when nobody is free to take
// the work and the cap allows; otherwise the work waits for a busy thread.
void Executor::StartThreadLocked() {
  if (idle_threads_ > 0 || threads_.size() >= options_.max_threads) return;
  // A failed start is only logged here; callers look at threads_ afterwards to see whether any
  // thread can take the work.
  try {
    threads_.emplace_back([this] { WorkerLoop(); });
  } catch (const std::system_error& e) {
    LogError("background thread not started: %s", e.what());
  }
}

bool Executor::Post(std::string_view what, Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      Refused(what, "stopping");
      return false;
    }
    if (queue_.size() >= options_.queue_capacity) {
      Refused(what, "queue full");
      return false;
    }
    StartThreadLocked();
    // Existing threads are enough to accept the task even when a new one could not start; only
    // with none at all would it sit in the queue forever.
    if (threads_.empty()) {
      Refused(what, "no thread");
      return false;
    }
    queue_.emplace_back(std::string(what), std::move(task));
  }
  work_cv_.notify_one();
  return true;
}

Executor::TimerId Executor::PostAfter(Clock::duration delay,
                                      std::string_view what, Task task) {
  TimerId id;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      Refused(what, "stopping");
      return 0;
    }
    if (timers_.size() >= options_.timer_capacity) {
      Refused(what, "too many timed tasks");
      return 0;
    }
    // One thread suffices to watch the timers; more start as work needs.
    if (threads_.empty()) StartThreadLocked();
    if (threads_.empty()) {
      Refused(what, "no thread");
      return 0;
    }
    // The id is half of the map key: it keeps two timers with the same due time apart and, as it
    // grows, orders them by posting.
    id = next_id_++;
    timers_.emplace(TimerKey{Clock::now() + delay, id},
                    Timer{id, std::string(what), std::move(task)});
  }
  // Every waiting thread recomputes its deadline: the new one may be first.
  work_cv_.notify_all();
  return id;
}

bool Executor::Cancel(TimerId id) {
  if (id == 0) return false;
  std::unique_lock lock(mutex_);
  // The map is ordered by due time, not by id, so the search is linear; timer_capacity bounds it.
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.id == id) {
      timers_.erase(it);
      return true;
    }
  }
  // The entry goes away only after the task has returned, so a task that cancels its own timer
  // would wait for itself; the thread id check prevents that.
  auto running = running_timers_.find(id);
  if (running != running_timers_.end() &&
      running->second != std::this_thread::get_id()) {
    idle_cv_.wait(lock, [&] { return !running_timers_.contains(id); });
  }
  return false;
}

void Executor::WorkerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    Clock::time_point now = Clock::now();
    std::string what;
    Task task;
    TimerId timer = 0;
    // Due timers go ahead of queued tasks, and the map's first key is the earliest due time.
    if (!timers_.empty() && timers_.begin()->first.first <= now) {
      auto first = timers_.begin();
      timer = first->second.id;
      what = std::move(first->second.what);
      task = std::move(first->second.task);
      timers_.erase(first);
      // Done under the same lock as the erase above, so Cancel finds a started timer either in
      // timers_ or here until it has ended.
      running_timers_.emplace(timer, std::this_thread::get_id());
    } else if (!queue_.empty()) {
      what = std::move(queue_.front().first);
      task = std::move(queue_.front().second);
      queue_.pop_front();
      // Once the bound has passed, the rest of the queue is emptied one entry per round, each with
      // its log line.
      if (stopping_ && now > stop_deadline_) {
        LogError("background task %s dropped at stop", what);
        idle_cv_.notify_all();
        continue;
      }
    } else if (stopping_) {
      // Reached only with an empty queue; Stop has cleared the timers and PostAfter adds none
      // while stopping_ is set.
      return;
    } else {
      ++idle_threads_;
      if (timers_.empty()) {
        work_cv_.wait(lock);
      } else {
        // A copy: the timer's entry may go while this thread waits.
        Clock::time_point due = timers_.begin()->first.first;
        work_cv_.wait_until(lock, due);
      }
      --idle_threads_;
      // A wake-up proves nothing by itself, as another thread may have taken the work, so every
      // condition is checked again from the top.
      continue;
    }

    // The lock has been held since the task was taken, so WaitIdle cannot see an empty queue and a
    // zero count while a task is in hand.
    ++running_;
    std::stop_token token = stop_source_.get_token();
    // Tasks run unlocked: they may call Post or Cancel, which take mutex_.
    lock.unlock();
    try {
      task(token);
    } catch (const std::exception& e) {
      LogError("background task %s failed: %s", what, e.what());
    }
    task = nullptr;  // what it holds goes before the task counts as ended
    lock.lock();
    --running_;
    if (timer != 0) running_timers_.erase(timer);
    idle_cv_.notify_all();
  }
}

void Executor::Stop() {
  std::lock_guard stop_lock(stop_mutex_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Only the first Stop sets the deadline and drops the timers; a later one just joins what is
    // left.
    if (!stopping_) {
      stopping_ = true;
      stop_deadline_ = Clock::now() + options_.stop_bound;
      for (auto& [key, timer] : timers_) {
        LogInfo("background task %s cancelled at stop", timer.what);
      }
      timers_.clear();
    }
    // Taking the threads out lets the joins below run without mutex_, which the workers need in
    // order to finish.
    threads.swap(threads_);
  }
  stop_source_.request_stop();
  work_cv_.notify_all();
  idle_cv_.notify_all();
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      // A task stopping its own executor: the owner's Stop joins the rest.
      std::lock_guard lock(mutex_);
      threads_.push_back(std::move(t));
      continue;
    }
    t.join();
  }
}

void Executor::WaitIdle() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [this] {
    // A due timer that no worker has picked up yet counts as pending work.
    bool timer_due =
        !timers_.empty() && timers_.begin()->first.first <= Clock::now();
    return queue_.empty() && running_ == 0 && !timer_due;
  });
}

Executor::Stats Executor::stats() const {
  std::lock_guard lock(mutex_);
  return Stats{threads_.size(), queue_.size(), running_, timers_.size(),
               refused_};
}

}  // namespace hallorn
