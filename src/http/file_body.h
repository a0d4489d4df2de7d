// A response body streamed from an open file: the whole file, one byte range,
// or several ranges with literal texts between them (multipart/byteranges).
// `RangeFile` models Beast's File concept over such a list of segments, so
// Beast's file body streams it in small reads and never holds the file in
// memory. Owns its descriptor; movable, not copyable; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/file_base.hpp>
#include <boost/beast/http/basic_file_body.hpp>

namespace orvanta::http {

class RangeFile {
 public:
  using native_handle_type = int;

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

  // Beast's File concept. open and write are not supported: the file comes
  // open and is only read.
  bool is_open() const { return fd_ >= 0; }
  void close(boost::beast::error_code& ec);
  void open(char const* path, boost::beast::file_mode mode, boost::beast::error_code& ec);
  std::uint64_t size(boost::beast::error_code& ec) const;
  std::uint64_t pos(boost::beast::error_code& ec) const;
  void seek(std::uint64_t offset, boost::beast::error_code& ec);
  std::size_t read(void* buffer, std::size_t n, boost::beast::error_code& ec);
  std::size_t write(void const* buffer, std::size_t n, boost::beast::error_code& ec);

  std::uint64_t Size() const { return size_; }

 private:
  int fd_ = -1;
  std::vector<Segment> segments_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;      // in the concatenation of the segments
  size_t segment_ = 0;         // the segment that holds pos_
  std::uint64_t in_segment_ = 0;
};

using FileBody = boost::beast::http::basic_file_body<RangeFile>;

}  // namespace orvanta::http
