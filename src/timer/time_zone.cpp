/*
 * Reads compiled time zone files, tells which UTC offset holds at an instant and finds the instant
 * of a local reading. LoadTimeZone checks the name and goes through a process-wide cache to
 * readZone, which hands the bytes to TimeZone::FromTZif; Reader, readHeader and readBlock decode
 * the transitions, and RuleParser the rule in the footer. OffsetAt uses the transition table up to
 * the last transition and the rule, if there is one, from there on. FirstInstantOf builds on
 * OffsetAt to turn a local reading into Unix seconds. The cache's state is guarded by one mutex,
 * and loaded zones are handed out as shared pointers to const.
 */
#include "timer/time_zone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <utility>

#include "common/mutex.h"

namespace orvanta::timer {
namespace {

constexpr int64_t kDay = 86400;
// Offsets beyond a day and two hours are refused: no zone has them, and the
// arithmetic below stays far from overflow with Unix seconds of any year.
constexpr int32_t kMaxOffset = 26 * 3600;
constexpr size_t kMaxZoneFile = size_t{1} << 20;
constexpr size_t kMaxNameLength = 64;

// Rounds down where plain division rounds towards zero, so instants before 1970 fall on the right
// day: floorDiv(-1, 86400) is -1 and floorMod gives 86399, the last second of that day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// "bad time zone file: <what>".
Error badFile(std::string_view what) { return Error(kBadZoneFile, fmt::format("{}: {}", kBadZoneFile.text, what)); }

// ---- TZif ----

// Big-endian fields read from the front of a byte string.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : s_(bytes) {}
  size_t left() const { return s_.size() - pos_; }
  bool take(size_t n, std::string_view* out) {
    // Comparing with left() instead of adding to pos_ means a huge n cannot wrap around. On
    // failure the position stays where it was.
    if (n > left()) return false;
    *out = s_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool skip(uint64_t n) {
    if (n > left()) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  std::string_view rest() const { return s_.substr(pos_); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

uint64_t bigEndian(std::string_view b) {
  uint64_t v = 0;
  // The cast keeps bytes of 0x80 and above from being sign-extended over the bits already
  // gathered.
  for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

struct Header {
  char version = 0;
  uint64_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

Result<Header> readHeader(Reader& r) {
  std::string_view h;
  if (!r.take(44, &h)) return Fail(badFile("truncated header"));
  if (h.substr(0, 4) != "TZif") return Fail(badFile("no TZif magic"));
  Header out;
  out.version = h[4];
  // The order is that of the counts in the file, four bytes each from byte 20, and ends exactly at
  // the header's 44 bytes.
  uint64_t* counts[] = {&out.isutcnt, &out.isstdcnt, &out.leapcnt, &out.timecnt, &out.typecnt, &out.charcnt};
  for (size_t i = 0; i < 6; ++i) *counts[i] = bigEndian(h.substr(20 + 4 * i, 4));
  if (out.typecnt == 0) return Fail(badFile("no local time types"));
  if ((out.isutcnt != 0 && out.isutcnt != out.typecnt) || (out.isstdcnt != 0 && out.isstdcnt != out.typecnt)) {
    return Fail(badFile("indicator counts do not match the types"));
  }
  return out;
}

// times and offsets run in parallel: offsets[i] holds from times[i] until the next transition, and
// initial holds before the first.
struct Block {
  std::vector<int64_t> times;
  std::vector<int32_t> offsets;  // of each transition
  int32_t initial = 0;
};

// One data block; `timeSize` is 4 (version 1) or 8.
Result<Block> readBlock(Reader& r, const Header& h, size_t timeSize) {
  // The counts are at most 2^32 each, so the sum cannot overflow.
  const uint64_t size = h.timecnt * timeSize + h.timecnt + h.typecnt * 6 + h.charcnt + h.leapcnt * (timeSize + 4) +
                        h.isstdcnt + h.isutcnt;
  // This must come before the vectors are sized: it ties the counts to bytes that are really
  // there, and it is why the results of the calls below can be ignored.
  if (size > r.left()) return Fail(badFile("truncated data"));
  std::string_view times, indexes, types;
  (void)r.take(static_cast<size_t>(h.timecnt * timeSize), &times);
  (void)r.take(static_cast<size_t>(h.timecnt), &indexes);
  (void)r.take(static_cast<size_t>(h.typecnt * 6), &types);
  (void)r.skip(h.charcnt + h.leapcnt * (timeSize + 4) + h.isstdcnt + h.isutcnt);

  std::vector<int32_t> typeOffsets(static_cast<size_t>(h.typecnt));
  for (size_t i = 0; i < typeOffsets.size(); ++i) {
    const auto raw = static_cast<uint32_t>(bigEndian(types.substr(6 * i, 4)));
    // Reinterprets the 32 bits as signed: 0xFFFFB9B0 becomes -18000, five hours west of Greenwich.
    const auto offset = static_cast<int32_t>(raw);
    if (offset > kMaxOffset || offset < -kMaxOffset) return Fail(badFile("offset out of range"));
    if (static_cast<unsigned char>(types[6 * i + 4]) > 1) return Fail(badFile("bad daylight-saving flag"));
    if (static_cast<unsigned char>(types[6 * i + 5]) >= h.charcnt) return Fail(badFile("bad designation index"));
    typeOffsets[i] = offset;
  }
  Block b;
  b.initial = typeOffsets[0];
  b.times.reserve(static_cast<size_t>(h.timecnt));
  b.offsets.reserve(static_cast<size_t>(h.timecnt));
  for (size_t i = 0; i < h.timecnt; ++i) {
    const uint64_t raw = bigEndian(times.substr(i * timeSize, timeSize));
    // Four-byte times go through int32_t so that instants before 1970 stay negative when widened.
    const int64_t t = timeSize == 4 ? static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(raw)))
                                    : static_cast<int64_t>(raw);
    // Strictly rising times are what the binary search in TimeZone::OffsetAt depends on.
    if (!b.times.empty() && t <= b.times.back()) return Fail(badFile("transitions out of order"));
    const auto index = static_cast<unsigned char>(indexes[i]);
    if (index >= typeOffsets.size()) return Fail(badFile("bad type index"));
    b.times.push_back(t);
    b.offsets.push_back(typeOffsets[index]);
  }
  return b;
}

// ---- POSIX TZ rules ----

class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}
  bool done() const { return pos_ == s_.size(); }
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }

  // "<+0330>" or three or more letters.
  bool name() {
    if (eat('<')) {
      size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] != '>') {
        char c = s_[pos_];
        if (!(isAlnum(c) || c == '+' || c == '-')) return false;
        ++pos_;
      }
      // The length counts the characters between the brackets, and running off the end without a
      // '>' fails here.
      return pos_ - start >= 3 && eat('>');
    }
    size_t start = pos_;
    while (pos_ < s_.size() && isAlpha(s_[pos_])) ++pos_;
    return pos_ - start >= 3;
  }

