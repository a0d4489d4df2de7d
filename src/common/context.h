// A caller's context: an optional deadline and a cancellation flag, shared by
// every copy and inherited by children. Safe to use from many threads.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "common/error.h"

namespace orvanta {

inline constexpr ErrorCode kContextCanceled{"context canceled"};
inline constexpr ErrorCode kDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never done.
  static Context Background() { return Context(std::make_shared<State>()); }

  // A child that is done when this one is, or when the timeout has passed.
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }
  Context WithDeadline(Clock::time_point deadline) const {
    auto s = std::make_shared<State>();
    s->parent = state_;
    auto parent = Deadline();
    s->deadline = parent && *parent < deadline ? *parent : deadline;
    return Context(std::move(s));
  }
  // A child that can be cancelled on its own.
  Context WithCancel() const {
    auto s = std::make_shared<State>();
    s->parent = state_;
    s->deadline = Deadline();
    return Context(std::move(s));
  }

  // Cancels this context and every child made from it.
  void Cancel() const { state_->canceled.store(true); }

  std::optional<Clock::time_point> Deadline() const { return state_->deadline; }

  // Time left until the deadline (zero when passed); nullopt without a deadline.
  std::optional<Clock::duration> Remaining() const {
    if (!state_->deadline) return std::nullopt;
    auto left = *state_->deadline - Clock::now();
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
  }

  bool Done() const { return Err().has_value(); }

  // Why the context is done, or nullopt while it is not.
  std::optional<Error> Err() const {
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
      if (s->canceled.load()) return Error(kContextCanceled);
    }
    if (state_->deadline && Clock::now() >= *state_->deadline) return Error(kDeadlineExceeded);
    return std::nullopt;
  }

 private:
  struct State {
    std::atomic<bool> canceled{false};
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<const State> parent;
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}

  std::shared_ptr<State> state_;
};

}  // namespace orvanta
