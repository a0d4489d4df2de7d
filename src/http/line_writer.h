// Writes whole text lines to a file descriptor from a thread of its own, so
// that callers never wait on slow output (a terminal, a full pipe) and lines
// of concurrent callers never interleave. Lines are gathered for a few
// milliseconds and written in one call, so a busy server wakes the writer a
// few hundred times a second rather than once per line. Callers never wait:
// while a few MiB are pending (the output is not being read) new lines are
// dropped and counted, as are lines whose write fails (the reader is gone);
// once a write succeeds again, one warning line gives the count. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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
  void Write(std::string_view line);
  // Returns once every line queued before the call has been written (or
  // dropped).
  void Flush();
  // Lines dropped since the start.
  uint64_t Dropped() const;

 private:
  void run();

  // Constant after construction.
  const int fd_;
  const std::string prefix_;

  // State below is protected by mu_.
  mutable std::mutex mu_;
  std::condition_variable data_cv_;   // the writer waits for lines
  std::condition_variable room_cv_;   // Flush waits for the writer
  std::string pending_;
  uint64_t dropped_total_ = 0;
  uint64_t dropped_unreported_ = 0;
  bool writer_waiting_ = false;  // the writer sleeps until the next line
  bool writing_ = false;         // the writer holds a batch outside the lock
  bool stopping_ = false;

  std::thread thread_;  // last: starts after the state above exists
};

}  // namespace orvanta::http