  // [+-]h[h][:mm[:ss]] with hours up to `maxHours`, in seconds.
  std::optional<int32_t> hms(int maxHours) {
    int sign = 1;
    if (eat('-')) {
      sign = -1;
    } else {
      (void)eat('+');
    }
    auto h = number(3);
    if (!h || *h > maxHours) return std::nullopt;
    int m = 0, sec = 0;
    if (eat(':')) {
      auto mm = number(2);
      if (!mm || *mm > 59) return std::nullopt;
      m = *mm;
      if (eat(':')) {
        auto ss = number(2);
        if (!ss || *ss > 59) return std::nullopt;
        sec = *ss;
      }
    }
    // The sign covers the whole value: "-3:30" gives -(3 * 3600 + 30 * 60) = -12600.
    return sign * (*h * 3600 + m * 60 + sec);
  }

  std::optional<TimeZone::Rule::When> date() {
    using Kind = TimeZone::Rule::When::Kind;
    TimeZone::Rule::When w;
    if (eat('J')) {
      auto n = number(3);
      if (!n || *n < 1 || *n > 365) return std::nullopt;
      w.kind = Kind::kJulianNoLeap;
      w.day = *n;
    } else if (eat('M')) {
      auto m = number(2);
      if (!m || *m < 1 || *m > 12 || !eat('.')) return std::nullopt;
      auto wk = number(1);
      if (!wk || *wk < 1 || *wk > 5 || !eat('.')) return std::nullopt;
      auto d = number(1);
      if (!d || *d > 6) return std::nullopt;
      w.kind = Kind::kMonthWeekDay;
      w.month = *m;
      w.week = *wk;
      w.day = *d;
    } else {
      auto n = number(3);
      if (!n || *n > 365) return std::nullopt;
      w.kind = Kind::kZeroBasedDay;
      w.day = *n;
    }
    if (eat('/')) {
      // Times of day run from -167 to 167 hours in version 3 files.
      auto t = hms(167);
      if (!t) return std::nullopt;
      w.time = *t;
    }
    return w;
  }

