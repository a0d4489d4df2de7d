/*
 * Each level method forwards to Log, which reads the clock once, asks sample whether the entry may
 * pass, builds the whole line without the lock, and then writes and flushes it under mu_. sample
 * takes the same mutex for its counters and lets it go before the write; mu_ is not recursive, so
 * neither sample nor Flush may be called while it is held. Fatal takes the same path but is not
 * sampled, and then ends the process through exit_.
 */
#include "common/log.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include "common/stack_trace.h"

namespace orvanta {
namespace {

constexpr uint64_t kSampleFirst = 100;
constexpr uint64_t kSampleThereafter = 100;

std::string_view levelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
  }
  return "info";
}

// "dir/file.cpp:line": the file and its folder, enough to find the call.
std::string callerText(const std::source_location& loc) {
  std::string_view path = loc.file_name();
  size_t slash = path.rfind('/');
  // Cuts after the second slash from the end: "/a/b/c.cpp" becomes "b/c.cpp", while "c.cpp" and
  // "b/c.cpp" stay whole.
  if (slash != std::string_view::npos && slash > 0) {
    size_t prev = path.rfind('/', slash - 1);
    if (prev != std::string_view::npos) path.remove_prefix(prev + 1);
  }
  return std::string(path) + ":" + std::to_string(loc.line());
}

std::string stackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  // Frames 0..2 are this function, Log and the level method.
  for (const auto& line : FrameLines(frames, n, 3)) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string dump(const nlohmann::json& v) {
  // With the library's default handler, invalid UTF-8 in a message or field would throw out of the
  // log call. Line breaks inside strings come out escaped, which keeps an entry on one line.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto millis = duration_cast<milliseconds>(since - secs).count();
  // duration_cast rounds towards zero, so times before 1970 leave a negative rest: -250 ms gives 0
  // s and -250, turned here into -1 s and 750, printed as 23:59:59.750 in UTC.
  if (millis < 0) {
    millis += 1000;
    secs -= seconds(1);
  }
  std::time_t tt = secs.count();
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(millis));
  out += frac;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char zone[32];
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(zone, sizeof zone, "%c%02ld%02ld", sign, off / 3600, (off % 3600) / 60);
    out += zone;
  }
  return out;
}

Logger::Logger(std::ostream& out, Clock clock, ExitFn exit)
    : out_(out), clock_(std::move(clock)), exit_(std::move(exit)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  // A fatal entry ends the process at once: other threads may still run, so
  // no static destructors; what stdio holds is flushed first.
  if (!exit_) {
    exit_ = [](int code) {
      std::cout.flush();
      std::fflush(nullptr);
      std::_Exit(code);
    };
  }
}

void Logger::Debug(std::string_view msg, Fields fields, Loc loc) { Log(Level::kDebug, msg, fields, loc); }
void Logger::Info(std::string_view msg, Fields fields, Loc loc) { Log(Level::kInfo, msg, fields, loc); }
void Logger::Warn(std::string_view msg, Fields fields, Loc loc) { Log(Level::kWarn, msg, fields, loc); }
void Logger::Error(std::string_view msg, Fields fields, Loc loc) { Log(Level::kError, msg, fields, loc); }

void Logger::Fatal(std::string_view msg, Fields fields, Loc loc) {
  Log(Level::kFatal, msg, fields, loc);
  Flush();
  exit_(1);
  // A replaced exit_ may return, but a noreturn function must not.
  std::_Exit(1);
}

bool Logger::sample(Level level, std::string_view msg, std::chrono::system_clock::time_point now) {
  std::string key(levelName(level));
  key += '\0';
  key += msg;
  MutexLock lock(mu_);
  Window& w = windows_[key];
  // A count of 0 marks a key just inserted. A clock set back also opens a new window; otherwise
  // the old one would last until the clock had caught up with its start.
  if (w.count == 0 || now - w.start >= std::chrono::seconds(1) || now < w.start) {
    w.start = now;
    w.count = 0;
  }
  uint64_t n = ++w.count;
  // Of 250 entries in one window, numbers 1 to 100 and number 200 are written. Suppressed entries
  // count too, which is what moves the count on to the next multiple.
  return n <= kSampleFirst || (n - kSampleFirst) % kSampleThereafter == 0;
}

void Logger::Log(Level level, std::string_view msg, Fields fields, Loc loc) {
  if (level < Level::kInfo) return;
  auto now = clock_();
  if (level != Level::kFatal && !sample(level, msg, now)) return;

  std::string line = "{\"level\":" + dump(levelName(level));
  line += ",\"ts\":" + dump(FormatLogTime(now));
  line += ",\"caller\":" + dump(callerText(loc));
  line += ",\"msg\":" + dump(msg);
  for (const Field& f : fields) {
    line += ',';
    line += dump(f.key);
    line += ':';
    line += dump(f.value);
  }
  if (level >= Level::kError) line += ",\"stacktrace\":" + dump(stackTrace());
  line += "}\n";

  MutexLock lock(mu_);
  out_ << line;
  out_.flush();
}

void Logger::Flush() {
  MutexLock lock(mu_);
  out_.flush();
}

}  // namespace orvanta
