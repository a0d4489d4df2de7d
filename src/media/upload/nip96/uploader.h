// The NIP-96 upload client: sends a content file as a multipart form with a
// NIP-98 Authorization header, reads the NIP-94 tags of the answer and polls
// the server while it is still processing. The form is streamed from the
// file (never held in memory) with its exact length. One Uploader per server
// URL; immutable after construction and shared freely between threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/log.h"
#include "media/upload/media_uploader.h"

namespace orvanta::media::upload::nip96 {

// The Authorization header value for a request to `url` with `method`,
// signed for the bot `pubkey`. `payloadHash` is the lower-case hex SHA-256
// for the "payload" tag: of the uploaded file for an upload, "" for a
// request without a body. The wiring signs with
// the bot's key from the key store through CreateNIP98AuthHeaderForHash.
using GetAuthHeaderFunc = std::function<Result<std::string>(
    const std::string& url, const std::string& method, const std::string& payloadHash, const std::string& pubkey)>;

// Waits `duration` unless `ctx` ends first, which is then the error.
using SleepFunc = std::function<Status(std::chrono::seconds duration, const Context& ctx)>;

struct Options {
  SleepFunc sleep;                                           // empty: a real sleep that honours ctx
  std::chrono::milliseconds uploadTimeout = std::chrono::seconds(120);
  std::chrono::milliseconds pollTimeout = std::chrono::seconds(10);  // per processing poll
  AddressFilter allowAddress;  // empty: any address (see HttpRequest::allowAddress)
};

class Uploader final : public MediaUploader {
 public:
  // `logger` is borrowed and must outlive the client (and its copies).
  // `getAuthHeader` may be empty: requests then go without Authorization.
  Uploader(std::string serverURL, Logger& logger, GetAuthHeaderFunc getAuthHeader, Options options = {});

  using MediaUploader::UploadFile;
  // POSTs the form "file" (named by the file's base name, sent as
  // application/octet-stream), then "caption" and "alt" when not empty,
  // "content_type", "size", "hash" to the server URL, authorised over the
  // file's SHA-256. Answers 200/201/202 with status "success" give what the
  // NIP-94 tags say of the stored file (url, m, x, ox, dim, blurhash, size,
  // thumb or image); a hash of the file as received ("ox", else "x") other
  // than ours is logged as a warning. "processing" with a processing_url
  // polls up to ten times, sleeping k seconds before attempt k, and the
  // finished answer's tags give the same fields. Errors carry the fixed texts
  // ("failed to open file: <cause>", "upload failed: %s", "missing URL in
  // response", "server returned non-success status: %d, body: %s",
  // "processing timed out", ...).
  Result<UploadResult> UploadFile(const std::string& filePath, const std::string& caption, const std::string& altText,
                                  const std::string& pubkey, const Context& ctx) const override;

  // DELETE <server URL>/<sha256> with a NIP-98 header (no payload); any
  // answer but 200 fails with "server returned non-success status: %d, body: %s".
  Status DeleteFile(const std::string& fileURL, const std::string& pubkey) const override;

  // GET /.well-known/nostr/nip96.json at the server URL's origin; ready when
  // it is 200 and a server document (an api_url, or a delegation).
  Result<ProbeAnswer> Probe(const std::string& pubkey, const Context& ctx) const override;

  using MediaUploader::WithCustomURL;
  std::unique_ptr<MediaUploader> WithCustomURL(const std::string& serverURL,
                                               AddressFilter allowAddress) const override;

 private:
  // UploadFile's work; UploadFile counts its outcome (orvanta_uploads_total).
  Result<UploadResult> upload(const std::string& filePath, const std::string& caption, const std::string& altText,
                              const std::string& pubkey, const Context& ctx) const;
  Result<UploadResult> waitForProcessing(const std::string& processingURL, const Context& ctx) const;

  // Constant after construction.
  std::string serverURL_;
  Logger& logger_;
  GetAuthHeaderFunc getAuthHeader_;
  Options options_;
};

std::unique_ptr<Uploader> NewUploader(std::string serverURL, Logger& logger, GetAuthHeaderFunc getAuthHeader,
                                      Options options = {});

// A NIP-98 header, "Nostr " + Base64 of the signed kind 27235 event with the
// tags ["u", url], ["method", method] and, when a payload is given,
// ["payload", hex SHA-256 of it]; created_at is now. Errors: "failed to get
// public key: <cause>", "failed to sign auth event: <cause>"; never the key itself.
Result<std::string> CreateNIP98AuthHeader(const std::string& url, const std::string& method,
                                          std::optional<std::string_view> payload, const std::string& privkey);
// The same with the payload's hash given (lower-case hex, "" for no
// "payload" tag): what an upload, which signs its file's hash, needs.
Result<std::string> CreateNIP98AuthHeaderForHash(const std::string& url, const std::string& method,
                                                 const std::string& payloadHash, const std::string& privkey);

}  // namespace orvanta::media::upload::nip96
