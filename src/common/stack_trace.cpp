/*
 * Turns raw return addresses into text lines, replacing just the mangled name within each line and
 * keeping the rest.
 */
#include "common/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace orvanta {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::vector<std::string> FrameLines(void* const* frames, int n, int skip) {
  // The strings live in the same allocation as the array, so one free releases both.
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  std::vector<std::string> out;
  for (int i = skip; i < n && symbols; ++i) {
    std::string s(symbols.get()[i]);
    size_t open = s.find('('), plus = s.find('+', open);
    // "binary(_Z3foov+0x1f)" becomes "binary(foo()+0x1f)"; "binary(+0x1f)" has no name and stays
    // as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      s = s.substr(0, open + 1) + Demangle(s.substr(open + 1, plus - open - 1).c_str()) + s.substr(plus);
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace orvanta
