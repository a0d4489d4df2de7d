// Small helpers shared by the fuzz targets: the input as text, a logger that
// writes nowhere, a per-process scratch file, and a check that stops the
// run the way a sanitizer would.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "common/log.h"

namespace orvanta::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// An invariant of the code under test: a broken one is a fault like a crash.
#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);  \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

inline Logger& QuietLogger() {
  static NullBuffer buffer;
  static std::ostream out(&buffer);
  static Logger logger(out);
  return logger;
}

// A file under TMPDIR (or /tmp) named after the process, rewritten with
// `bytes` on every call; `suffix` becomes its extension.
inline std::string WriteScratchFile(std::string_view bytes, std::string_view suffix) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/orvanta-fuzz-" +
                     std::to_string(::getpid()) + std::string(suffix);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace orvanta::fuzz
