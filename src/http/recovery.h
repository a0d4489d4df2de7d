// The crash guard's tools: the stack of the most recent throw on this thread
// (recorded when the exception is thrown, before unwinding loses it) and the
// text of an exception in flight. Thread-safe: each thread has its own record.
#pragma once

#include <string>

namespace orvanta::http {

// Call from inside a catch block. "std::runtime_error: boom"; for a type that
// does not derive from std::exception, its demangled name alone.
std::string CurrentExceptionText();

// Call from inside a catch block: the frames of the throw that raised the
// exception being handled, one per line, or the frames of the caller when the
// throw was not recorded (a throw from a library that bypasses the hook).
std::string CurrentExceptionStack();

// Makes sure the stack walker is loaded, so that the first throw does not have
// to load it (which allocates).
void WarmUpStackTraces();

}  // namespace orvanta::http