 private:
  static bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool isAlnum(char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }

  std::optional<int> number(size_t maxDigits) {
    size_t start = pos_;
    int v = 0;
    // Stops after maxDigits and leaves further digits unread, so "M123.1.0" reads month 12 and
    // then fails on the missing '.'. With at most three digits the value cannot overflow.
    while (pos_ < s_.size() && pos_ - start < maxDigits && s_[pos_] >= '0' && s_[pos_] <= '9') {
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    return v;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// The day (from 1970-01-01) a rule's date names in `year`.
int64_t ruleDay(const TimeZone::Rule::When& w, int64_t year) {
  using Kind = TimeZone::Rule::When::Kind;
  const int64_t jan1 = DaysFromCivil(year, 1, 1);
  switch (w.kind) {
    case Kind::kJulianNoLeap:
      // This form does not count 29 February, so day 60 is 1 March in both kinds of year; in leap
      // years the days from 60 on move by one.
      return jan1 + w.day - 1 + (isLeap(year) && w.day >= 60 ? 1 : 0);
    case Kind::kZeroBasedDay:
      return jan1 + w.day;
    case Kind::kMonthWeekDay:
      break;
  }
  const int64_t first = DaysFromCivil(year, w.month, 1);
  const int64_t firstWeekday = floorMod(first + 4, 7);  // 0 Sunday; 1970-01-01 was a Thursday
  // Goes to the first wanted weekday of the month, then on by whole weeks. For M10.5.0 in 2024, 1
  // October is a Tuesday (2), so the first Sunday is the 6th; four weeks on is past the 31st, and
  // the loop below steps back to the 27th.
  int64_t day = first + floorMod(w.day - firstWeekday, 7) + int64_t{w.week - 1} * 7;
  while (day >= first + daysInMonth(year, w.month)) day -= 7;  // week 5: the last one
  return day;
}

// ---- The cache ----

class ZoneCache {
 public:
  Result<std::shared_ptr<const TimeZone>> Load(std::string_view name) EXCLUDES(mu_) {
    std::string dir;
    {
      MutexLock lock(mu_);
      if (auto it = current_->find(name); it != current_->end()) return it->second;
      dir = dir_;
    }
    // Read outside the lock; two threads that read the same zone at once
    // keep the first one stored.
    auto zone = TRY(readZone(dir, name));
    MutexLock lock(mu_);
    // Stores under the folder that was read, not the current one, as SetDir may have run in
    // between. Failed reads have already returned and are not cached, so the next call tries the
    // file again.
    return folders_[dir].emplace(std::string(name), std::move(zone)).first->second;
  }
  void SetDir(std::string dir) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    dir_ = std::move(dir);
    // References to std::map values stay valid when other folders are added, so current_ can point
    // into folders_. Going back to an earlier folder finds its zones still loaded.
    current_ = &folders_[dir_];
  }
  std::string Dir() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return dir_;
  }

 private:
  using Zones = std::map<std::string, std::shared_ptr<const TimeZone>, std::less<>>;

  static Result<std::shared_ptr<const TimeZone>> readZone(const std::string& dir, std::string_view name) {
    const std::string path = dir + "/" + std::string(name);
    auto unknown = [&] { return Fail(Error(kUnknownZone, fmt::format("{}: {}", kUnknownZone.text, name))); };
    // Non-blocking, so that a FIFO in the way cannot hold the caller.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return unknown();
    struct stat st {};
    std::string bytes;
    // The type and size are checked before the buffer is sized from st_size.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxZoneFile;
    if (ok) {
      bytes.resize(static_cast<size_t>(st.st_size));
      size_t got = 0;
      while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      // If the file gave fewer bytes than fstat reported, drop the unread tail so that the parser
      // sees a short file and not zeros.
      bytes.resize(got);
    }
    ::close(fd);
    if (!ok) return unknown();
    auto zone = TimeZone::FromTZif(bytes, std::string(name));
    if (!zone) {
      if (!bytes.starts_with("TZif")) return unknown();  // another file of the folder (leapseconds)
      return Fail(zone.error().wrap(fmt::format("time zone {}", name)));
    }
    return std::make_shared<const TimeZone>(std::move(*zone));
  }

  mutable Mutex mu_;
  std::string dir_ GUARDED_BY(mu_){kDefaultZoneInfoDir};
  std::map<std::string, Zones, std::less<>> folders_ GUARDED_BY(mu_);  // by folder, then by name
  // Its initialiser uses dir_ and folders_, so it must be declared after both.
  Zones* current_ GUARDED_BY(mu_) = &folders_[dir_];                   // the zones of dir_
};

ZoneCache& zoneCache() {
  static ZoneCache cache;  // the process-wide cache of zones
  return cache;
}

}  // namespace

