/*
 * Callers append to pending_ under mu_, and the writer thread swaps the whole buffer out and
 * writes it with the lock released. Two flags link the sides: writer_waiting_ tells a caller
 * whether a wake-up is needed, and writing_ tells Flush that a batch has left pending_ but is not
 * out yet. The destructor sets stopping_, and the thread ends only once pending_ is empty.
 */
#include "http/line_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

namespace orvanta::http {
namespace {

constexpr size_t kMaxPending = 4 << 20;
constexpr auto kGather = std::chrono::milliseconds(5);

// False when the output refused the bytes (a closed pipe, a full disk).
bool writeAll(int fd, std::string_view data) {
  // write may take only part of the data, so the loop goes on with the remainder.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

LineWriter::LineWriter(int fd, std::string prefix) : fd_(fd), prefix_(std::move(prefix)) {
  if (fd_ >= 0) thread_ = std::thread([this] { run(); });
}

LineWriter::~LineWriter() {
  if (!thread_.joinable()) return;
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  data_cv_.notify_all();
  thread_.join();
}

void LineWriter::Write(std::string_view line) {
  if (fd_ < 0) return;
  UniqueLock lock(mu_);
  // Tested before appending, so pending_ can pass the limit by one line.
  if (pending_.size() > kMaxPending) {
    ++dropped_total_;
    ++dropped_unreported_;
    return;
  }
  pending_.append(line);
  if (line.empty() || line.back() != '\n') pending_.push_back('\n');
  bool wake = writer_waiting_;
  // Cleared by the first caller, so that one wake-up serves all lines that arrive before the
  // writer runs.
  writer_waiting_ = false;
  lock.unlock();
  if (wake) data_cv_.notify_one();
}

void LineWriter::Flush() {
  if (fd_ < 0) return;
  UniqueLock lock(mu_);
  room_cv_.wait(lock, [&]() REQUIRES(mu_) { return (pending_.empty() && !writing_) || stopping_; });
}

uint64_t LineWriter::Dropped() const {
  MutexLock lock(mu_);
  return dropped_total_;
}

void LineWriter::run() {
  std::string batch;
  UniqueLock lock(mu_);
  while (true) {
    writer_waiting_ = true;
    data_cv_.wait(lock, [&]() REQUIRES(mu_) { return !pending_.empty() || stopping_; });
    writer_waiting_ = false;
    if (pending_.empty()) break;  // stopping with nothing left
    // A backlog of 1 MiB or more, or a stop, is written without the delay.
    if (!stopping_ && pending_.size() < kMaxPending / 4) {
      // Let more lines gather; callers do not wake the writer meanwhile.
      lock.unlock();
      std::this_thread::sleep_for(kGather);
      lock.lock();
    }
    // batch is empty here, so the swap empties pending_ and reuses the old buffer's capacity.
    batch.swap(pending_);
    writing_ = true;
    lock.unlock();
    bool ok = writeAll(fd_, batch);
    uint64_t lost = ok ? 0 : static_cast<uint64_t>(std::count(batch.begin(), batch.end(), '\n'));
    batch.clear();
    lock.lock();
    dropped_total_ += lost;
    dropped_unreported_ += lost;
    if (ok && dropped_unreported_ > 0) {
      uint64_t n = dropped_unreported_;
      dropped_unreported_ = 0;
      lock.unlock();
      std::string warning = fmt::format("{}{}[WARNING] {} log lines dropped: the output was not taking them\n",
                                        prefix_, prefix_.empty() ? "" : " ", n);
      ok = writeAll(fd_, warning);
      lock.lock();
      // Added back rather than assigned: callers may have counted more drops while the lock was
      // released.
      if (!ok) dropped_unreported_ += n;
    }
    writing_ = false;
    room_cv_.notify_all();  // Flush waiters
  }
}

}  // namespace orvanta::http
