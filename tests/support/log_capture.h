// A log destination for tests that read what a component logged while other
// threads may still be writing: the Logger writes into it, Entries() parses
// the complete lines so far. Thread-safe.
#pragma once

#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.h"

namespace orvanta::testing {

class LogCapture {
 public:
  LogCapture() : stream_(&buf_), logger_(stream_) {}
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  Logger& logger() { return logger_; }
  std::string Text() const;
  // Every complete line, parsed.
  std::vector<nlohmann::json> Entries() const;
  // The entries with this "msg".
  std::vector<nlohmann::json> With(std::string_view msg) const;
  size_t Count(std::string_view msg) const { return With(msg).size(); }

 private:
  class Buf : public std::streambuf {
   public:
    std::string Text() const;

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    mutable std::mutex mu_;
    std::string text_;  // guarded by mu_
  };

  Buf buf_;
  std::ostream stream_;
  Logger logger_;
};

}  // namespace orvanta::testing
