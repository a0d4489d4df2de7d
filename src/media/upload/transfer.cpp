#include "media/upload/transfer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <semaphore>
#include <system_error>
#include <thread>

#include <boost/url/parse.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "common/encoding.h"
#include "common/strings.h"
#include "utils/files.h"

namespace orvanta::media::upload {
namespace {

constexpr size_t kHashChunk = 2 << 20;

// Helper threads for an upload's second digest, so that two digests cost the
// time of one. Concurrent uploads share these few: each would otherwise
// bring a thread of its own, and a minute at which many bots are due would
// double the process's threads. Without a free helper a digest runs on the
// caller's thread.
constexpr std::ptrdiff_t kHashHelpers = 2;
std::counting_semaphore<kHashHelpers> hashHelpers{kHashHelpers};

// One chunk's digest on a helper thread, holding one of the helpers.
class HashTurn {
 public:
  HashTurn(Sha256Stream* hasher, std::string_view chunk)
      : done_(std::async(std::launch::async, [hasher, chunk] { hasher->Update(chunk); })) {}
  ~HashTurn() {
    done_ = {};  // joins the thread before its place is given back
    hashHelpers.release();
  }
  HashTurn(const HashTurn&) = delete;
  HashTurn& operator=(const HashTurn&) = delete;

 private:
  std::future<void> done_;
};

void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The name lookup of a transfer's host, made on the caller's thread. Left to
// itself, curl looks each host up on a thread of its own (one that outlives
// the transfer when the transfer ends first), so every concurrent upload
// would bring one more thread. The answer, a "host:port:address,..." entry
// for CURLOPT_RESOLVE, serves this transfer only. None when the environment
// names a proxy (curl then looks up the proxy, and the host may only be known
// beyond it), for address literals and localhost (curl needs no thread for
// those), or when the lookup fails (curl looks again and reports the failure
// in its usual words). `direct`: the transfer ignores the environment's
// proxies, so the host is looked up here all the same.
std::optional<std::string> lookUpHost(const std::string& url, bool direct) {
  for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (direct) break;
    if (const char* v = std::getenv(var); v != nullptr && *v != '\0') return std::nullopt;
  }
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* rawHost = nullptr;
  char* rawPort = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &rawHost, 0) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, void (*)(void*)> hostPart(rawHost, curl_free);
  if (curl_url_get(u.get(), CURLUPART_PORT, &rawPort, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, void (*)(void*)> portPart(rawPort, curl_free);
  const std::string host = rawHost, port = rawPort;

  in_addr v4{};
  if (host.empty() || host.front() == '[' || ::inet_pton(AF_INET, host.c_str(), &v4) == 1) return std::nullopt;
  const std::string lower = AsciiLower(host);
  if (lower == "localhost" || lower.ends_with(".localhost")) return std::nullopt;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  std::string addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* addr = a->ai_family == AF_INET6
                           ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr)
                           : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || !::inet_ntop(a->ai_family, addr, text, sizeof text)) {
      continue;
    }
    if (!addresses.empty()) addresses += ',';
    addresses += a->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
  }
  if (addresses.empty()) return std::nullopt;
  return host + ":" + port + ":" + addresses;
}

// The position of the read callback within the body's pieces.
struct BodyReader {
  const std::vector<BodyPiece>* pieces = nullptr;
  size_t index = 0;
  uint64_t within = 0;  // bytes of pieces[index] already sent
  std::string error;    // why reading stopped, when it did
};

uint64_t pieceLength(const BodyPiece& p) { return p.fd >= 0 ? p.length : p.bytes.size(); }

size_t readBody(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* r = static_cast<BodyReader*>(userdata);
  size_t room = size * nitems;
  size_t filled = 0;
  while (filled < room && r->index < r->pieces->size()) {
    const BodyPiece& p = (*r->pieces)[r->index];
    uint64_t left = pieceLength(p) - r->within;
    if (left == 0) {
      ++r->index;
      r->within = 0;
      continue;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, room - filled));
    if (p.fd < 0) {
      std::memcpy(buf + filled, p.bytes.data() + r->within, n);
    } else {
      ssize_t got = ::pread(p.fd, buf + filled, n, static_cast<off_t>(p.offset + r->within));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // A file that shrank or failed under us cannot fill the announced length.
        r->error = got < 0 ? std::strerror(errno) : "file ended before its announced size";
        return CURL_READFUNC_ABORT;
      }
      n = static_cast<size_t>(got);
    }
    r->within += n;
    filled += n;
  }
  return filled;
}

