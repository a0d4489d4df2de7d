#include "http/recovery.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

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

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// backtrace_symbols gives "binary(mangled+0x1f) [0x...]".
std::string symbolLine(const char* symbol) {
  std::string s(symbol);
  size_t open = s.find('('), plus = s.find('+', open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  return s.substr(0, open + 1) + demangled(s.substr(open + 1, plus - open - 1).c_str()) + s.substr(plus);
}

std::string formatFrames(void* const* frames, int n, int skip) {
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = skip; i < n && symbols; ++i) {
    out += "\t";
    out += symbolLine(symbols.get()[i]);
    out += '\n';
  }
  return out;
}

}  // namespace

std::string CurrentExceptionText() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string name = type ? demangled(type->name()) : "unknown exception";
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

void WarmUpStackTraces() {
  void* frame[1];
  backtrace(frame, 1);
}

}  // namespace orvanta::http

// Records the thrower's stack on every throw of this process, then hands over
// to the C++ runtime's own __cxa_throw. A Go-style "stack of the panic" is
// otherwise lost: by the time a catch block runs, the frames are unwound.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  using Real = void (*)(void*, std::type_info*, void (*)(void*));
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (real == nullptr) std::abort();  // a static C++ runtime: no one to hand over to
  auto& record = orvanta::http::tl_throw;
  record.depth = backtrace(record.frames, orvanta::http::kMaxFrames);
  record.type = type;
  real(object, type, destructor);
  std::abort();  // the runtime's __cxa_throw does not return
}
}  // namespace __cxxabiv1
