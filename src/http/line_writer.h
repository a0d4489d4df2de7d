// Writes whole text lines to a file descriptor from a thread of its own, so
// that callers never wait on slow output (a terminal, a full pipe) and lines
// of concurrent callers never interleave. Lines are gathered for a few
// milliseconds and written in one call, so a busy server wakes the writer a
// few hundred times a second rather than once per line. Callers wait only
// when more than a few MiB are pending. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace orvanta::http {

class LineWriter {
 public:
  // Writes to `fd`, which the writer does not own; fd < 0 discards everything.
  explicit LineWriter(int fd);
  // Writes what is pending, then stops.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues one line; a '\n' is added when it does not end in one.
  void Write(std::string_view line);
  // Returns once every line queued before the call has been written.
  void Flush();

 private:
  void run();

  // Constant after construction.
  const int fd_;

  // State below is protected by mu_.
  std::mutex mu_;
  std::condition_variable data_cv_;   // the writer waits for lines
  std::condition_variable room_cv_;   // callers wait for room or for a flush
  std::string pending_;
  bool writer_waiting_ = false;  // the writer sleeps until the next line
  bool writing_ = false;         // the writer holds a batch outside the lock
  bool stopping_ = false;

  std::thread thread_;  // last: starts after the state above exists
};

}  // namespace orvanta::http