// Rewinds for a resend (a 307/308 redirect); curl asks only for SEEK_SET.
int seekBody(void* userdata, curl_off_t offset, int origin) {
  auto* r = static_cast<BodyReader*>(userdata);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  auto left = static_cast<uint64_t>(offset);
  r->index = 0;
  r->within = 0;
  while (r->index < r->pieces->size() && left >= pieceLength((*r->pieces)[r->index])) {
    left -= pieceLength((*r->pieces)[r->index]);
    ++r->index;
  }
  if (r->index == r->pieces->size() && left > 0) return CURL_SEEKFUNC_FAIL;
  r->within = left;
  return CURL_SEEKFUNC_OK;
}

// The answer's body, kept up to kMaxAnswerBytes: a server that sends more
// ends the exchange instead of filling memory.
struct AnswerSink {
  std::string* body;
  bool tooLarge = false;
};

size_t writeBody(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* sink = static_cast<AnswerSink*>(userdata);
  const size_t n = size * nmemb;
  if (n > kMaxAnswerBytes - sink->body->size()) {
    sink->tooLarge = true;
    return 0;  // curl ends the transfer with a write error
  }
  sink->body->append(data, n);
  return n;
}

// The X-Reason header of the final answer (a refusal's readable cause, as
// Blossom servers give it), trimmed and cut to kMaxReasonBytes; each new
// status line (a redirect's answer came before) starts over.
size_t readHeader(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* reason = static_cast<std::string*>(userdata);
  const size_t n = size * nmemb;
  std::string_view line(data, n);
  constexpr std::string_view kName = "x-reason:";
  if (line.starts_with("HTTP/")) {
    reason->clear();
  } else if (line.size() >= kName.size() &&
             std::equal(kName.begin(), kName.end(), line.begin(),
                        [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    line.remove_prefix(kName.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    *reason = std::string(line.substr(0, kMaxReasonBytes));
  }
  return n;
}

// The address filter of one exchange and the first address it refused.
struct SocketGuard {
  const AddressFilter* allow;
  std::string refused;
};

// Opens the socket of each connection the exchange makes, once curl knows
// the address: the one place that sees every address actually connected to,
// whatever name lookup or redirect led there.
curl_socket_t openSocket(void* userdata, curlsocktype, curl_sockaddr* address) {
  auto* guard = static_cast<SocketGuard*>(userdata);
  if (!(*guard->allow)(address->addr)) {
    if (guard->refused.empty()) guard->refused = AddressText(address->addr);
    return CURL_SOCKET_BAD;  // curl tries the host's next address, if any
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int checkContext(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(userdata)->Done() ? 1 : 0;
}

}  // namespace

Result<SourceFile> SourceFile::Open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(utils::SystemError("open", path, errno).wrap("failed to open file"));
  SourceFile file(std::move(fd), 0);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return Fail(utils::SystemError("stat", path, errno).wrap("failed to get file info"));
  file.size_ = static_cast<uint64_t>(st.st_size);
  return file;
}

std::string BlobHashFromURL(const std::string& fileURL) {
  std::string name = fileURL.substr(fileURL.find_last_of('/') + 1);
  name = name.substr(0, name.find_first_of("?#"));
  return name.substr(0, name.find('.'));
}

Status HashFile(int fd, const std::string& path, uint64_t length, const std::vector<Sha256Stream*>& hashers) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Two buffers: while the hashers work through one chunk (each on a thread
  // of its own, so two digests cost the time of one), the next is read.
  std::vector<char> bufs[2] = {std::vector<char>(kHashChunk), std::vector<char>(kHashChunk)};
  uint64_t offset = 0;
  auto readChunk = [&](std::vector<char>& buf) -> Result<size_t> {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - offset));
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, buf.data() + got, want - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(utils::SystemError("read", path, errno));
      if (n == 0) return Fail(Error(utils::kSystemError, "read " + path + ": unexpected EOF"));
      got += static_cast<size_t>(n);
    }
    offset += got;
    return got;
  };
  size_t current = 0;
  size_t n = TRY(readChunk(bufs[current]));
  while (n > 0) {
    std::string_view chunk(bufs[current].data(), n);
    std::deque<HashTurn> running;
    for (size_t i = 1; i < hashers.size(); ++i) {
      if (hashHelpers.try_acquire()) {
        try {
          running.emplace_back(hashers[i], chunk);
          continue;
        } catch (const std::system_error&) {  // no thread to be had: hash here instead
          hashHelpers.release();
        }
      }
      hashers[i]->Update(chunk);
    }
    auto next = offset < length ? readChunk(bufs[1 - current]) : Result<size_t>(size_t{0});
    if (!hashers.empty()) hashers[0]->Update(chunk);
    running.clear();
    if (!next) return Fail(next.error());
    n = *next;
    current = 1 - current;
  }
  return {};
}

