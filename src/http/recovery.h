// The crash guard's tools: the stack of the most recent throw on this thread
// while a handler runs (recorded when the exception is thrown, before
// unwinding loses it) and the text of an exception in flight. Thread-safe:
// each thread has its own record.
//
// The recording hooks the C++ runtime's throw, which can only be done for the
// whole program; outside a RecordThrows scope the hook hands over at once, so
// exceptions elsewhere (configuration parsing, JSON, libraries) cost one
// thread-local test more and are otherwise untouched.
#pragma once

#include <string>
#include <string_view>

namespace orvanta::http {

// While one lives, throws on this thread record their stack. Scopes nest.
class RecordThrows {
 public:
  RecordThrows();
  ~RecordThrows();
  RecordThrows(const RecordThrows&) = delete;
  RecordThrows& operator=(const RecordThrows&) = delete;
};

// Call from inside a catch block. "std::runtime_error: boom"; for a type that
// does not derive from std::exception, its demangled name alone.
std::string CurrentExceptionText();

// Call from inside a catch block: the frames of the throw that raised the
// exception being handled, one per line, or the frames of the caller when the
// throw was not recorded (outside a RecordThrows scope, or from a library
// that bypasses the hook).
std::string CurrentExceptionStack();

// "[Recovery] 2026/12/21 - 08:10:00 <what>:\n", the first line of a crash
// report, in local time.
std::string RecoveryHeadline(std::string_view what);

// Makes sure the stack walker is loaded, so that the first throw does not have
// to load it (which allocates).
void WarmUpStackTraces();

}  // namespace orvanta::http
