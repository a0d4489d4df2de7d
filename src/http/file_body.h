// A response body sent from an open file: the whole file, one byte range, or
// several ranges with literal texts between them (multipart/byteranges). The
// session sends the file's segments with sendfile(2) straight from the
// descriptor (large reads where sendfile can not be used), so a large file is
// never held in memory; a body of at most kSmallBodyBytes is read whole and
// goes out in one write with its header. Owns its descriptor; movable, not
// copyable; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace orvanta::http {

// Bodies up to this size go out in one write with their header.
inline constexpr uint64_t kSmallBodyBytes = 64 * 1024;

class RangeFile {
 public:
  // Bytes [offset, offset+length) of the file, or a literal text.
  struct Segment {
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string text;
    bool literal = false;

    static Segment Range(uint64_t offset, uint64_t length) { return {offset, length, {}, false}; }
    static Segment Text(std::string text) {
      uint64_t n = text.size();
      return {0, n, std::move(text), true};
    }
  };

  RangeFile() = default;
  RangeFile(UniqueFd fd, std::vector<Segment> segments);
  RangeFile(RangeFile&& other) noexcept;
  RangeFile& operator=(RangeFile&& other) noexcept;
  RangeFile(const RangeFile&) = delete;
  RangeFile& operator=(const RangeFile&) = delete;

  int Fd() const { return fd_.Get(); }
  const std::vector<Segment>& Segments() const { return segments_; }
  // The body's length: every segment's.
  std::uint64_t Size() const { return size_; }
  // The file's first bytes when they have been read already (to tell its
  // type): the parts of the body within them need not be read again.
  const std::string& Head() const { return head_; }
  void SetHead(std::string head) { head_ = std::move(head); }

 private:
  UniqueFd fd_;
  std::vector<Segment> segments_;
  std::uint64_t size_ = 0;
  std::string head_;
};

}  // namespace orvanta::http
