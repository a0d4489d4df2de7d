#include "http/line_writer.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace orvanta::http {
namespace {

constexpr size_t kMaxPending = 4 << 20;
constexpr auto kGather = std::chrono::milliseconds(5);

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // output gone: nothing sensible left to do with the lines
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

LineWriter::LineWriter(int fd) : fd_(fd) {
  if (fd_ >= 0) thread_ = std::thread([this] { run(); });
}

LineWriter::~LineWriter() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  data_cv_.notify_all();
  room_cv_.notify_all();
  thread_.join();
}

void LineWriter::Write(std::string_view line) {
  if (fd_ < 0) return;
  std::unique_lock lock(mu_);
  if (pending_.size() > kMaxPending) room_cv_.wait(lock, [&] { return pending_.size() <= kMaxPending || stopping_; });
  pending_.append(line);
  if (line.empty() || line.back() != '\n') pending_.push_back('\n');
  bool wake = writer_waiting_;
  writer_waiting_ = false;
  lock.unlock();
  if (wake) data_cv_.notify_one();
}

void LineWriter::Flush() {
  if (fd_ < 0) return;
  std::unique_lock lock(mu_);
  room_cv_.wait(lock, [&] { return (pending_.empty() && !writing_) || stopping_; });
}

void LineWriter::run() {
  std::string batch;
  std::unique_lock lock(mu_);
  while (true) {
    writer_waiting_ = true;
    data_cv_.wait(lock, [&] { return !pending_.empty() || stopping_; });
    writer_waiting_ = false;
    if (pending_.empty()) break;  // stopping with nothing left
    if (!stopping_ && pending_.size() < kMaxPending / 4) {
      // Let more lines gather; callers do not wake the writer meanwhile.
      lock.unlock();
      std::this_thread::sleep_for(kGather);
      lock.lock();
    }
    batch.swap(pending_);
    writing_ = true;
    lock.unlock();
    room_cv_.notify_all();  // callers waiting for room
    writeAll(fd_, batch);
    batch.clear();
    lock.lock();
    writing_ = false;
    room_cv_.notify_all();  // Flush waiters
  }
}

}  // namespace orvanta::http
