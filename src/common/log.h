// The process-wide structured logger: one JSON object per line with the keys
// "level", "ts", "caller", "msg", the entry's fields in the order given, and
// "stacktrace" from level error up. Entries below info are dropped; within
// each second the first 100 entries of one level and message are written,
// then every 100th. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/mutex.h"

namespace orvanta {

enum class Level { kDebug, kInfo, kWarn, kError, kFatal };

struct Field {
  std::string key;
  nlohmann::json value;
};
using Fields = std::initializer_list<Field>;

// The field "error" holding an error's text.
inline Field ErrorField(const Error& e) { return {"error", e.text()}; }

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using ExitFn = std::function<void(int)>;

  // Writes to `out`, which must outlive the logger. `clock` and `exit` are
  // replaceable for tests; by default the system clock and an immediate exit
  // after flushing stdio.
  explicit Logger(std::ostream& out, Clock clock = nullptr, ExitFn exit = nullptr);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  using Loc = std::source_location;
  void Debug(std::string_view msg, Fields fields = {}, Loc loc = Loc::current());
  void Info(std::string_view msg, Fields fields = {}, Loc loc = Loc::current());
  void Warn(std::string_view msg, Fields fields = {}, Loc loc = Loc::current());
  void Error(std::string_view msg, Fields fields = {}, Loc loc = Loc::current());
  // Writes the entry, flushes, and ends the process with exit status 1.
  [[noreturn]] void Fatal(std::string_view msg, Fields fields = {}, Loc loc = Loc::current());

  void Log(Level level, std::string_view msg, Fields fields, Loc loc);
  void Flush();

 private:
  bool sample(Level level, std::string_view msg, std::chrono::system_clock::time_point now);

  // Constant after construction.
  std::ostream& out_;
  Clock clock_;
  ExitFn exit_;

  Mutex mu_;
  struct Window {
    std::chrono::system_clock::time_point start;
    uint64_t count = 0;
  };
  std::unordered_map<std::string, Window> windows_ GUARDED_BY(mu_);
};

// Local time as strftime's "%Y-%m-%dT%H:%M:%S", a point and three digits of
// milliseconds, then the offset as "%z" writes it (+hhmm), or "Z" for UTC.
std::string FormatLogTime(std::chrono::system_clock::time_point t);

}  // namespace orvanta
