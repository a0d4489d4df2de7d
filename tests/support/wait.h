// Test helpers that every kind of test uses: a poll-until for what another
// thread makes true, and Must for the value of a Result a test needs.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "common/error.h"

namespace orvanta::testing {

// Polls `done` every few milliseconds until it holds or the time-out passes.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The calling thread's id in the kernel's numbering (for ThreadBlocked).
pid_t CurrentThreadID();
// Whether thread `tid` of this process sleeps in a futex wait now (a
// condition variable, a latch or a contended mutex): the sign that a thread
// waits on something another thread has to end, where a test has no other
// way to see it.
bool ThreadBlocked(pid_t tid);

// The value of a Result, or a failure at the caller's line (and a throw that
// ends the test, since there is no value to go on with).
template <class T>
T Must(Result<T> r, std::source_location loc = std::source_location::current()) {
  if (!r) {
    ADD_FAILURE_AT(loc.file_name(), static_cast<int>(loc.line())) << r.error().text();
    throw std::runtime_error(r.error().text());
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace orvanta::testing
