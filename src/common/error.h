// Errors as values: a message, an optional cause and an optional sentinel
// identity. Every fallible function returns Result<T>. Immutable; safe to copy
// and share between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orvanta {

// A sentinel error: a fixed text with an identity, compared by address.
struct ErrorCode {
  std::string_view text;
};

class Error {
 public:
  // A sentinel error; its text is the sentinel's text.
  explicit Error(const ErrorCode& code) : code_(&code), text_(code.text) {}
  explicit Error(std::string text) : text_(std::move(text)) {}
  // A sentinel identity with a text of its own.
  Error(const ErrorCode& code, std::string text) : code_(&code), text_(std::move(text)) {}

  // "context: <this text>", keeping this error as the cause.
  Error wrap(std::string_view context) const {
    Error outer(std::string(context) + ": " + text_);
    outer.cause_ = std::make_shared<const Error>(*this);
    return outer;
  }
  // The same around a sentinel: "<sentinel text>: <this text>", carrying the
  // sentinel's identity and keeping this error as the cause.
  Error wrap(const ErrorCode& code) const {
    Error outer = wrap(code.text);
    outer.code_ = &code;
    return outer;
  }
  // True when this error or any of its causes carries the sentinel.
  bool is(const ErrorCode& code) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->code_ == &code) return true;
    }
    return false;
  }
  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

 private:
  const ErrorCode* code_ = nullptr;
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
struct [[nodiscard]] Result : std::expected<T, Error> {
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const ErrorCode& code) { return std::unexpected<Error>(Error(code)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace orvanta

// Evaluates a Result; on error returns it from the enclosing function unchanged,
// otherwise yields the value.
#define TRY(expr)                                                            \
  ({                                                                         \
    auto&& try_result_ = (expr);                                             \
    if (!try_result_) return ::orvanta::Fail(std::move(try_result_).error()); \
    std::move(try_result_).value();                                          \
  })

// Like TRY, but wraps the error as "context: cause" first.
#define TRY_WRAP(expr, context)                                                          \
  ({                                                                                     \
    auto&& try_result_ = (expr);                                                         \
    if (!try_result_) return ::orvanta::Fail(std::move(try_result_).error().wrap(context)); \
    std::move(try_result_).value();                                                      \
  })
