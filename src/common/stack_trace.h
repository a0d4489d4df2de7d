// Readable stack frames for crash reports and fatal log entries: the symbol
// lines of backtrace_symbols ("binary(name+0x1f) [0x...]") with C++ names
// demangled. Used by the logger and the HTTP crash guard. Stateless;
// thread-safe.
#pragma once

#include <string>
#include <vector>

namespace orvanta {

// The readable form of a mangled C++ name (a symbol or a type_info name);
// the name as given when it is not one.
std::string Demangle(const char* name);

// One line per frame, from `skip` on, names demangled.
std::vector<std::string> FrameLines(void* const* frames, int n, int skip = 0);

}  // namespace orvanta
