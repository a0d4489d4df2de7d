#include "http/worker_pool.h"

#include <system_error>
#include <utility>

namespace orvanta::http {

WorkerPool::WorkerPool(size_t min_threads, size_t max_threads, std::chrono::milliseconds idle_timeout)
    : min_threads_(min_threads == 0 ? 1 : min_threads),
      max_threads_(max_threads < min_threads_ ? min_threads_ : max_threads),
      idle_timeout_(idle_timeout) {
  MutexLock lock(mu_);
  for (size_t i = 0; i < min_threads_; ++i) spawnLocked();
}

WorkerPool::~WorkerPool() {
  UniqueLock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [&]() REQUIRES(mu_) { return threads_ == 0; });
  std::thread last = std::move(ended_worker_);
  lock.unlock();
  // Each worker that ended joined the one that ended before it: joining the
  // last joins them all.
  if (last.joinable()) last.join();
}

void WorkerPool::Submit(Task task) {
  MutexLock lock(mu_);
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
  MutexLock lock(mu_);
  return threads_;
}

size_t WorkerPool::Busy() const {
  MutexLock lock(mu_);
  return busy_;
}

size_t WorkerPool::Queued() const {
  MutexLock lock(mu_);
  return queue_.size();
}

void WorkerPool::spawnLocked() {
  auto self = workers_.emplace(workers_.end());
  try {
    // The worker reads `self` only under mu_, which is held here until its
    // handle is in place.
    *self = std::thread([this, self] { work(self); });
    ++threads_;
  } catch (const std::system_error&) {
    // Out of threads: the task stays queued for a worker that finishes.
    workers_.erase(self);
  }
}

void WorkerPool::work(std::list<std::thread>::iterator self) {
  UniqueLock lock(mu_);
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
    bool woken = wake_.wait_for(lock, idle_timeout_, [&]() REQUIRES(mu_) { return !queue_.empty() || stopping_; });
    if (!woken && threads_ > min_threads_) break;
  }
  --threads_;
  std::thread previous = std::exchange(ended_worker_, std::move(*self));
  workers_.erase(self);
  // Notified under the lock: the destructor cannot take ended_worker_ before
  // this thread has released mu_; it then joins this thread, which touches
  // nothing of the pool after joining `previous`.
  ended_.notify_all();
  lock.unlock();
  if (previous.joinable()) previous.join();
}

}  // namespace orvanta::http
