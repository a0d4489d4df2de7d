/*
 * Answers a request with a file from disk: conditional requests, byte ranges, content types and
 * the HTTP dates they rely on. ServeFile takes a path the caller chose, while ServeStaticFolder
 * resolves a requested name below a StaticRoot and runs the fallback when no regular file is
 * there. Both open first, examine the descriptor rather than the path, and hand it to
 * ServeContent. That function evaluates the preconditions, settles the type, parses Range and
 * stores a RangeFile of literal and file segments in the context; the bytes are sent later. An
 * Etag or Content-Type of the handler's own must be set before the call, because both are read
 * from the response headers.
 */
#include "http/static_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "common/strings.h"
#include "http/file_body.h"

namespace orvanta::http {
namespace {

namespace field = boost::beast::http;

// Indexed by tm_wday, so Sunday must stay first; the date parser checks against the same names.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// Indexed by tm_mon, which counts from 0; monthIndex returns the same index when parsing.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};
// Extensions carry their dot, as extensionOf returns them. The table is scanned from the top and
// the first match wins.
constexpr TypeEntry kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/vnd.microsoft.icon"},
    {".bmp", "image/bmp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".mp4", "video/mp4"},
    {".m4v", "video/mp4"},
    {".webm", "video/webm"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".ogg", "audio/ogg"},
    {".wav", "audio/wav"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
};

// The last dot counts, and only within the last path component: "a/b.tar.gz" gives ".gz", while
// "v1.2/readme" gives nothing because its dot lies before the slash.
std::string_view extensionOf(std::string_view name) {
  size_t slash = name.find_last_of('/');
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return name.substr(dot);
}

// The WHATWG rule for text: no "binary data bytes" among the first bytes.
constexpr size_t kSniffBytes = 512;
// Tab, line feed, form feed, carriage return and escape (0x1B) pass, as do bytes from 0x80 up, so
// UTF-8 counts as text. An empty view is text too.
bool looksLikeText(std::string_view head) {
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return false;
  }
  return true;
}

// ---- Dates.

std::optional<int> number(std::string_view s) {
  // Nine digits at most keep the value within an int: 999999999 fits, while ten digits could
  // overflow. Signs and blanks are refused as non-digits.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<int> monthIndex(std::string_view s) {
  for (int i = 0; i < 12; ++i) {
    if (s == kMonths[i]) return i;
  }
  return std::nullopt;
}

// `mon` counts from 0 and `year` is the full year. The time must be exactly "hh:mm:ss"; second 60
// is let through for leap seconds.
std::optional<std::time_t> makeTime(int year, int mon, int day, std::string_view hms) {
  if (hms.size() != 8 || hms[2] != ':' || hms[5] != ':') return std::nullopt;
  auto h = number(hms.substr(0, 2)), m = number(hms.substr(3, 2)), s = number(hms.substr(6, 2));
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60 || day < 1 || day > 31) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = *h;
  tm.tm_min = *m;
  tm.tm_sec = *s;
  // timegm reads the fields as UTC; mktime would apply the server's time zone.
  return timegm(&tm);
}

// Splits at spaces, with a run of them counting as one, so the padded day in asctime's "Nov  6"
// still gives a single field. The views point into `s`, and none of them is empty.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// ---- Conditional requests, RFC 7232 section 6, without ETags of our own
// unless a handler set one.

enum class Cond { kNone, kTrue, kFalse };

// `"text"` or `W/"text"` at the start of s; "" when there is none.
std::string_view scanETag(std::string_view s, std::string_view& rest) {
  // The returned tag keeps its quotes and any W/ prefix, since strong comparison needs to see the
  // prefix. For `W/"a", "b"` the result is `W/"a"` and `rest` is `, "b"`. `rest` is written only
  // on success.
  s = TrimSpaceAndTab(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    // Blanks, control characters and DEL are not allowed inside a tag and make it malformed.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// A weak tag never matches here, not even itself: after the equality test the first character must
// be the quote, which rules out W/ on both sides.
bool etagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }
// The W/ prefix is ignored on either side, so `W/"a"` matches `"a"`.
bool etagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags: `match` decides per tag, '*' gives `star`.
template <class F>
Cond etagList(std::string_view list, Cond star, Cond matched, Cond none_matched, F match) {
  // Each round drops a comma, decides on '*', or consumes one tag, so the list shrinks until it
  // ends. Stray commas do no harm.
  while (true) {
    list = TrimSpaceAndTab(list);
    if (list.empty()) break;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return star;
    std::string_view rest;
    std::string_view tag = scanETag(list, rest);
    // A malformed tag ends the walk; tags before it have been compared already, those after it are
    // not looked at.
    if (tag.empty()) break;
    if (match(tag)) return matched;
    list = rest;
  }
  return none_matched;
}

bool isGetOrHead(const RequestContext& c) { return c.Method() == "GET" || c.Method() == "HEAD"; }

// Compares strongly with the Etag the handler set. Without one, '*' still holds but a listed tag
// cannot match, which leads to a 412.
Cond checkIfMatch(const RequestContext& c) {
  std::string_view im = c.Header("If-Match");
  if (im.empty()) return Cond::kNone;
  std::string_view etag = c.ResponseHeader("Etag");
  return etagList(im, Cond::kTrue, Cond::kTrue, Cond::kFalse,
                  [&](std::string_view t) { return etagStrongMatch(t, etag); });
}

// The outcome is inverted against If-Match: a matching tag or '*' makes the condition false,
// meaning the client already has this content. Weak comparison is enough for that.
Cond checkIfNoneMatch(const RequestContext& c) {
  std::string_view inm = c.Header("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  std::string_view etag = c.ResponseHeader("Etag");
  return etagList(inm, Cond::kFalse, Cond::kFalse, Cond::kTrue,
                  [&](std::string_view t) { return etagWeakMatch(t, etag); });
}

// A modification time of 0 or less counts as unknown, and an unreadable date is ignored; in both
// cases the header has no effect.
Cond checkIfUnmodifiedSince(const RequestContext& c, std::time_t mtime) {
  std::string_view v = c.Header("If-Unmodified-Since");
  if (v.empty() || mtime <= 0) return Cond::kNone;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond checkIfModifiedSince(const RequestContext& c, std::time_t mtime) {
  if (!isGetOrHead(c)) return Cond::kNone;
  std::string_view v = c.Header("If-Modified-Since");
  if (v.empty() || mtime <= 0) return Cond::kNone;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::kNone;
  // An equal time counts as not modified. That is the usual case, as clients send back the
  // Last-Modified value they were given.
  return mtime <= *t ? Cond::kFalse : Cond::kTrue;
}

// Decides whether a Range still applies to the copy the client holds. kFalse does not refuse the
// request; ServeContent then drops the range and sends the whole file.
Cond checkIfRange(const RequestContext& c, std::time_t mtime) {
  if (!isGetOrHead(c)) return Cond::kNone;
  std::string_view ir = c.Header("If-Range");
  if (ir.empty()) return Cond::kNone;
  std::string_view rest;
  std::string_view tag = scanETag(ir, rest);
  if (!tag.empty()) {
    // Strong comparison, because a part can be joined to an older copy only if the two are
    // identical byte for byte.
    return etagStrongMatch(tag, c.ResponseHeader("Etag")) ? Cond::kTrue : Cond::kFalse;
  }
  if (mtime <= 0) return Cond::kFalse;
  auto t = ParseHTTPDate(ir);
  // The date has to be equal, not merely later, and one that can not be parsed counts as a
  // mismatch.
  return t && *t == mtime ? Cond::kTrue : Cond::kFalse;
}

// A 304 has no body, so the fields that describe one go. Last-Modified goes as well when an Etag
// is there to identify the content.
void writeNotModified(RequestContext& c) {
  auto& h = c.ResponseHeaders();
  h.erase(field::field::content_type);
  h.erase(field::field::content_length);
  h.erase(field::field::content_encoding);
  if (h.count(field::field::etag) > 0) h.erase(field::field::last_modified);
  c.Empty(304);
}

// An error answer: one plain-text line ending in a newline, which browsers
// must not sniff into something runnable.
void plainError(RequestContext& c, int status, std::string_view text) {
  // A Content-Length set earlier would describe other content than this message.
  c.ResponseHeaders().erase(field::field::content_length);
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.String(status, fmt::format("{}\n", text));
}

// A redirect to the canonical form of a file path: the Location relative
// (so that it also works behind a proxy that strips a prefix), the query kept.
void localRedirect(RequestContext& c, std::string location) {
  if (!c.RawQuery().empty()) {
    location += '?';
    location += c.RawQuery();
  }
  // The query comes from the client and can be long, so the limit is checked on the finished
  // value.
  if (location.size() > kMaxHeaderValueBytes) {
    c.String(414, "414 URI Too Long\n");
    return;
  }
  c.Empty(301);
  c.SetHeader("Location", location);
}

// 60 hex digits carry 240 bits, so a clash with the file's own bytes is not a practical concern,
// and they stay below the 70 characters MIME allows for a boundary. One generator per thread needs
// no lock.
std::string randomBoundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(60);
  for (int i = 0; i < 60; ++i) out.push_back(kHex[rng() & 15]);
  return out;
}

// The last position is inclusive: start 0 and length 500 of 1000 bytes give "bytes 0-499/1000".
// The length must not be 0, or the subtraction would wrap; ParseRange produces no empty ranges.
std::string contentRange(const ByteRange& r, uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// Opens `rel` below the folder `dirfd` without leaving it: no "..", and no
// symbolic link that points outside. None when the file cannot be opened so.
UniqueFd openBeneath(int dirfd, const std::string& rel) {
  open_how how{};
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; callers turn away what is
  // not a regular file after fstat.
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  // ENOSYS means the kernel lacks the call, and EPERM is what a sandbox's system call filter often
  // gives. Any other error is a real refusal and must not reach the fallback.
  if (errno != ENOSYS && errno != EPERM) return UniqueFd();
  // Kernels without openat2: open, then check where the descriptor really
  // points.
  UniqueFd f(::openat(dirfd, rel.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!f) return f;
  char root[PATH_MAX], real[PATH_MAX];
  std::string dir_link = fmt::format("/proc/self/fd/{}", dirfd);
  std::string file_link = fmt::format("/proc/self/fd/{}", f.Get());
  // readlink does not terminate its result, so the views below are built from the returned
  // lengths.
  ssize_t n1 = readlink(dir_link.c_str(), root, sizeof root - 1);
  ssize_t n2 = readlink(file_link.c_str(), real, sizeof real - 1);
  if (n1 <= 0 || n2 <= 0) return UniqueFd();
  std::string_view r(root, static_cast<size_t>(n1)), p(real, static_cast<size_t>(n2));
  // The character after the prefix must be a slash: with the root /srv/www, the file /srv/www2/a
  // shares the prefix but lies outside. The root "/" already ends in its slash and needs its own
  // case.
  bool inside = p.size() > r.size() && p.starts_with(r) && (r == "/" || p[r.size()] == '/');
  if (!inside) return UniqueFd();
  return f;
}

}  // namespace

// Expects the dot in `ext`. An unknown extension gives an empty view, upon which ServeContent
// examines the first bytes.
std::string_view ContentTypeByExtension(std::string_view ext) {
  for (const auto& t : kTypes) {
    if (EqualFold(t.ext, ext)) return t.type;
  }
  return {};
}

// Gives the form "Sun, 06 Nov 1994 08:49:37 GMT", here for 784111777. The names come from the
// tables above rather than strftime, so the process locale has no influence.
std::string FormatHTTPDate(std::time_t t) {
  // Most calls repeat one of two times (now, for Date, and a file's
  // modification time): the last two texts of this thread are kept.
  struct Cached {
    std::time_t t = -1;
    std::string text;
  };
  thread_local Cached cache[2];
  thread_local size_t next = 0;
  for (const auto& c : cache) {
    if (c.t == t) return c.text;
  }
  std::tm tm{};
  gmtime_r(&t, &tm);
  Cached& slot = cache[next];
  // Alternates between slots 0 and 1, so a miss replaces the text that was stored earlier.
  next ^= 1;
  slot.t = t;
  slot.text = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                          kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return slot.text;
}

// The number of fields selects the form: six, four or five. The weekday has to be a valid name but
// is not compared with the date.
std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  auto f = fields(text);
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  if (f.size() == 6 && f[0].size() == 4 && f[0].back() == ',' && f[5] == "GMT") {
    bool day_ok = false;
    for (const char* d : kDays) day_ok = day_ok || f[0].substr(0, 3) == d;
    auto day = number(f[1]);
    auto mon = monthIndex(f[2]);
    auto year = number(f[3]);
    if (!day_ok || !day || f[1].size() != 2 || !mon || !year || f[3].size() != 4) return std::nullopt;
    return makeTime(*year, *mon, *day, f[4]);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT".
  if (f.size() == 4 && f[0].back() == ',' && f[3] == "GMT") {
    bool day_ok = false;
    for (const char* d : kLongDays) day_ok = day_ok || f[0].substr(0, f[0].size() - 1) == d;
    std::string_view d = f[1];
    // In "06-Nov-94" the dashes sit at 2 and 6, the month at 3 to 5 and the year at 7 and 8. The
    // length check comes first and keeps these positions in range.
    if (!day_ok || d.size() != 9 || d[2] != '-' || d[6] != '-') return std::nullopt;
    auto day = number(d.substr(0, 2));
    auto mon = monthIndex(d.substr(3, 3));
    auto yy = number(d.substr(7, 2));
    if (!day || !mon || !yy) return std::nullopt;
    // Two-digit years: 69..99 are 19xx, 00..68 are 20xx (the POSIX rule,
    // which keeps every date a client may still send in range).
    int year = *yy >= 69 ? 1900 + *yy : 2000 + *yy;
    return makeTime(year, *mon, *day, f[2]);
  }
  // asctime: "Sun Nov  6 08:49:37 1994".
  if (f.size() == 5) {
    bool day_ok = false;
    for (const char* d : kDays) day_ok = day_ok || f[0] == d;
    auto mon = monthIndex(f[1]);
    auto day = number(f[2]);
    auto year = number(f[4]);
    // This form pads the day with a blank, so one digit is accepted. It names no zone and is read
    // as UTC.
    if (!day_ok || !mon || !day || f[2].size() > 2 || !year || f[4].size() != 4) return std::nullopt;
    return makeTime(*year, *mon, *day, f[3]);
  }
  return std::nullopt;
}

// An empty list means "send the whole file". kInvalidRange stands for bad syntax, kRangeNoOverlap
// for well-formed ranges that all lie outside the file. The ranges returned are not empty, end
// within `size` and keep the client's order.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, uint64_t size) {
  std::vector<ByteRange> out;
  if (header.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return Fail(kInvalidRange);
  header.remove_prefix(kPrefix.size());
  auto parseNum = [](std::string_view s) -> std::optional<uint64_t> {
    // Nineteen digits always fit in 64 bits; twenty might not.
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  };
  bool no_overlap = false;
  while (true) {
    size_t comma = header.find(',');
    std::string_view ra = TrimSpaceAndTab(header.substr(0, comma));
    // Empty elements are skipped, so "bytes=0-9,,20-29" gives two ranges.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return Fail(kInvalidRange);
      std::string_view start = TrimSpaceAndTab(ra.substr(0, dash)), end = TrimSpaceAndTab(ra.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        // A suffix: the last `end` bytes.
        auto n = parseNum(end);
        if (!n) return Fail(kInvalidRange);
        if (*n == 0) {
          no_overlap = true;
        } else {
          // With 1000 bytes, "-200" gives start 800 and length 200; "-5000" is cut to the whole
          // file.
          uint64_t len = std::min(*n, size);
          r.start = size - len;
          r.length = len;
          // Only an empty file gets here, since a suffix of 0 was handled above.
          if (len == 0) {
            no_overlap = true;
          } else {
            out.push_back(r);
          }
        }
      } else {
        auto s = parseNum(start);
        if (!s) return Fail(kInvalidRange);
        // Such a range is noted and skipped, not refused, as another in the list may still fit.
        // Past this test `size` is at least 1, so `size - 1` below can not wrap.
        if (*s >= size) {
          no_overlap = true;
        } else {
          r.start = *s;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto e = parseNum(end);
            if (!e || *e < *s) return Fail(kInvalidRange);
            // An end past the file is cut: "900-5000" of 1000 bytes gives last 999 and length 100.
            uint64_t last = std::min(*e, size - 1);
            r.length = last - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // One usable range is enough: "0-9,5000-" of 1000 bytes gives just the first.
  if (no_overlap && out.empty()) return Fail(kRangeNoOverlap);
  return out;
}

// Owns `fd`: an early return closes it, otherwise it moves into the body. `name` serves only to
// find the extension. The caller has made sure that this is a regular file of `size` bytes.
void ServeContent(RequestContext& c, UniqueFd fd, std::string_view name, std::time_t mtime, uint64_t size) {
  if (mtime > 0) c.SetHeader("Last-Modified", FormatHTTPDate(mtime));

  // Most requests carry no precondition and no range: one pass over the
  // request's fields spares the lookups by name below.
  bool conditional = false;
  for (const auto& f : c.Request()) {
    switch (f.name()) {
      case field::field::if_match:
      case field::field::if_none_match:
      case field::field::if_modified_since:
      case field::field::if_unmodified_since:
      case field::field::if_range:
      case field::field::range: conditional = true; break;
      default: break;
    }
  }
  std::string_view range_header;
  if (conditional) {
    // Preconditions, in the order of RFC 7232 section 6.
    Cond ch = checkIfMatch(c);
    // The date is consulted only when If-Match is absent; a tag is more exact than a time in whole
    // seconds.
    if (ch == Cond::kNone) ch = checkIfUnmodifiedSince(c, mtime);
    if (ch == Cond::kFalse) {
      c.Empty(412);
      return;
    }
    // If-None-Match, when present, overrides If-Modified-Since whichever way it turns out: the
    // date is looked at only under kNone.
    switch (checkIfNoneMatch(c)) {
      case Cond::kFalse:
        if (isGetOrHead(c)) {
          writeNotModified(c);
        } else {
          c.Empty(412);
        }
        return;
      case Cond::kNone:
        if (checkIfModifiedSince(c, mtime) == Cond::kFalse) {
          writeNotModified(c);
          return;
        }
        break;
      case Cond::kTrue: break;
    }
    range_header = c.Header("Range");
    if (!range_header.empty() && checkIfRange(c, mtime) == Cond::kFalse) range_header = {};
  }

  // Kept as a copy because a multipart answer repeats the file's own type in each part, while the
  // header itself then says multipart/byteranges.
  std::string ctype(c.ResponseHeader("Content-Type"));
  std::string head;  // the file's first bytes, when read to tell its type
  if (ctype.empty()) {
    ctype = std::string(ContentTypeByExtension(extensionOf(name)));
    if (ctype.empty()) {
      // The first bytes tell text from binary. A small file is read whole
      // right away: its answer needs its bytes anyway, and one read is
      // cheaper than two.
      const size_t want = size <= kSmallBodyBytes ? static_cast<size_t>(size) : kSniffBytes;
      // The callback returns how much was really read, and the string takes that length. Using
      // pread leaves the descriptor's position alone.
      head.resize_and_overwrite(want, [&](char* data, size_t) {
        ssize_t n = ::pread(fd.Get(), data, want, 0);
        return n > 0 ? static_cast<size_t>(n) : 0;
      });
      // Only the first 512 bytes are judged even if the whole file was read, so the type does not
      // depend on how much was read.
      ctype = looksLikeText(std::string_view(head).substr(0, kSniffBytes)) ? "text/plain; charset=utf-8"
                                                                           : "application/octet-stream";
    }
    c.SetHeader("Content-Type", ctype);
  }

  auto ranges = ParseRange(range_header, size);
  if (!ranges) {
    if (ranges.error().is(kRangeNoOverlap) && size == 0) {
      // Some clients send a Range with every request; an empty file is
      // answered whole rather than refused.
      ranges = std::vector<ByteRange>{};
    } else {
      if (ranges.error().is(kRangeNoOverlap)) c.SetHeader("Content-Range", fmt::format("bytes */{}", size));
      plainError(c, 416, ranges.error().text());
      return;
    }
  }
  uint64_t total = 0;
  // Overlapping ranges count each time: "0-999,0-999" of 1000 bytes adds up to 2000 and falls
  // under the rule below.
  for (const auto& r : *ranges) total += r.length;
  // Ranges that add up to more than the file are an attack or a confused
  // client; the whole file is the answer.
  if (total > size) ranges->clear();

  std::vector<RangeFile::Segment> segments;
  int status = 200;
  if (ranges->size() == 1) {
    const ByteRange& r = ranges->front();
    segments.push_back(RangeFile::Segment::Range(r.start, r.length));
    status = 206;
    c.SetHeader("Content-Range", contentRange(r, size));
  } else if (ranges->size() > 1) {
    std::string boundary = randomBoundary();
    // Two ranges become five segments: part header, bytes, part header, bytes, closing boundary.
    // The line break before a boundary belongs to the boundary, so each part header but the first
    // starts with one.
    for (size_t i = 0; i < ranges->size(); ++i) {
      const ByteRange& r = (*ranges)[i];
      segments.push_back(RangeFile::Segment::Text(fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                                              i == 0 ? "" : "\r\n", boundary, contentRange(r, size),
                                                              ctype)));
      segments.push_back(RangeFile::Segment::Range(r.start, r.length));
    }
    segments.push_back(RangeFile::Segment::Text(fmt::format("\r\n--{}--\r\n", boundary)));
    status = 206;
    // Replaces the type set above; the part headers have taken the file's own type from `ctype`.
    c.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  } else {
    segments.push_back(RangeFile::Segment::Range(0, size));
  }
  c.SetHeader("Accept-Ranges", "bytes");
  c.SetStatus(status);
  RangeFile body(std::move(fd), std::move(segments));
  // The bytes read for the type go along, so a range that lies within them is sent from memory
  // instead of being read again. This is empty when the type was known without reading.
  body.SetHead(std::move(head));
  c.SetFileBody(std::move(body));
}

// The request path serves only for the checks here; the file opened is `path`, which the caller
// answers for.
void ServeFile(RequestContext& c, const std::string& path) {
  if (ContainsDotDot(c.Path())) {
    plainError(c, 400, "invalid URL path");
    return;
  }
  // A link to .../index.html goes to its folder, relative so that it also
  // works behind a proxy that strips a prefix.
  if (c.Path().ends_with("/index.html")) {
    // "/docs/index.html" becomes "/docs/" in the client. This comes before the open, so the
    // redirect is sent whether or not the file exists.
    localRedirect(c, "./");
    return;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    // errno must still be the one from open, so no call that could change it may come between.
    if (errno == ENOENT || errno == ENOTDIR) {
      plainError(c, 404, "404 page not found");
    } else if (errno == EACCES || errno == EPERM) {
      plainError(c, 403, "403 Forbidden");
    } else {
      plainError(c, 500, "500 Internal Server Error");
    }
    return;
  }
  struct stat st{};
  // Folders, devices and pipes are answered like a missing file. Asking the descriptor makes the
  // size and time belong to the very file that is sent.
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    plainError(c, 404, "404 page not found");
    return;
  }
  ServeContent(c, std::move(fd), path, st.st_mtime, static_cast<uint64_t>(st.st_size));
}

StaticRoot::~StaticRoot() {
  UniqueFd opened(fd_.load());  // closes the folder's descriptor, if it was opened
}

// Opens the folder on first use and shares the descriptor among threads. A failure is not stored,
// so a later call tries again. Once open, the descriptor stays with that folder even if another
// takes its place at the same path.
int StaticRoot::Fd() const {
  int fd = fd_.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  // O_PATH is enough for a base to open files from and needs no read permission on the folder
  // itself.
  UniqueFd opened(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!opened) return -1;
  int expected = -1;
  // Stores the descriptor only if the field is still -1; otherwise `expected` receives the one
  // that is there.
  if (!fd_.compare_exchange_strong(expected, opened.Get(), std::memory_order_acq_rel)) {
    return expected;  // another thread opened it first; ours is closed
  }
  // Ownership passes to the field, and the destructor closes it.
  return opened.Release();
}

void ServeStaticFolder(RequestContext& c, const StaticRoot& root, std::string_view file) {
  // A NUL would cut the name short where it is passed on as a C string, and a different file might
  // be opened.
  if (file.find('\0') != std::string_view::npos || file.find('\\') != std::string_view::npos) {
    c.runFallback();
    return;
  }
  std::string clean = CleanPath("/" + std::string(file));
  // The leading slash has to go: openat ignores the folder for an absolute path, and openat2
  // refuses one under RESOLVE_BENEATH.
  std::string rel = clean.substr(1);
  if (rel.empty()) {
    c.runFallback();
    return;
  }
  int dirfd = root.Fd();
  if (dirfd < 0) {
    c.runFallback();
    return;
  }
  UniqueFd fd = openBeneath(dirfd, rel);
  struct stat st{};
  // The descriptor is tested before fstat uses it. A folder ends here too, so it gets the fallback
  // and not a listing.
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    c.runFallback();
    return;
  }
  // One name per file, so that links and caches agree: ".../index.html" is
  // its folder, and a file asked for with a trailing slash loses it.
  if (c.Path().ends_with("/index.html")) {
    localRedirect(c, "./");
    return;
  }
  if (c.Path().ends_with("/")) {
    size_t slash = rel.find_last_of('/');
    // For "/assets/js/app.js/" with `rel` "js/app.js" the Location is "../app.js", which the
    // client resolves to "/assets/js/app.js". The last component is sufficient, since ".." already
    // leads to the file's folder.
    localRedirect(c, "../" + rel.substr(slash == std::string::npos ? 0 : slash + 1));
    return;
  }
  ServeContent(c, std::move(fd), rel, st.st_mtime, static_cast<uint64_t>(st.st_size));
}

}  // namespace orvanta::http