bool IsTimeZoneName(std::string_view name) {
  // Callers put the name into a file path. No '.' is accepted, so a name cannot hold a ".." part,
  // and the slash rules below keep it relative and without empty parts.
  if (name.empty() || name.size() > kMaxNameLength) return false;
  bool partStart = true;
  for (char c : name) {
    if (c == '/') {
      if (partStart) return false;  // leading '/' or "//"
      partStart = true;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-' || c == '+';
    if (!allowed) return false;
    partStart = false;
  }
  return !partStart;  // no trailing '/'
}

// Days from civil and back, after Howard Hinnant's public-domain algorithms.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Counts years from March so that the leap day falls at the end. For 1970-01-01, y is 1969, era
  // 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = (month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days before dividing by 365. For day 59, doe is 135139 and
  // (135139 - 92 + 3) / 365 is 370; doy and mp are then 0, which gives 1 March 1970.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Monday is 1 and Sunday 7, unlike the rule dates, where Sunday is 0. Day 0 gives 3 + 1 = 4, a
// Thursday.
int IsoWeekday(int64_t days) { return static_cast<int>(floorMod(days + 3, 7)) + 1; }

std::string FormatDate(const CivilDate& date) {
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

Result<TimeZone> TimeZone::FromTZif(std::string_view bytes, std::string name) {
  Reader r(bytes);
  Header h = TRY(readHeader(r));
  Block block;
  TimeZone z;
  z.name_ = std::move(name);
  if (h.version == 0) {
    block = TRY(readBlock(r, h, 4));
  } else {
    // Version 2 and later repeat the data with 64-bit times, then the footer.
    TRY(readBlock(r, h, 4));
    h = TRY(readHeader(r));
    block = TRY(readBlock(r, h, 8));
    std::string_view footer = r.rest();
    if (footer.empty() || footer[0] != '\n') return Fail(badFile("no footer"));
    const size_t end = footer.find('\n', 1);
    if (end == std::string_view::npos) return Fail(badFile("unterminated footer"));
    std::string_view rule = footer.substr(1, end - 1);
    // An empty rule leaves hasRule_ unset, and OffsetAt then keeps the last transition's offset
    // for later times.
    if (!rule.empty()) {
      z.rule_ = TRY(ParseRule(rule));
      z.hasRule_ = true;
    }
  }
  z.transitions_ = std::move(block.times);
  z.offsets_ = std::move(block.offsets);
  z.initialOffset_ = block.initial;
  return z;
}

TimeZone TimeZone::UTC() {
  TimeZone z;
  z.name_ = "UTC";
  return z;
}

Result<TimeZone::Rule> TimeZone::ParseRule(std::string_view text) {
  auto bad = [&] { return Fail(badFile("bad rule")); };
  RuleParser p(text);
  Rule rule;
  if (!p.name()) return bad();
  auto std = p.hms(24);
  if (!std) return bad();
  rule.stdOffset = -*std;  // the rule counts west of Greenwich as positive
  if (p.done()) return rule;
  if (!p.name()) return bad();
  rule.hasDst = true;
  // Daylight saving is an hour ahead unless the text gives its own offset:
  // "EST5EDT,M3.2.0,M11.1.0" has a comma right after the second name and gives -18000 and -14400.
  rule.dstOffset = rule.stdOffset + 3600;
  if (!p.peek(',')) {
    auto dst = p.hms(24);
    if (!dst) return bad();
    rule.dstOffset = -*dst;
  }
  if (!p.eat(',')) return bad();
  auto start = p.date();
  if (!start || !p.eat(',')) return bad();
  auto end = p.date();
  if (!end || !p.done()) return bad();
  rule.start = *start;
  rule.end = *end;
  return rule;
}

int32_t TimeZone::Rule::OffsetAt(int64_t t) const {
  // Beyond some hundred thousand years the rule's arithmetic would run out
  // of range; no schedule gets there.
  constexpr int64_t kFar = int64_t{1} << 43;
  if (!hasDst || t > kFar || t < -kFar) return stdOffset;
  const int64_t year = CivilFromDays(floorDiv(t, kDay)).year;
  // The daylight-saving stretches of the years around t: a rule whose start
  // comes after its end in the year (southern zones) runs across New Year.
  auto startOf = [&](int64_t y) { return ruleDay(start, y) * kDay + start.time - stdOffset; };
  auto endOf = [&](int64_t y) { return ruleDay(end, y) * kDay + end.time - dstOffset; };
  // The year before is needed for a January instant inside a stretch that began the previous
  // autumn.
  for (int64_t y = year - 1; y <= year + 1; ++y) {
    const int64_t s = startOf(y);
    int64_t e = endOf(y);
    if (e <= s) e = endOf(y + 1);
    if (t >= s && t < e) return dstOffset;
  }
  return stdOffset;
}

int32_t TimeZone::OffsetAt(int64_t t) const {
  if (transitions_.empty()) return hasRule_ ? rule_.OffsetAt(t) : initialOffset_;
  if (t < transitions_.front()) return initialOffset_;
  if (hasRule_ && t >= transitions_.back()) return rule_.OffsetAt(t);
  // Finds the first transition after t, so the one before it is in force; a transition applies
  // from its own second on. The check against front() guarantees that there is one before it.
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t);
  return offsets_[static_cast<size_t>(it - transitions_.begin() - 1)];
}

int64_t TimeZone::FirstInstantOf(int64_t local) const {
  // Any change of offset near the reading lies between the offsets a day
  // before and a day after it.
  const int32_t before = OffsetAt(local - kDay), after = OffsetAt(local + kDay);
  std::optional<int64_t> first;
  for (int32_t offset : {before, after}) {
    const int64_t t = local - offset;
    // A candidate counts if its offset really holds there. When clocks go back from -14400 to
    // -18000 at 06:00 UTC, the reading 01:30 fits both 05:30 and 06:30 UTC, and the earlier one
    // wins.
    if (OffsetAt(t) == offset && (!first || t < *first)) first = t;
  }
  if (first) return *first;
  // A skipped reading: the first instant whose reading has passed it.
  int64_t lo = local - std::max(before, after), hi = local - std::min(before, after);
  if (hi + OffsetAt(hi) < local) hi += kDay;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (mid + OffsetAt(mid) >= local) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  const int64_t rest = floorMod(lo + OffsetAt(lo), 60);
  // Moves up to a whole minute of local time: an instant that reads 03:00:28 is moved on by 32
  // seconds.
  return rest == 0 ? lo : lo + 60 - rest;
}

Result<std::shared_ptr<const TimeZone>> LoadTimeZone(std::string_view name) {
  if (!IsTimeZoneName(name)) return Fail(kBadZoneName);
  if (name == "UTC") {
    // UTC is built once and shared, so it needs no zone folder and does not change with
    // SetZoneInfoDir.
    static const auto utc = std::make_shared<const TimeZone>(TimeZone::UTC());
    return utc;
  }
  return zoneCache().Load(name);
}

// Affects later loads; zones already handed out live on through their shared pointers.
void SetZoneInfoDir(std::string dir) { zoneCache().SetDir(std::move(dir)); }
std::string ZoneInfoDir() { return zoneCache().Dir(); }

}  // namespace orvanta::timer
