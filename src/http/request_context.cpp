/*
 * Holds one request's parsed input, walks its handler chain and collects the answer that the
 * handlers write. RunChain starts at the first link and Next does the stepping; both share one
 * index, so a link may call Next itself or simply return. Body reads come either from the buffered
 * string, tracked by an offset, or from a streaming reader when one is set. The response is kept
 * either as text or as a file: setting one drops the other, and ResponseSize relies on that.
 */
#include "http/request_context.h"

#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "common/strings.h"
#include "http/static_files.h"

namespace orvanta::http {
namespace {

namespace bhttp = boost::beast::http;

// Uses the error_code overload, so text that is not an address gives false instead of an
// exception.
bool isIP(std::string_view s) {
  if (s.empty()) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(s), ec);
  return !ec;
}

// True when letters, digits, '+', '-' or '.' run up to a ':' and the first character is a letter.
// "mailto:x" passes; "a/b:c" fails at the '/', and ":x" fails because the name before the colon is
// empty.
bool hasScheme(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0;
  }
  return false;
}

// Works in one pass over the input, so the '&' of an entity just written is not escaped again.
// Quotes are covered because Redirect puts the result inside an attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Leaves '%' alone, so escapes already in the URL are not doubled. The UTF-8 bytes C3 A9 become
// "%C3%A9".
std::string hexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the ASCII test, hence
    // the cast.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

RequestContext::RequestContext() {
  header_.method(bhttp::verb::get);
  header_.target("/");
  header_.version(11);
  path_ = "/";
}

// Parses on first use and keeps the result. SetRequest drops it, which ends the life of references
// handed out earlier.
const std::vector<QueryParam>& RequestContext::QueryParams() const {
  if (!query_) query_ = ParseQuery(raw_query_);
  return *query_;
}

std::optional<std::string> RequestContext::GetQuery(std::string_view key) const {
  for (const auto& p : QueryParams()) {
    if (p.key == key) return p.value;
  }
  return std::nullopt;
}

std::string RequestContext::Query(std::string_view key) const { return GetQuery(key).value_or(""); }

std::vector<std::string> RequestContext::QueryArray(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& p : QueryParams()) {
    if (p.key == key) out.push_back(p.value);
  }
  return out;
}

std::string_view RequestContext::Header(std::string_view name) const {
  auto it = header_.find(name);
  return it == header_.end() ? std::string_view() : std::string_view(it->value());
}

std::string_view RequestContext::Param(std::string_view key) const {
  for (const auto& p : params_) {
    if (p.key == key) return p.value;
  }
  return {};
}

Result<size_t> RequestContext::ReadBody(char* data, size_t size) {
  if (body_reader_ != nullptr) return body_reader_->Read(data, size);
  // body_read_ never passes body_.size(), so the subtraction cannot wrap. A 10-byte body read with
  // a 4-byte buffer gives 4, 4, 2, then 0.
  size_t n = std::min(size, body_.size() - body_read_);
  std::copy_n(body_.data() + body_read_, n, data);
  body_read_ += n;
  return n;
}

Status RequestContext::ReadMultipart(MultipartCallbacks callbacks, MultipartLimits limits) {
  std::string boundary = TRY(MultipartBoundary(Header("Content-Type")));
  MultipartParser parser(boundary, std::move(callbacks), limits);
  if (body_reader_ == nullptr) {
    // Only what ReadBody has not yet taken is parsed. An error returns before the offset moves.
    TRY(parser.Feed(std::string_view(body_).substr(body_read_)));
    body_read_ = body_.size();
    return parser.Finish();
  }
  // One buffer serves every read, which works because the parser's data views are valid only
  // during the callback.
  std::string buf(64 * 1024, '\0');
  while (true) {
    size_t n = TRY(body_reader_->Read(buf.data(), buf.size()));
    if (n == 0) break;
    TRY(parser.Feed(std::string_view(buf.data(), n)));
  }
  return parser.Finish();
}

std::string RequestContext::ClientIP() const {
  std::string_view xff = Header("X-Forwarded-For");
  if (!xff.empty()) {
    // Without a comma, find gives npos and substr keeps the whole value. If the first entry is not
    // an address, later entries are not tried and X-Real-IP comes next.
    std::string_view first = TrimSpaceAndTab(xff.substr(0, xff.find(',')));
    if (isIP(first)) return std::string(first);
  }
  std::string_view real = TrimSpaceAndTab(Header("X-Real-IP"));
  if (isIP(real)) return std::string(real);
  return remote_ip_;
}

void RequestContext::Set(std::string key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
}

// The pointer refers into values_: a later Set of a new key may reallocate the vector and leave it
// dangling, and a Set of the same key changes the value behind it.
const std::any* RequestContext::Get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string RequestContext::GetString(std::string_view key) const {
  const std::any* v = Get(key);
  if (v == nullptr) return {};
  // The pointer form of any_cast yields null on a type mismatch rather than throwing, so the types
  // can be tried in turn.
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  if (const auto* s = std::any_cast<const char*>(v)) return *s;
  return {};
}

