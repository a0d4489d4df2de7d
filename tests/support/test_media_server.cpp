/*
 * Runs a small HTTP server inside a test, records what clients send and plays media servers back
 * to them. One thread accepts connections and gives each its own worker, which reads a request
 * whole, records it, then holds it, answers it from the queue or asks the handler, in that order
 * of preference. Queue, records, socket list and stop flag are shared under one mutex, which is
 * not held while a handler runs. The handler factories build on the form, Base64 and hash helpers.
 * Destruction wakes and joins the threads before it closes the listening socket.
 */
#include "support/test_media_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "common/sha256.h"
#include "common/strings.h"
#include "support/http_client.h"

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Built from the request's own Host header, so the URLs in answers and the URL expected in a
// signed "u" tag carry the name and port the client used.
std::string hostURL(const RecordedRequest& req) { return "http://" + req.Header("Host"); }

ScriptedResponse badRequest(std::string why) { return {400, nlohmann::json{{"error", why}}.dump(), "application/json"}; }

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

int RecordedRequest::HeaderCount(std::string_view name) const {
  int n = 0;
  for (const auto& h : headers) n += EqualFold(h.first, name) ? 1 : 0;
  return n;
}

// Leaves the port at 0 so that the kernel picks a free one, then reads the choice back with
// getsockname. The accept thread starts last: it uses the listening socket, and the mutex and
// lists it needs are declared after `acceptor_`, so starting it in the initializer list would run
// it before they exist.
TestMediaServer::TestMediaServer(MediaHandler handler, TestMediaServerOptions options)
    : handler_(std::move(handler)), options_(options) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test media server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// Stops in a fixed order: raise the flag and wake the blocked workers, join the acceptor, then
// join the workers. The joins happen without `mu_`, because a worker takes that mutex at the end
// of serve() and would otherwise deadlock with the destructor.
TestMediaServer::~TestMediaServer() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Only shut down, not closed: a worker blocked in a read or write returns, while the
    // descriptor still belongs to that worker's socket object.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  released_.notify_all();
  // After this join nothing adds to `workers_` any more, so the swap below takes the complete
  // list.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listenFd_);
}

std::string TestMediaServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TestMediaServer::Enqueue(ScriptedResponse response) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(response));
}

std::vector<RecordedRequest> TestMediaServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestMediaServer::HangNext(size_t n) {
  std::lock_guard lock(mu_);
  // Sets the count rather than adding to it: HangNext(2) followed by HangNext(1) holds one
  // request, and HangNext(0) cancels what is left. The count is shared by the connections,
  // whichever one the next request arrives on.
  hangNext_ = n;
}

void TestMediaServer::ReleaseHung() {
  {
    std::lock_guard lock(mu_);
    // A counter instead of a flag, so nobody has to reset it: a request held after this call
    // compares against the new value and waits for the next release.
    ++releases_;
  }
  released_.notify_all();
}

std::vector<RecordedRequest> TestMediaServer::HungRequests() const {
  std::lock_guard lock(mu_);
  return hung_;
}

void TestMediaServer::acceptLoop() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    pollfd p{listenFd_, POLLIN, 0};
    // The 20 ms timeout bounds how long the loop can miss `stopping_`, as nothing else wakes the
    // poll on destruction. Timeouts and errors both go back to the check at the top.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Checked again because the destructor may have run its shutdown pass between the poll and
    // here. A socket added now would not be shut down, and its worker could block the final join.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Listed before the worker starts and under the same lock, so the erase at the end of serve()
    // finds the entry.
    connections_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Serves one connection until the client closes it, an error occurs, keep-alive ends or a held
