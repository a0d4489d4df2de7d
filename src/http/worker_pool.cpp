#include "http/worker_pool.h"

#include <system_error>
#include <thread>

namespace orvanta::http {

WorkerPool::WorkerPool(size_t min_threads, size_t max_threads, std::chrono::milliseconds idle_timeout)
    : min_threads_(min_threads == 0 ? 1 : min_threads),
      max_threads_(max_threads < min_threads_ ? min_threads_ : max_threads),
      idle_timeout_(idle_timeout) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < min_threads_; ++i) spawnLocked();
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::Submit(Task task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  // Every queued task needs an idle worker of its own. A worker counts as
  // idle from its start (before it first waits) until it takes a task.
  if (threads_ - busy_ >= queue_.size()) {
    wake_.notify_one();
  } else if (threads_ < max_threads_) {
    spawnLocked();
  }
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

size_t WorkerPool::Busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

void WorkerPool::spawnLocked() {
  try {
    std::thread([this] { work(); }).detach();
    ++threads_;
  } catch (const std::system_error&) {
    // Out of threads: the task stays queued for a worker that finishes.
  }
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  while (true) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      task();
      task = nullptr;  // release what the task holds before blocking again
      lock.lock();
      --busy_;
      continue;
    }
    if (stopping_) break;
    bool woken = wake_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
    if (!woken && threads_ > min_threads_) break;
  }
  --threads_;
  // Notified under the lock: the destructor cannot finish before this thread
  // has released mu_, and after that it touches nothing of the pool.
  ended_.notify_all();
}

}  // namespace orvanta::http
