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
// otherwise yields the value. Each use has a name of its own, so TRYs nest.
// `result` is that name, a declarator, which takes no parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TRY(expr) ORVANTA_TRY_(expr, ORVANTA_CONCAT_(try_result_, __COUNTER__))
#define ORVANTA_TRY_(expr, result)                                  \
  ({                                                                \
    auto&& result = (expr);                                         \
    if (!result) return ::orvanta::Fail(std::move(result).error()); \
    std::move(result).value();                                      \
  })

// Like TRY, but wraps the error as "context: cause" first.
#define TRY_WRAP(expr, context) ORVANTA_TRY_WRAP_(expr, context, ORVANTA_CONCAT_(try_result_, __COUNTER__))
#define ORVANTA_TRY_WRAP_(expr, context, result)                                   \
  ({                                                                               \
    auto&& result = (expr);                                                        \
    if (!result) return ::orvanta::Fail(std::move(result).error().wrap(context)); \
    std::move(result).value();                                                     \
  })
// NOLINTEND(bugprone-macro-parentheses)
#define ORVANTA_CONCAT_(a, b) ORVANTA_CONCAT2_(a, b)
#define ORVANTA_CONCAT2_(a, b) a##b
