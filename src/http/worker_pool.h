// An elastic pool of threads for request handlers, which may block for
// minutes: a task goes to an idle worker, or to a new thread when every worker
// is busy (up to a cap, beyond which tasks wait in order). Workers beyond the
// minimum end after an idle period; every worker is joined by the time the
// pool is destroyed. Owned by the server; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>

#include "common/mutex.h"

namespace orvanta::http {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  // Starts `min_threads` workers at once; never runs more than `max_threads`.
  WorkerPool(size_t min_threads, size_t max_threads, std::chrono::milliseconds idle_timeout);
  // Runs the queued tasks, then joins every worker (those that left idle too).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; it starts at once unless max_threads tasks are running.
  // A task must not throw.
  void Submit(Task task) EXCLUDES(mu_);

  size_t Threads() const EXCLUDES(mu_);  // workers alive now
  size_t Busy() const EXCLUDES(mu_);     // workers running a task now
  size_t Queued() const EXCLUDES(mu_);   // tasks waiting for a worker now

 private:
  void spawnLocked() REQUIRES(mu_);
  void work(std::list<std::thread>::iterator self) EXCLUDES(mu_);

  // Constant after construction.
  const size_t min_threads_;
  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;

  // State below is protected by mu_.
  mutable Mutex mu_;
  CondVar wake_;   // tasks queued or stopping
  CondVar ended_;  // a worker ended
  std::deque<Task> queue_ GUARDED_BY(mu_);
  std::list<std::thread> workers_ GUARDED_BY(mu_);  // the live workers' handles
  // The last worker to end, still to be joined: by the next worker that
  // ends (outside the lock, so that no task waits on it) or by the destructor.
  std::thread ended_worker_ GUARDED_BY(mu_);
  size_t threads_ GUARDED_BY(mu_) = 0;
  size_t busy_ GUARDED_BY(mu_) = 0;  // workers running a task
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace orvanta::http
