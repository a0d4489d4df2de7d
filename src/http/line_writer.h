// Writes whole text lines to a file descriptor from a thread of its own, so
// that callers never wait on slow output (a terminal, a full pipe) and lines
// of concurrent callers never interleave. Lines are gathered for a few
// milliseconds and written in one call, so a busy server wakes the writer a
// few hundred times a second rather than once per line. Callers never wait:
// while a few MiB are pending (the output is not being read) new lines are
// dropped and counted, as are lines whose write fails (the reader is gone);
// once a write succeeds again, one warning line gives the count. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "common/mutex.h"

namespace orvanta::http {

class LineWriter {
 public:
  // Writes to `fd`, which the writer does not own; fd < 0 discards
  // everything. `prefix` starts the warning about dropped lines.
  explicit LineWriter(int fd, std::string prefix = "");
  // Writes what is pending, then stops.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues one line; a '\n' is added when it does not end in one.
  void Write(std::string_view line) EXCLUDES(mu_);
  // Returns once every line queued before the call has been written (or
  // dropped).
  void Flush() EXCLUDES(mu_);
  // Lines dropped since the start.
  uint64_t Dropped() const EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);

  // Constant after construction.
  const int fd_;
  const std::string prefix_;

  // State below is protected by mu_.
  mutable Mutex mu_;
  CondVar data_cv_;  // the writer waits for lines
  CondVar room_cv_;  // Flush waits for the writer
  std::string pending_ GUARDED_BY(mu_);
  uint64_t dropped_total_ GUARDED_BY(mu_) = 0;
  uint64_t dropped_unreported_ GUARDED_BY(mu_) = 0;
  bool writer_waiting_ GUARDED_BY(mu_) = false;  // the writer sleeps until the next line
  bool writing_ GUARDED_BY(mu_) = false;         // the writer holds a batch outside the lock
  bool stopping_ GUARDED_BY(mu_) = false;

  std::thread thread_;  // last: starts after the state above exists
};

}  // namespace orvanta::http
