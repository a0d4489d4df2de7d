/*
 * Adds up the segment lengths once, at construction, and carries that total along through moves.
 */
#include "http/file_body.h"

#include <utility>

namespace orvanta::http {

RangeFile::RangeFile(UniqueFd fd, std::vector<Segment> segments) : fd_(std::move(fd)), segments_(std::move(segments)) {
  for (const auto& s : segments_) size_ += s.length;
}

// A plain integer keeps its value when moved from, so size_ is zeroed by hand to match the
// segments given away.
RangeFile::RangeFile(RangeFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      segments_(std::move(other.segments_)),
      size_(std::exchange(other.size_, 0)),
      head_(std::move(other.head_)) {}

RangeFile& RangeFile::operator=(RangeFile&& other) noexcept {
  if (this != &other) {
    fd_ = std::move(other.fd_);
    segments_ = std::move(other.segments_);
    size_ = std::exchange(other.size_, 0);
    head_ = std::move(other.head_);
  }
  return *this;
}

}  // namespace orvanta::http
