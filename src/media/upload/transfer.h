// What the two upload clients share: the SHA-256 of a file, one HTTP
// exchange through libcurl whose body is streamed from memory pieces and file
// ranges with a known Content-Length (their answers are read in answers.h).
// Stateless; every call has its own curl handle, safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "media/upload/addresses.h"
#include "nostr/event.h"

namespace orvanta::media::upload {

// An upload's source file, open for reading, with the size it had when
// opened; closed on destruction. Not copyable.
class SourceFile {
 public:
  // Errors: "failed to open file: <cause>", "failed to get file info: <cause>".
  static Result<SourceFile> Open(const std::string& path);
  SourceFile(SourceFile&& other) noexcept = default;
  SourceFile& operator=(SourceFile&&) = delete;

  int fd() const { return fd_.Get(); }
  uint64_t size() const { return size_; }

 private:
  SourceFile(UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
  UniqueFd fd_;
  uint64_t size_;
};

// The SHA-256 a stored file's URL names: its last path element without
// query, fragment or extension ("https://cdn/ab12.jpg?x" gives "ab12").
std::string BlobHashFromURL(const std::string& fileURL);

// "<scheme>://<authority>" of an absolute URL (where a server's well-known
// documents and blobs live); fails "invalid server URL: <reason>".
Result<std::string> OriginOf(const std::string& url);

// Reads the first `length` bytes of the open file `fd` once, feeding them
// to each hasher, so that the hash covers exactly the bytes a body of that
// length will send. Fails with the system's "read <path>: reason", or
// "read <path>: unexpected EOF" when the file is shorter.
Status HashFile(int fd, const std::string& path, uint64_t length, const std::vector<Sha256Stream*>& hashers);

// One piece of a request body: bytes held here, or `length` bytes of an open
// file from `offset` on (the descriptor stays the caller's).
struct BodyPiece {
  std::string bytes;
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;

  static BodyPiece Bytes(std::string b) { return BodyPiece{std::move(b)}; }
  static BodyPiece File(int fd, uint64_t offset, uint64_t length) { return BodyPiece{{}, fd, offset, length}; }
};

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // Sent with Content-Length = the pieces' total, never chunked; for POST and
  // PUT an empty list is an empty body.
  std::vector<BodyPiece> body;
  std::chrono::milliseconds timeout{0};  // the whole exchange; 0 for none
  // When set, every connection (redirects included) goes only to addresses
  // it allows, checked on the address about to be connected, after any name
  // lookup; such an exchange goes direct, never through a proxy of the
  // environment, which would connect on our behalf unchecked.
  AddressFilter allowAddress;
  // Reaching the server, within `timeout`: a peer that never takes the
  // connection costs this, not the whole transfer time.
  std::chrono::milliseconds connect_timeout{10000};
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string reason;  // the X-Reason header, when the server sent one
};

// The most of an X-Reason header that Perform keeps.
inline constexpr size_t kMaxReasonBytes = 200;

// The failure of an exchange whose filter refused the address it was to
// connect to.
inline constexpr ErrorCode kAddressRefused{"address refused"};

// The most of an answer's body that Perform keeps. Media servers answer
// with small JSON documents; one that sends more is faulty or hostile.
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

// Sends the request (GET, HEAD without a body, POST, PUT, or any other
// method as given; http and https only; redirects followed as usual, the
// Authorization header only to the same host) and reads the whole answer.
// Transport failures come as `<METHOD> <url>: <reason>`, an answer body over
// kMaxAnswerBytes as `<METHOD> <url>: answer larger than 1048576 bytes`, an
// address the request's filter refused as kAddressRefused `<METHOD> <url>:
// refused to connect to <address>, a loopback, link-local or private
// address`; connecting may take up to the request's connect_timeout; a
// context that is cancelled or past its deadline ends the exchange with the
// context's error. The host's name is looked up on the calling thread before
// the exchange, within the system resolver's own time limits.
Result<HttpResponse> Perform(const HttpRequest& request, const Context& ctx);

// "Nostr " + Base64 of `ev` (pubkey, id and sig filled by signing with
// `privkey`) in the compact authorization JSON form. Errors: "failed to get
// public key: <cause>", "failed to sign auth event: <cause>"; the key never shows.
Result<std::string> SignAuthHeader(nostr::Event ev, const std::string& privkey);

// Sleeps `duration`, or less when `ctx` ends first; then fails with ctx's error.
Status SleepWithContext(std::chrono::milliseconds duration, const Context& ctx);

}  // namespace orvanta::media::upload
