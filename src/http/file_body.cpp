#include "http/file_body.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace orvanta::http {

namespace errc = boost::system::errc;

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
      pos_(std::exchange(other.pos_, 0)),
      segment_(std::exchange(other.segment_, 0)),
      in_segment_(std::exchange(other.in_segment_, 0)) {}

RangeFile& RangeFile::operator=(RangeFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    segments_ = std::move(other.segments_);
    size_ = std::exchange(other.size_, 0);
    pos_ = std::exchange(other.pos_, 0);
    segment_ = std::exchange(other.segment_, 0);
    in_segment_ = std::exchange(other.in_segment_, 0);
  }
  return *this;
}

void RangeFile::close(boost::beast::error_code& ec) {
  ec = {};
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RangeFile::open(char const*, boost::beast::file_mode, boost::beast::error_code& ec) {
  ec = errc::make_error_code(errc::operation_not_supported);
}

std::uint64_t RangeFile::size(boost::beast::error_code& ec) const {
  ec = {};
  return size_;
}

std::uint64_t RangeFile::pos(boost::beast::error_code& ec) const {
  ec = {};
  return pos_;
}

void RangeFile::seek(std::uint64_t offset, boost::beast::error_code& ec) {
  ec = {};
  if (offset > size_) {
    ec = errc::make_error_code(errc::invalid_argument);
    return;
  }
  pos_ = offset;
  segment_ = 0;
  while (segment_ < segments_.size() && offset >= segments_[segment_].length) {
    offset -= segments_[segment_].length;
    ++segment_;
  }
  in_segment_ = offset;
}

std::size_t RangeFile::read(void* buffer, std::size_t n, boost::beast::error_code& ec) {
  ec = {};
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < n && segment_ < segments_.size()) {
    const Segment& s = segments_[segment_];
    uint64_t left = s.length - in_segment_;
    if (left == 0) {
      ++segment_;
      in_segment_ = 0;
      continue;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, n - done));
    size_t got;
    if (s.literal) {
      std::memcpy(out + done, s.text.data() + in_segment_, want);
      got = want;
    } else {
      ssize_t r = ::pread(fd_, out + done, want, static_cast<off_t>(s.offset + in_segment_));
      if (r < 0) {
        if (errno == EINTR) continue;
        ec = boost::beast::error_code(errno, boost::system::system_category());
        return done;
      }
      if (r == 0) break;  // the file shrank: Beast reports a short read
      got = static_cast<size_t>(r);
    }
    done += got;
    in_segment_ += got;
    pos_ += got;
  }
  return done;
}

std::size_t RangeFile::write(void const*, std::size_t, boost::beast::error_code& ec) {
  ec = errc::make_error_code(errc::operation_not_supported);
  return 0;
}

}  // namespace orvanta::http
