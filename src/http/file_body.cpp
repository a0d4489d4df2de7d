#include "http/file_body.h"

#include <unistd.h>

#include <utility>

namespace orvanta::http {

RangeFile::RangeFile(int fd, std::vector<Segment> segments) : fd_(fd), segments_(std::move(segments)) {
  for (const auto& s : segments_) size_ += s.length;
}

RangeFile::~RangeFile() {
  if (fd_ >= 0) ::close(fd_);
}

RangeFile::RangeFile(RangeFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      segments_(std::move(other.segments_)),
      size_(std::exchange(other.size_, 0)),
      head_(std::move(other.head_)) {}

RangeFile& RangeFile::operator=(RangeFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    segments_ = std::move(other.segments_);
    size_ = std::exchange(other.size_, 0);
    head_ = std::move(other.head_);
  }
  return *this;
}

}  // namespace orvanta::http
