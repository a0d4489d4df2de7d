// Test media servers on 127.0.0.1 (port 0): an HTTP/1.1 server that records
// every request exactly as it arrived (method, target, headers in order,
// body bytes, framing) and answers from a queue of scripted responses, else
// from its default handler; it can also hang, holding requests unanswered
// as a stuck server does. The default handlers make it a small NIP-96
// server (multipart POST → NIP-94 tags) or a Blossom server (PUT → blob
// descriptor); MultipartParts reads a recorded form back. Thread-safe: the
// server runs its own threads; tests call it from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "nostr/event.h"

namespace orvanta::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  bool chunked = false;                                      // sent with Transfer-Encoding: chunked
  std::optional<uint64_t> contentLength;                     // the Content-Length header, if any
  std::string body;                                          // empty when the server keeps no bodies
  uint64_t bodySize = 0;                                     // bytes of body received
  std::string bodySha256;                                    // lower-case hex of the received body

  // The first value of a header (names compare without case), "" if absent.
  std::string Header(std::string_view name) const;
  // How many times a header was sent.
  int HeaderCount(std::string_view name) const;
};

struct ScriptedResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};  // more header fields ("Location", ...)
};

using MediaHandler = std::function<ScriptedResponse(const RecordedRequest&)>;

struct TestMediaServerOptions {
  bool keepBodies = true;  // false: only size and hash, for very large uploads
};

class TestMediaServer {
 public:
  explicit TestMediaServer(MediaHandler handler, TestMediaServerOptions options = {});
  ~TestMediaServer();
  TestMediaServer(const TestMediaServer&) = delete;
  TestMediaServer& operator=(const TestMediaServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path = "") const;

  // Answers the next requests with these, in order, before the handler.
  void Enqueue(ScriptedResponse response);
  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> Requests() const;

  // The next `n` requests are read whole, recorded and never answered: each
  // connection stays open and silent until ReleaseHung or destruction, then
  // closes without an answer.
  void HangNext(size_t n);
  void ReleaseHung();
  // The requests held so far (released or not), in order of arrival.
  std::vector<RecordedRequest> HungRequests() const;

 private:
  void acceptLoop();
  void serve(int fd);

  MediaHandler handler_;
  TestMediaServerOptions options_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::deque<ScriptedResponse> queue_;      // Guarded by mu_.
  std::vector<RecordedRequest> requests_;   // Guarded by mu_.
  std::vector<int> connections_;            // Guarded by mu_: open sockets, shut down on destruction.
  std::vector<std::thread> workers_;        // Guarded by mu_.
  bool stopping_ = false;                   // Guarded by mu_.
  size_t hangNext_ = 0;                     // Guarded by mu_.
  uint64_t releases_ = 0;                   // Guarded by mu_: ReleaseHung calls so far.
  std::vector<RecordedRequest> hung_;       // Guarded by mu_.
  std::condition_variable released_;        // ReleaseHung or stopping_.
};

// One part of a multipart/form-data body.
struct FormPart {
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string name;      // from Content-Disposition
  std::string filename;  // from Content-Disposition, unescaped; "" if none
  std::string content;
};

// The boundary of a "multipart/form-data; boundary=…" Content-Type, or "".
std::string MultipartBoundary(std::string_view contentType);
// The parts of a form body; nullopt when it is not a well-formed form with
// this boundary (closing delimiter included, nothing after it but CRLF).
std::optional<std::vector<FormPart>> MultipartParts(std::string_view body, std::string_view boundary);

struct NIP96HandlerOptions {
  // false: the file is stored as sent; true: as public servers do, it is
  // re-encoded (see NIP96Reencoded) and the upload must carry a NIP-98
  // header whose "payload" is the file's SHA-256.
  bool reencode = false;
  // What the re-encoding server reports of the stored image.
  std::string dim = "1024x768";
  std::string blurhash = "LEHV6nWB2yk8pyo0adR*.7kCMdnj";
};

// A NIP-96 server. A POST with a well-formed form answers 200
// {"status":"success", "nip94_event":{"tags":[...]}}: stored as sent,
// [["url", "http://<Host>/media/<hash>"], ["ox", <hash>], ["x", <hash>]]
// with the SHA-256 of the file part; re-encoded, [["url",
// "http://<Host>/media/<x>.webp"], ["m", "image/webp"], ["x", <x>],
// ["ox", <hash>], ["dim", dim], ["blurhash", blurhash], ["size", <bytes>]]
// with x and bytes those of NIP96Reencoded(file). Re-encoding, an upload
// without a valid NIP-98 header for this POST and URL answers 401, one
// whose payload is not the file's hash 403. GET
// /.well-known/nostr/nip96.json answers the server document {"api_url"}.
// Anything else 400. Needs keepBodies.
MediaHandler NIP96Handler(NIP96HandlerOptions options = {});
// The bytes a re-encoding NIP96Handler serves for an uploaded `file`.
std::string NIP96Reencoded(std::string_view file);
// A Blossom server that answers as a public one does. A PUT must carry an
// authorization it accepts: "Nostr " + URL-safe Base64 without padding of
// a correctly signed kind 24242 event, created in the past, with an
// "expiration" in the future, ["t", "upload"], a "server" tag naming the
// host of its Host header and an "x" tag equal to the X-SHA-256 header;
// else 401 {"message": why}. An X-SHA-256 other than the body's hash is 409.
// Accepted, it answers 201 (200 when it already holds the blob) with a
// bare blob descriptor {"url": "http://<Host>/<hash><ext>", "sha256",
// "size", "type" (the Content-Type sent, else application/octet-stream),
// "uploaded"}, the extension from the type. GET /<sha256>[.ext] serves a
// blob it holds (404 otherwise; bodies must be kept). PUT /mirror mirrors
// as BUD-04 says: the same token without the X-SHA-256 header (else 401),
// a JSON body {"url"} (else 400) naming a blob on a 127.0.0.1 peer, which
// it fetches itself (502 when that fails), whose hash must be in an "x"
// tag of the token (else 409); then it stores and answers as an upload.
// HEAD /upload (BUD-06) answers 200 for a request that carries
// X-Content-Length and an authorization it accepts, else 411 or 401 with an
// X-Reason. Anything else is 400.
MediaHandler BlossomHandler();

// Helpers for checking what an upload client sent and logged.
std::string Sha256Hex(std::string_view bytes);
// The event inside a "Nostr <Base64 of JSON>" Authorization value; a value
// of another form fails the calling test.
nostr::Event DecodeAuthEvent(const std::string& header);
// The event inside a Blossom "Nostr <URL-safe Base64 without padding>"
// value; "+", "/", "=" or another form fails the calling test.
nostr::Event DecodeBlossomAuthEvent(const std::string& header);
// URL-safe Base64 without padding, and back; nullopt for anything else.
std::string Base64URLEncode(std::string_view bytes);
std::optional<std::string> Base64URLDecode(std::string_view text);
// One JSON object per line of a log.
std::vector<nlohmann::json> JSONLines(const std::string& text);

}  // namespace orvanta::testing
