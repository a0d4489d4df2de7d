// The Blossom upload client (BUD-01 authorization, BUD-02 upload, BUD-04
// mirror): PUTs the raw file bytes, streamed from disk with their
// Content-Length, with descriptive X- headers and a kind 24242
// authorization event, or asks a server to copy a blob from its URL. One Uploader
// per server URL; immutable after construction and shared between threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/log.h"
#include "media/upload/media_uploader.h"

namespace orvanta::media::upload::blossom {

// The Authorization header value for `method` on `url`, signed for the bot
// `pubkey`. `blobHash` is the lower-case hex SHA-256 of the blob concerned
// (the uploaded file, the file to delete); `description` the readable text
// the token carries ("Upload photo.jpg"). The wiring signs with the bot's
// key from the key store through CreateBlossomAuthHeader.
using GetAuthHeaderFunc =
    std::function<Result<std::string>(const std::string& url, const std::string& method, const std::string& blobHash,
                                      const std::string& pubkey, const std::string& description)>;

struct Options {
  std::chrono::milliseconds uploadTimeout = std::chrono::seconds(120);
  // A mirror request: the server fetches the blob while the request waits,
  // but a post never waits long on a copy it can do without.
  std::chrono::milliseconds mirrorTimeout = std::chrono::seconds(30);
  AddressFilter allowAddress;  // empty: any address (see HttpRequest::allowAddress)
};

class Uploader final : public MediaUploader {
 public:
  // `logger` is borrowed and must outlive the client (and its copies).
  // `getAuthHeader` may be empty: requests then go without Authorization.
  Uploader(std::string serverURL, Logger& logger, GetAuthHeaderFunc getAuthHeader, Options options = {});

  using MediaUploader::UploadFile;
  // PUTs the file to the server URL as it is, with Content-Type and
  // X-Content-Type (the extension table first, then GetFileContentType),
  // X-File-Name, X-File-Size, X-File-Hash and X-SHA-256 (the file's hex
  // SHA-256), X-Caption and X-Alt when not empty, and an "upload"
  // authorization described as "Upload <file name>". An answer 200/201/202
  // with a blob descriptor that has a url is a success: its url, sha256,
  // type and size (when above 0) make the result. A "status" other than
  // "success" fails with its "message". Logs its progress at info level
  // with camelCase fields.
  // Errors: "failed to open file: <cause>", "failed to determine content type: <cause>",
  // "failed to create auth header: <cause>", "failed to send request: <cause>",
  // "failed to parse response: <cause>", "upload failed: %s",
  // "upload failed: the answer names no url",
  // "server returned non-success status: %d, body: %s", ...
  Result<UploadResult> UploadFile(const std::string& filePath, const std::string& caption, const std::string& altText,
                                  const std::string& pubkey, const Context& ctx) const override;

  // DELETE <origin of the server URL>/<sha256> (BUD-02) with a "delete"
  // authorization for that hash ("Delete <sha256>"); 200 and 204 are success.
  Status DeleteFile(const std::string& fileURL, const std::string& pubkey) const override;

  // HEAD on the server URL (BUD-06) with X-SHA-256, X-Content-Type and
  // X-Content-Length of a 1 MiB JPEG and an "upload" authorization; ready
  // on 2xx, the reason from X-Reason.
  Result<ProbeAnswer> Probe(const std::string& pubkey, const Context& ctx) const override;
  // PUTs {"url": blobURL} as JSON to the server URL as it is (its /mirror
  // endpoint) with an "upload" authorization for `sha256` described as
  // "Mirror <sha256>", within the mirror time-out. Only 200 or 201 with a
  // blob descriptor whose sha256 is `sha256` (any case) and whose url is an
  // http(s) URL is a success: its url, sha256, type and size make the
  // result. Errors: "failed to create auth header: <cause>", "failed to
  // send request: <cause>", "server returned non-success status: %d, body:
  // %s", "failed to parse response: <cause>", "mirror failed: %s" (a
  // "status" other than "success"), "mirror failed: the answer names no
  // http(s) url", "mirror failed: the answer's sha256 is %s, not the
  // blob's".
  Result<UploadResult> MirrorBlob(const std::string& blobURL, const std::string& sha256, const std::string& pubkey,
                                  const Context& ctx) const override;

  using MediaUploader::WithCustomURL;
  std::unique_ptr<MediaUploader> WithCustomURL(const std::string& serverURL,
                                               AddressFilter allowAddress) const override;

 private:
  // UploadFile's work; UploadFile counts its outcome (orvanta_uploads_total).
  Result<UploadResult> upload(const std::string& filePath, const std::string& caption, const std::string& altText,
                              const std::string& pubkey, const Context& ctx) const;
  // Constant after construction.
  std::string serverURL_;
  Logger& logger_;
  GetAuthHeaderFunc getAuthHeader_;
  Options options_;
};

std::unique_ptr<Uploader> NewUploader(std::string serverURL, Logger& logger, GetAuthHeaderFunc getAuthHeader,
                                      Options options = {});

// "Nostr " + URL-safe Base64 without padding of a signed kind 24242 event
// whose content is `description` (empty: "Upload blob", "Delete blob" or
// "List blobs" by op), with the tags ["t", op], ["u", endpoint],
// ["method", method], ["expiration", now + 300], ["server", <host of the
// URL in lower case>] when the URL has a host and, when `blobHash` is not
// empty, ["x", blobHash]. The endpoint is the URL's path without its
// leading "/" (the whole URL when it has no path); op is "delete" for
// DELETE, else "list" when the endpoint contains "list", else "upload".
// Errors: "failed to get public key: <cause>", "failed to sign auth
// event: <cause>"; never the key itself.
Result<std::string> CreateBlossomAuthHeader(const std::string& fullURL, const std::string& method,
                                            const std::string& privkey, const std::string& blobHash = "",
                                            const std::string& description = "");

}  // namespace orvanta::media::upload::blossom