// With three links, if link 0 calls Next, the inner loop runs links 1 and 2 and leaves index_ at
// 3; the outer loop then steps to 4 and ends, so no link runs twice. chain_ and aborted_ are read
// again before each link, which lets a link abort or switch to the fallback.
void RequestContext::Next() {
  ++index_;
  while (chain_ != nullptr && !aborted_ && index_ < static_cast<std::ptrdiff_t>(chain_->size())) {
    (*chain_)[static_cast<size_t>(index_)](*this);
    ++index_;
  }
}

// Keeps only a pointer, so the chain must outlive the run. Response fields and stored values are
// not reset here.
void RequestContext::RunChain(const HandlersChain& chain) {
  chain_ = &chain;
  index_ = -1;
  aborted_ = false;
  Next();
}

void RequestContext::runFallback() {
  // The caller's link returns next, and Next's loop steps to index 0.
  chain_ = fallback_;
  index_ = -1;
}

void RequestContext::AbortWithStatus(int status) {
  Empty(status);
  Abort();
}

void RequestContext::SetStatus(int status) {
  // A status line holds three digits; anything else is a handler's fault,
  // which the crash guard turns into 500 with a report.
  if (status < 100 || status > 999) throw std::invalid_argument(fmt::format("invalid HTTP status code {}", status));
  status_ = status;
  written_ = true;
}

void RequestContext::SetHeader(std::string_view name, std::string_view value) {
  if (value.empty()) {
    res_headers_.erase(name);
  } else {
    res_headers_.set(name, value);
  }
}

void RequestContext::AddHeader(std::string_view name, std::string_view value) { res_headers_.insert(name, value); }

std::string_view RequestContext::ResponseHeader(std::string_view name) const {
  auto it = res_headers_.find(name);
  return it == res_headers_.end() ? std::string_view() : std::string_view(it->value());
}

void RequestContext::String(int status, std::string_view text) {
  Data(status, kPlainContentType, std::string(text));
}

void RequestContext::Data(int status, std::string_view content_type, std::string body) {
  // Comes first because it may throw: a bad status then leaves the earlier body, file and headers
  // as they were.
  SetStatus(status);
  file_.reset();
  res_body_ = std::move(body);
  res_headers_.set(bhttp::field::content_type, content_type);
}

void RequestContext::Empty(int status) {
  SetStatus(status);
  file_.reset();
  res_body_.clear();
}

void RequestContext::Redirect(int status, std::string_view location) {
  std::string url(location);
  if (!hasScheme(url) && !url.starts_with("//")) {
    if (url.empty() || url.front() != '/') {
      std::string_view old = path_.empty() ? std::string_view("/") : std::string_view(path_);
      // Resolves against the directory of the request path: on "/a/b", "c?x=1" becomes "/a/c?x=1".
      // If the path has no '/', npos + 1 wraps to 0 and the prefix is empty.
      url = std::string(old.substr(0, old.find_last_of('/') + 1)) + url;
    }
    std::string query;
    // The query is set aside so that path cleaning cannot alter dots or slashes inside it.
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = url.ends_with('/');
    url = CleanPath(url);
    if (trailing && !url.ends_with('/')) url += '/';
    url += query;
  }
  std::string escaped = hexEscapeNonASCII(url);
  // Measured after escaping, since each byte beyond ASCII grows to three.
  if (escaped.size() > kMaxHeaderValueBytes) {
    // Locations are built from the request's own path, so only a request
    // target this long leads here.
    String(414, "414 URI Too Long\n");
    return;
  }
  // Read before the type is set below; otherwise the GET check would see that new header and leave
  // out the link.
  bool had_type = res_headers_.count(bhttp::field::content_type) > 0;
  Empty(status);
  res_headers_.set(bhttp::field::location, escaped);
  if (!had_type && (Method() == "GET" || Method() == "HEAD")) {
    res_headers_.set(bhttp::field::content_type, kHTMLContentType);
  }
  if (!had_type && Method() == "GET") {
    res_body_ = "<a href=\"" + htmlEscape(escaped) + "\">" +
                std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))) + "</a>.\n\n";
  }
}

void RequestContext::File(const std::string& path) { ServeFile(*this, path); }

uint64_t RequestContext::ResponseSize() const { return file_ ? file_->Size() : res_body_.size(); }

void RequestContext::SetRequest(RequestHeader header, std::string path, std::string raw_query, std::string body) {
  header_ = std::move(header);
  path_ = std::move(path);
  raw_query_ = std::move(raw_query);
  query_.reset();
  body_ = std::move(body);
  body_read_ = 0;
}

void RequestContext::SetRemote(std::string ip, std::string addr) {
  remote_ip_ = std::move(ip);
  remote_addr_ = std::move(addr);
}

// Leaves the status and headers alone; whoever sends the file sets them separately.
void RequestContext::SetFileBody(RangeFile file) {
  written_ = true;
  res_body_.clear();
  file_.emplace(std::move(file));
}

}  // namespace orvanta::http
