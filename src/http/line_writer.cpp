#include "http/line_writer.h"

#include <unistd.h>

#include <cerrno>

namespace orvanta::http {
namespace {

constexpr size_t kMaxPending = 4 << 20;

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
  cv_.notify_all();
  thread_.join();
}

void LineWriter::Write(std::string_view line) {
  if (fd_ < 0) return;
  std::unique_lock lock(mu_);
  if (pending_.size() > kMaxPending) cv_.wait(lock, [&] { return pending_.size() <= kMaxPending || stopping_; });
  bool was_empty = pending_.empty();
  pending_.append(line);
  if (line.empty() || line.back() != '\n') pending_.push_back('\n');
  lock.unlock();
  if (was_empty) cv_.notify_all();
}

void LineWriter::Flush() {
  if (fd_ < 0) return;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_.empty() && !writing_; });
}

void LineWriter::run() {
  std::string batch;
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return !pending_.empty() || stopping_; });
    if (pending_.empty()) break;  // stopping with nothing left
    batch.swap(pending_);
    writing_ = true;
    lock.unlock();
    cv_.notify_all();  // producers waiting for room
    writeAll(fd_, batch);
    batch.clear();
    lock.lock();
    writing_ = false;
    cv_.notify_all();  // Flush waiters
  }
}

}  // namespace orvanta::http
