/*
 * Runs tasks on threads that Submit starts as load demands and that retire themselves when too
 * many sit idle. Submit and Work meet at one queue, and one mutex guards it together with the
 * thread counts. A retiring thread can't join itself, so it leaves its id for the next Submit to
 * join. Group places are counted apart, under their own mutex, and callers take them separately
 * from Submit.
 */
#include "http/handler_pool.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "common/log.hpp"

namespace hallorn::http {

HandlerPool::HandlerPool(size_t max_threads, size_t max_queued)
    : max_threads_(std::max<size_t>(1, max_threads)), max_queued_(max_queued) {}

HandlerPool::~HandlerPool() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Joined outside the lock, since workers need the mutex to drain the queue and exit.
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (auto& t : workers) t.join();
}

bool HandlerPool::Submit(std::function<void()> task) {
  JoinRetired();
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  // A notified thread counts as idle until it wakes, so queued tasks may already claim the idle
  // ones: with 2 idle and 2 queued, this task needs another thread.
  if (idle_ > tasks_.size()) {  // a thread is waiting for work
    tasks_.push_back(std::move(task));
    wake_.notify_one();
    return true;
  }
  if (threads_ >= max_threads_) {
    // Tasks handed to threads that have not started yet wait for no thread.
    if (tasks_.size() >= max_queued_ + starting_) return false;
    tasks_.push_back(std::move(task));
    return true;
  }
  tasks_.push_back(std::move(task));
  ++threads_;
  ++starting_;
  try {
    workers_.emplace_back([this] { Work(); });
  } catch (const std::system_error& e) {
    // The task stays queued for the next thread that comes free.
    --threads_;
    --starting_;
    LogError("http handler thread: %s", e.what());
    if (threads_ == 0) {
      // The lock was held throughout, so the last task is still this one, and no thread is left to
      // run it.
      tasks_.pop_back();
      return false;
    }
  }
  return true;
}

std::shared_ptr<void> HandlerPool::TakeGroupPlace(std::string_view group,
                                                  size_t limit) {
  std::lock_guard lock(groups_->mutex);
  auto it = groups_->running.find(group);
  if (it == groups_->running.end()) {
    it = groups_->running.emplace(std::string(group), 0).first;
  }
  if (it->second >= limit) return nullptr;
  ++it->second;
  // Entries are never erased: there is one per group of the route table.
  size_t* count = &it->second;
  // Owns no memory: the deleter only lowers the count, and its copy of `groups_` keeps the map
  // alive until then.
  return std::shared_ptr<void>(
      count, [groups = groups_](size_t* count) {
        std::lock_guard lock(groups->mutex);
        --*count;
      });
}

size_t HandlerPool::queued() const {
  std::lock_guard lock(mutex_);
  // With 5 tasks and 2 threads starting, 3 wait. The min keeps the subtraction from wrapping when
  // a running thread took a starting one's task.
  return tasks_.size() - std::min(tasks_.size(), starting_);
}

size_t HandlerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void HandlerPool::JoinRetired() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    if (retired_.empty()) return;
    for (auto id : retired_) {
      auto it =
          std::find_if(workers_.begin(), workers_.end(),
                       [id](const std::thread& t) { return t.get_id() == id; });
      if (it != workers_.end()) {
        done.push_back(std::move(*it));
        workers_.erase(it);
      }
    }
    retired_.clear();
  }
  for (auto& t : done) t.join();
}

void HandlerPool::Work() {
  std::unique_lock lock(mutex_);
  --starting_;
  for (;;) {
    while (tasks_.empty()) {
      if (stopping_) return;
      ++idle_;
      bool woken = wake_.wait_for(lock, std::chrono::seconds(30), [this] {
        return stopping_ || !tasks_.empty();
      });
      --idle_;
      // `idle_` no longer includes this thread, so it retires only if at least kKeepIdle others
      // remain waiting.
      if (!woken && idle_ >= kKeepIdle) {
        --threads_;
        retired_.push_back(std::this_thread::get_id());
        return;
      }
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // captured state goes before the thread counts as idle
    lock.lock();
  }
}

}  // namespace hallorn::http
