#include "http/recovery.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

#include "common/stack_trace.h"

namespace orvanta::http {
namespace {

constexpr int kMaxFrames = 40;

// The most recent throw on this thread.
struct ThrowRecord {
  void* frames[kMaxFrames];
  int depth = 0;
  const std::type_info* type = nullptr;
};
thread_local ThrowRecord tl_throw;
thread_local int tl_recording = 0;  // RecordThrows scopes alive on this thread

std::string formatFrames(void* const* frames, int n, int skip) {
  std::string out;
  for (const auto& line : FrameLines(frames, n, skip)) {
    out += '\t';
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

RecordThrows::RecordThrows() {
  if (tl_recording++ == 0) tl_throw.depth = 0;  // no stale record of an earlier scope
}
RecordThrows::~RecordThrows() { --tl_recording; }

std::string CurrentExceptionText() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string name = type ? Demangle(type->name()) : "unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    return name + ": " + e.what();
  } catch (...) {
    return name;
  }
}

std::string CurrentExceptionStack() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (tl_throw.depth > 0 && type != nullptr && tl_throw.type != nullptr && *type == *tl_throw.type) {
    // Frame 0 is the throw hook itself.
    return formatFrames(tl_throw.frames, tl_throw.depth, 1);
  }
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  return formatFrames(frames, n, 1);
}

std::string RecoveryHeadline(std::string_view what) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("[Recovery] {:04}/{:02}/{:02} - {:02}:{:02}:{:02} {}:\n", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, what);
}

void WarmUpStackTraces() {
  void* frame[1];
  backtrace(frame, 1);
}

}  // namespace orvanta::http

// Inside a RecordThrows scope, records the thrower's stack, then hands over
// to the C++ runtime's own __cxa_throw. The crash report needs the frames of
// the throw, which are unwound by the time a catch block runs.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  using Real = void (*)(void*, std::type_info*, void (*)(void*));
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (real == nullptr) std::abort();  // a static C++ runtime: no one to hand over to
  if (orvanta::http::tl_recording > 0) {
    auto& record = orvanta::http::tl_throw;
    record.depth = backtrace(record.frames, orvanta::http::kMaxFrames);
    record.type = type;
  }
  real(object, type, destructor);
  std::abort();  // the runtime's __cxa_throw does not return
}
}  // namespace __cxxabiv1