Result<std::string> OriginOf(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail("invalid server URL: " + parsed.error().message());
  return std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_authority());
}

Result<HttpResponse> Perform(const HttpRequest& request, const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  ensureCurl();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail(request.method + " " + request.url + ": cannot create a transfer");
  CURL* h = curl.get();

  curl_slist* headers = nullptr;
  for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  // Servers that never answer "100 Continue" would cost every upload a wait.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, curl_slist_free_all);
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> resolved(nullptr, curl_slist_free_all);
  const bool filtered = static_cast<bool>(request.allowAddress);
  if (auto entry = lookUpHost(request.url, filtered)) resolved.reset(curl_slist_append(nullptr, entry->c_str()));

  BodyReader reader;
  reader.pieces = &request.body;
  curl_off_t bodyLength = 0;
  for (const auto& p : request.body) bodyLength += static_cast<curl_off_t>(pieceLength(p));

  HttpResponse response;
  AnswerSink sink{&response.body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "orvanta");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (resolved) curl_easy_setopt(h, CURLOPT_RESOLVE, resolved.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.reason);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, checkContext);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  SocketGuard guard{&request.allowAddress, {}};
  if (filtered) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &guard);
  }

  auto timeout = request.timeout;
  if (auto left = ctx.Remaining()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
    if (timeout.count() == 0 || ms < timeout) timeout = std::max(ms, std::chrono::milliseconds(1));
  }
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));

  bool sendsBody = request.method == "POST" || request.method == "PUT";
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, bodyLength);
  } else if (request.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, bodyLength);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (sendsBody) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &reader);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seekBody);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &reader);
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (!guard.refused.empty()) {
      return Fail(Error(kAddressRefused, request.method + " " + request.url + ": refused to connect to " +
                                             guard.refused + ", a loopback, link-local or private address"));
    }
    std::string reason = !reader.error.empty() ? "reading the body: " + reader.error
                         : sink.tooLarge        ? fmt::format("answer larger than {} bytes", kMaxAnswerBytes)
                         : errbuf[0] != '\0'   ? std::string(errbuf)
                                               : std::string(curl_easy_strerror(rc));
    return Fail(request.method + " " + request.url + ": " + reason);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Result<std::string> SignAuthHeader(nostr::Event ev, const std::string& privkey) {
  ev.pubkey = TRY_WRAP(nostr::PublicKeyFromPrivate(privkey), "failed to get public key");
  TRY_WRAP(nostr::Sign(ev, privkey), "failed to sign auth event");
  return "Nostr " + Base64Encode(nostr::ToAuthJSON(ev));
}

Status SleepWithContext(std::chrono::milliseconds duration, const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  auto end = Clock::now() + duration;
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto now = Clock::now();
    if (now >= end) return {};
    std::this_thread::sleep_for(std::min<Clock::duration>(end - now, std::chrono::milliseconds(20)));
  }
}

}  // namespace orvanta::media::upload
