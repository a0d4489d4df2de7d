/*
 * Gathers logger output in a string behind a stream buffer and parses it as one JSON value per
 * line. Writers append under the mutex; readers parse a copy, so they do not hold the lock
 * meanwhile.
 */
#include "support/log_capture.h"

#include <sstream>

namespace orvanta::testing {

std::string LogCapture::Buf::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

LogCapture::Buf::int_type LogCapture::Buf::overflow(int_type c) {
  if (c != traits_type::eof()) {
    std::lock_guard lock(mu_);
    text_.push_back(traits_type::to_char_type(c));
  }
  // not_eof keeps the result from looking like a failure even when c is eof.
  return traits_type::not_eof(c);
}

std::streamsize LogCapture::Buf::xsputn(const char* s, std::streamsize n) {
  std::lock_guard lock(mu_);
  text_.append(s, static_cast<size_t>(n));
  return n;
}

std::string LogCapture::Text() const { return buf_.Text(); }

std::vector<nlohmann::json> LogCapture::Entries() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(Text());
  std::string line;
  while (std::getline(in, line)) {
    // getline reaches the end of input only when the newline is missing, so a half-written line is
    // left out.
    if (in.eof()) break;  // an unfinished last line
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> LogCapture::With(std::string_view msg) const {
  std::vector<nlohmann::json> out;
  for (auto& e : Entries()) {
    if (e.value("msg", "") == msg) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace orvanta::testing
