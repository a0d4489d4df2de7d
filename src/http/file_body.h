// A response body sent from an open file: the whole file, one byte range, or
// several ranges with literal texts between them (multipart/byteranges). The
// session sends the file's segments with sendfile(2) straight from the
// descriptor (large reads where sendfile can not be used), so a file is never
// held in memory. Owns its descriptor; movable, not copyable; one thread at a
// time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvanta::http {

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
  // Takes ownership of `fd`.
  RangeFile(int fd, std::vector<Segment> segments);
  ~RangeFile();
  RangeFile(RangeFile&& other) noexcept;
  RangeFile& operator=(RangeFile&& other) noexcept;
  RangeFile(const RangeFile&) = delete;
  RangeFile& operator=(const RangeFile&) = delete;

  int Fd() const { return fd_; }
  const std::vector<Segment>& Segments() const { return segments_; }
  // The body's length: every segment's.
  std::uint64_t Size() const { return size_; }

 private:
  int fd_ = -1;
  std::vector<Segment> segments_;
  std::uint64_t size_ = 0;
};

}  // namespace orvanta::http
