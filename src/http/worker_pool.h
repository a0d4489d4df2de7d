// An elastic pool of threads for request handlers, which may block for
// minutes: a task goes to an idle worker, or to a new thread when every worker
// is busy (up to a cap, beyond which tasks wait in order). Workers beyond the
// minimum end after an idle period. Owned by the server; thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace orvanta::http {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  // Starts `min_threads` workers at once; never runs more than `max_threads`.
  WorkerPool(size_t min_threads, size_t max_threads, std::chrono::milliseconds idle_timeout);
  // Runs the queued tasks, then waits for every worker to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; it starts at once unless max_threads tasks are running.
  // A task must not throw.
  void Submit(Task task);

  size_t Threads() const;  // workers alive now
  size_t Busy() const;     // workers running a task now

 private:
  void spawnLocked();
  void work();

  // Constant after construction.
  const size_t min_threads_;
  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;

  // State below is protected by mu_.
  mutable std::mutex mu_;
  std::condition_variable wake_;     // tasks queued or stopping
  std::condition_variable ended_;    // a worker ended
  std::deque<Task> queue_;
  size_t threads_ = 0;
  size_t busy_ = 0;                  // workers running a task
  bool stopping_ = false;
};

}  // namespace orvanta::http