// request is let go. A request that breaks off in its headers or body is not recorded.
void TestMediaServer::serve(int fd) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io, asio::ip::tcp::v4(), fd);
  // Lives outside the loop because a read may take in bytes of the next request; they stay here
  // for the next parser.
  boost::beast::flat_buffer buf;
  for (;;) {
    boost::system::error_code ec;
    http::request_parser<http::buffer_body> parser;
    // Lifts Beast's default limit on request bodies, which would fail large uploads.
    parser.body_limit(boost::none);
    http::read_header(sock, buf, parser, ec);
    if (ec) break;
    RecordedRequest rec;
    const auto& head = parser.get();
    rec.method = std::string(head.method_string());
    rec.target = std::string(head.target());
    for (const auto& f : head) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.chunked = parser.chunked();
    if (auto n = parser.content_length()) rec.contentLength = *n;
    Sha256Stream hasher;
    std::vector<char> chunk(1 << 16);
    while (!parser.is_done()) {
      // The body passes through one 64 KiB buffer, so its size does not decide memory use unless
      // bodies are kept. Buffer and size are set anew on each pass because the parser moves them
      // forward as it writes.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      http::read(sock, buf, parser, ec);
      // Beast reports a full buffer as need_buffer; here that only means another pass is due.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) break;
      // After the read, `size` holds the space left over. A body of 100000 bytes that fills the
      // first buffer gives n = 65536 with 0 left, and the remaining passes add up to 34464.
      size_t n = chunk.size() - parser.get().body().size;
      hasher.Update(std::string_view(chunk.data(), n));
      if (options_.keepBodies) rec.body.append(chunk.data(), n);
      rec.bodySize += n;
    }
    if (ec) break;
    rec.bodySha256 = hasher.Hex();

    std::optional<ScriptedResponse> scripted;
    {
      std::unique_lock lock(mu_);
      // Recorded before any answer goes out, so a client that has its response can count on
      // finding the request in Requests().
      requests_.push_back(rec);
      if (hangNext_ > 0) {
        --hangNext_;
        hung_.push_back(rec);
        // The count is taken under the lock that wait() then releases, so a ReleaseHung from here
        // on cannot be missed, and an earlier one does not free this request.
        const uint64_t seen = releases_;
        released_.wait(lock, [&] { return stopping_ || releases_ != seen; });
        // Leaves the connection loop, not just this block: the lock is dropped and the socket is
        // shut down with no answer written. A held request takes nothing from the queue.
        break;
      }
      if (!queue_.empty()) {
        scripted = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    // The handler runs without `mu_`, so it may be called from several connections at once and
    // must guard its own state. With neither a scripted answer nor a handler, the reply is 404.
    ScriptedResponse answer = scripted ? std::move(*scripted) : handler_ ? handler_(rec) : ScriptedResponse{404, ""};
    http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
    if (!answer.contentType.empty() && answer.status != 204) res.set(http::field::content_type, answer.contentType);
    // set() replaces a field of the same name: a Content-Type listed here overrides the one above,
    // and of two entries with one name the last remains.
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    res.body() = std::move(answer.body);
    res.keep_alive(parser.get().keep_alive());
    // Works out Content-Length from the body, so it has to follow the assignment of the body.
    res.prepare_payload();
    http::write(sock, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  // The descriptor stays open (owned by `sock` until here) so that the
  // destructor's shutdown never hits a reused number.
  std::lock_guard lock(mu_);
  std::erase(connections_, fd);
}

std::string MultipartBoundary(std::string_view contentType) {
  constexpr std::string_view kPrefix = "multipart/form-data; boundary=";
  // An exact, case-sensitive match, and the rest of the value is taken as it stands: quotes or
  // further parameters would become part of the boundary.
  if (!contentType.starts_with(kPrefix)) return "";
  return std::string(contentType.substr(kPrefix.size()));
}

// Walks the body from delimiter to delimiter. With boundary "b", the first part's headers start at
// 5, after "--b" and CRLF; its content runs from the blank line up to the next CRLF plus "--b".
// What follows decides: "--" and CRLF at the very end finishes the form, a bare CRLF opens another
// part, and anything else is malformed.
std::optional<std::vector<FormPart>> MultipartParts(std::string_view body, std::string_view boundary) {
  const std::string first = "--" + std::string(boundary) + "\r\n";
  const std::string delim = "\r\n--" + std::string(boundary);
  if (boundary.empty() || !body.starts_with(first)) return std::nullopt;
  std::vector<FormPart> parts;
  size_t pos = first.size();
  for (;;) {
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) return std::nullopt;
    FormPart part;
    std::string_view head = body.substr(pos, headEnd - pos);
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      size_t colon = line.find(": ");
      if (colon == std::string_view::npos) return std::nullopt;
      part.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
      // The last header line has no CRLF of its own, since `head` stops before the blank line; an
      // empty view then ends the loop.
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    }
    for (const auto& [k, v] : part.headers) {
      if (k != "Content-Disposition") continue;
      auto quoted = [&v = v](std::string_view key) -> std::string {
        std::string marker = std::string(key) + "=\"";
        size_t at = v.find(marker);
        if (at == std::string::npos) return "";
        std::string out;
        for (size_t i = at + marker.size(); i < v.size() && v[i] != '"'; ++i) {
          // A backslash is dropped and the character after it is taken literally, so an escaped
          // quote does not end the value: a\"b reads as a"b.
          if (v[i] == '\\' && i + 1 < v.size()) ++i;
          out += v[i];
        }
        return out;
      };
      part.filename = quoted("filename");
      part.name = quoted("name");
    }
    size_t contentStart = headEnd + 4;
    // The CRLF before a delimiter belongs to the delimiter, not to the content. An empty part is
    // found too, as the search starts right at the content.
    size_t next = body.find(delim, contentStart);
    if (next == std::string_view::npos) return std::nullopt;
    part.content = std::string(body.substr(contentStart, next - contentStart));
    parts.push_back(std::move(part));
    std::string_view after = body.substr(next + delim.size());
    if (after == "--\r\n") return parts;
    if (!after.starts_with("\r\n")) return std::nullopt;
    pos = next + delim.size() + 2;
  }
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256Stream h;
  h.Update(bytes);
  return h.Hex();
}

// Uses EXPECT_TRUE because gtest's ASSERT macros need a function returning void. After a failure
// the test goes on with a default event, so further expectations on it may fail as well.
nostr::Event DecodeAuthEvent(const std::string& header) {
  EXPECT_TRUE(header.starts_with("Nostr ")) << header;
  if (!header.starts_with("Nostr ")) return {};
  auto json = Base64Decode(header.substr(6));
  EXPECT_TRUE(json.has_value()) << header;
  if (!json) return {};
  auto ev = nostr::ParseEvent(*json);
  EXPECT_TRUE(ev.has_value()) << *json;
  return ev ? *ev : nostr::Event{};
}

std::string Base64URLEncode(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  std::erase(out, '=');
  // Swaps the two characters that differ between the alphabets: the bytes FB FF encode as "+/8="
  // and come out as "-_8".
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  std::string standard;
  for (char c : text) {
    // Refuses the standard alphabet and padding outright, so a client that sends ordinary Base64
    // is noticed even where the decoder would accept it. "-_8" passes, becomes "+/8=" below and
    // decodes to FB FF.
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    standard += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  while (standard.size() % 4 != 0) standard += '=';
  auto out = Base64Decode(standard);
  if (!out) return std::nullopt;
  return *out;
}

nostr::Event DecodeBlossomAuthEvent(const std::string& header) {
  EXPECT_TRUE(header.starts_with("Nostr ")) << header;
  if (!header.starts_with("Nostr ")) return {};
  auto json = Base64URLDecode(std::string_view(header).substr(6));
  EXPECT_TRUE(json.has_value()) << "not URL-safe Base64 without padding: " << header;
  if (!json) return {};
  auto ev = nostr::ParseEvent(*json);
  EXPECT_TRUE(ev.has_value()) << *json;
  return ev ? *ev : nostr::Event{};
}

// A blank or malformed line makes parse() throw, which ends the test at that point. A newline
// after the last record adds no entry.
std::vector<nlohmann::json> JSONLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::string NIP96Reencoded(std::string_view file) { return "RIFF\0\0\0\0WEBPVP8L" + std::string(file); }

namespace {

// Why a re-encoding server refuses the NIP-98 header of `req`, an upload
// of a file with SHA-256 `fileHash`; nullopt when it accepts it.
std::optional<ScriptedResponse> refuseUploadAuth(const RecordedRequest& req, const std::string& fileHash) {
  const std::string header = req.Header("Authorization");
  if (!header.starts_with("Nostr ")) return ScriptedResponse{401, R"({"message":"NIP-98 authorization required"})"};
  nostr::Event ev;
  // Stays false when the Base64, the event or the signature check fails, so these cases share the
  // 401 below.
  bool signedOK = false;
  if (auto json = Base64Decode(header.substr(6))) {
    if (auto parsed = nostr::ParseEvent(*json)) {
      ev = *parsed;
      auto checked = nostr::CheckSignature(ev);
      signedOK = checked && *checked;
    }
  }
  // The value of the first tag with this name, or "" if there is none; a missing "u", "method" or
  // "payload" thus fails its comparison.
  auto tag = [&ev](std::string_view name) -> std::string {
    for (const auto& t : ev.tags) {
      if (t.size() >= 2 && t[0] == name) return t[1];
    }
    return "";
  };
  // The "u" tag must equal scheme, Host header and target exactly, port included.
  if (!signedOK || ev.kind != 27235 || tag("u") != hostURL(req) + req.target || tag("method") != req.method) {
    return ScriptedResponse{401, R"({"message":"invalid NIP-98 authorization"})"};
  }
  // Compared with the hash of the file part, not of the whole multipart body, and only once the
  // signature holds: a wrong payload is 403, a bad token 401.
  if (tag("payload") != fileHash) {
    return ScriptedResponse{403, R"({"status":"error","message":"payload does not match the file's hash"})"};
  }
  return std::nullopt;
}

}  // namespace

MediaHandler NIP96Handler(NIP96HandlerOptions options) {
  return [options = std::move(options)](const RecordedRequest& req) -> ScriptedResponse {
    if (req.method == "GET" && req.target == "/.well-known/nostr/nip96.json") {
      return {200, nlohmann::json{{"api_url", hostURL(req) + "/upload"}}.dump()};
    }
    if (req.method != "POST") return badRequest("POST only");
    // Without a usable Content-Type the boundary is "", which MultipartParts rejects, so that case
    // also ends as a malformed form.
    auto parts = MultipartParts(req.body, MultipartBoundary(req.Header("Content-Type")));
    if (!parts) return badRequest("malformed form");
    for (const auto& p : *parts) {
      // Other form fields are skipped, and the first part named "file" decides the answer; later
      // ones are not looked at.
      if (p.name != "file") continue;
      std::string hash = Sha256Hex(p.content);
      // Typed as nested vectors on purpose: from a bare brace list of string pairs, nlohmann::json
      // would build an object instead of an array of tags.
      std::vector<std::vector<std::string>> tags;
      if (!options.reencode) {
        tags = {{"url", hostURL(req) + "/media/" + hash}, {"ox", hash}, {"x", hash}};
      } else {
        if (auto refused = refuseUploadAuth(req, hash)) return *refused;
        std::string served = NIP96Reencoded(p.content);
        std::string x = Sha256Hex(served);
        tags = {{"url", hostURL(req) + "/media/" + x + ".webp"},
                {"m", "image/webp"},
                {"x", x},
                {"ox", hash},
                {"dim", options.dim},
                {"blurhash", options.blurhash},
                {"size", std::to_string(served.size())}};
      }
      return {200, nlohmann::json{{"status", "success"}, {"nip94_event", {{"tags", tags}, {"content", ""}}}}.dump()};
    }
    return badRequest("no file part");
  };
}

namespace {

// The host of a Host header value: the port and any IPv6 brackets kept
// apart, lower case.
std::string hostName(std::string_view host) {
  if (host.starts_with('[')) return AsciiLower(host.substr(0, host.find(']') + 1));
  return AsciiLower(host.substr(0, host.find(':')));
}

// Why an "upload" authorization is refused, or "" when it is accepted. With
// `blob`, the token must name that hash in an "x" tag; without, its x tags
// are left to the caller (a mirror knows its blob only once fetched).
std::string uploadAuthorizationFault(const RecordedRequest& req, const std::optional<std::string>& blob) {
  const std::string header = req.Header("Authorization");
  if (!header.starts_with("Nostr ")) return "authorization missing";
  auto json = Base64URLDecode(std::string_view(header).substr(6));
  if (!json) return "token is not URL-safe Base64 without padding";
  auto ev = nostr::ParseEvent(*json);
  if (!ev) return "token is not an event";
  auto sig = nostr::CheckSignature(*ev);
  if (!sig || !*sig) return "bad signature";
  if (ev->kind != 24242) return "wrong kind";
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // An event created within the current second passes, as only a later time is refused.
  if (ev->created_at > now) return "created in the future";
  bool upload = false, expires = false, serverTag = false, ourServer = false, named = false;
  for (const auto& t : ev->tags) {
    if (t.size() < 2) continue;
    if (t[0] == "t") upload = upload || t[1] == "upload";
    if (t[0] == "expiration") {
      // At most 18 digits are allowed, which fit in int64_t, so stoll cannot throw for overflow.
      // Unlike the other flags, this one is overwritten by each expiration tag, so the last one
      // counts.
      const bool number = !t[1].empty() && t[1].size() < 19 && std::all_of(t[1].begin(), t[1].end(), ::isdigit);
      expires = number && std::stoll(t[1]) > now;
    }
    if (t[0] == "server") {
      serverTag = true;
      // The tag has to hold the bare host in lower case: a port or capitals in it would not match
      // hostName().
      ourServer = ourServer || t[1] == hostName(req.Header("Host"));
    }
    if (t[0] == "x") named = named || (blob && !blob->empty() && t[1] == *blob);
  }
  if (!upload) return "t is not upload";
  if (!expires) return "expired or no expiration";
  if (!serverTag || !ourServer) return "token is not for this server";
  if (!blob) return "";
  if (blob->empty()) return "X-SHA-256 missing";
  if (!named) return "no x tag for this blob";
  return "";
}

// The "x" tags of a request's Blossom token.
std::vector<std::string> tokenHashes(const RecordedRequest& req) {
  std::vector<std::string> out;
  auto json = Base64URLDecode(std::string_view(req.Header("Authorization")).substr(6));
  auto ev = json ? nostr::ParseEvent(*json) : Result<nostr::Event>(Fail("no token"));
  if (!ev) return out;
  for (const auto& t : ev->tags) {
    if (t.size() > 1 && t[0] == "x") out.push_back(t[1]);
  }
  return out;
}

// Matches the type exactly, so one with parameters, such as "image/png; x=1", gets ".bin" like an
// unknown type.
std::string extensionOf(std::string_view type) {
  static const std::pair<std::string_view, std::string_view> kExtensions[] = {
      {"image/jpeg", ".jpg"}, {"image/png", ".png"},  {"image/gif", ".gif"},  {"image/webp", ".webp"},
      {"video/mp4", ".mp4"},  {"video/webm", ".webm"}, {"video/quicktime", ".mov"},
  };
  for (const auto& [t, ext] : kExtensions) {
    if (type == t) return std::string(ext);
  }
  return ".bin";
}

}  // namespace

MediaHandler BlossomHandler() {
  struct Blob {
    std::string bytes, type;
  };
  struct Stored {
    std::mutex mu;
    std::map<std::string, Blob> blobs;  // Guarded by mu: by hash.
  };
  // Shared ownership keeps the store alive after this function returns, and copies of the handler,
  // which std::function may make, see the same blobs.
  auto stored = std::make_shared<Stored>();
  // Stores a blob (its bytes only when the server keeps bodies) and answers
  // its descriptor: 201 when new, 200 when held.
  auto keep = [stored](const RecordedRequest& req, const std::string& hash, uint64_t size, const std::string& bytes,
                       std::string type) -> ScriptedResponse {
    if (type.empty()) type = "application/octet-stream";
    bool known = false;
    {
      std::lock_guard lock(stored->mu);
      // emplace leaves an existing entry alone, so a repeated upload keeps the first bytes and
      // type, while the descriptor reports the type of the current request.
      known = !stored->blobs.emplace(hash, Blob{bytes, type}).second;
    }
    return {known ? 200 : 201, nlohmann::json{{"url", hostURL(req) + "/" + hash + extensionOf(type)},
                                              {"sha256", hash},
                                              {"size", size},
                                              {"type", type},
                                              {"uploaded", static_cast<int64_t>(std::time(nullptr))}}
                                   .dump()};
  };
  return [stored, keep](const RecordedRequest& req) -> ScriptedResponse {
    if (req.method == "HEAD" && req.target == "/upload") {  // BUD-06: would this upload be taken?
      if (req.Header("X-Content-Length").empty()) return {411, "", "", {{"X-Reason", "X-Content-Length missing"}}};
      if (std::string why = uploadAuthorizationFault(req, req.Header("X-SHA-256")); !why.empty()) return {401, "", "", {{"X-Reason", why}}};
      return {200, "", ""};
    }
    if (req.method == "GET") {
      // GET /<sha256>, with or without an extension (BUD-01).
      std::string hash = req.target.substr(1);
      // "/abc.jpg" and "/abc" both look up "abc"; the extension has no effect on the type served,
      // which is the stored one.
      hash = hash.substr(0, hash.find('.'));
      std::lock_guard lock(stored->mu);
      auto it = stored->blobs.find(hash);
      if (it == stored->blobs.end()) return {404, nlohmann::json{{"message", "no such blob"}}.dump()};
      return {200, it->second.bytes, it->second.type};
    }
    if (req.method != "PUT") return badRequest("PUT only");
    if (req.target == "/mirror") {
      // Passing nullopt puts off the x tag check; the comparison with tokenHashes after the fetch
      // makes up for it.
      if (std::string why = uploadAuthorizationFault(req, std::nullopt); !why.empty()) {
        return {401, nlohmann::json{{"message", why}}.dump()};
      }
      // With exceptions turned off, invalid JSON yields a discarded value, which is not an object
      // and so falls into the 400.
      const auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("url") || !body["url"].is_string()) return badRequest("no url");
      // Only the peers of the test, on loopback: "http://127.0.0.1:<port>/<path>".
      const std::string url = body["url"].get<std::string>();
      constexpr std::string_view kLoopback = "http://127.0.0.1:";
      const size_t slash = url.find('/', kLoopback.size());
      if (!url.starts_with(kLoopback) || slash == std::string::npos) {
        return {502, nlohmann::json{{"message", "origin not reachable"}}.dump()};
      }
      const int port = std::atoi(url.substr(kLoopback.size(), slash - kLoopback.size()).c_str());
      // Runs without the store's mutex, so a slow origin does not hold up other requests to this
      // server.
      auto origin = HttpGet(static_cast<uint16_t>(port), url.substr(slash));
      if (origin.status != 200) {
        return {502, nlohmann::json{{"message", "origin answered " + std::to_string(origin.status)}}.dump()};
      }
      const std::vector<std::string> named = tokenHashes(req);
      if (std::find(named.begin(), named.end(), Sha256Hex(origin.body)) == named.end()) {
        return {409, nlohmann::json{{"message", "the blob is not the one the token names"}}.dump()};
      }
      return keep(req, Sha256Hex(origin.body), origin.body.size(), origin.body, origin.Header("Content-Type"));
    }
    if (std::string why = uploadAuthorizationFault(req, req.Header("X-SHA-256")); !why.empty()) {
      return {401, nlohmann::json{{"message", why}}.dump()};
    }
    // Closes the chain: the token names the hash in the header, and here the header must match the
    // bytes received. The hash was computed while reading, so this works without kept bodies too.
    if (req.Header("X-SHA-256") != req.bodySha256) {
      return {409, nlohmann::json{{"message", "X-SHA-256 does not match the body"}}.dump()};
    }
    // Takes the counted size instead of the body's length, which would be 0 when the server keeps
    // no bodies.
    return keep(req, req.bodySha256, req.bodySize, req.body, req.Header("Content-Type"));
  };
}

}  // namespace orvanta::testing
