// MediaUploader: how the posting job and the media-server upload endpoint
// store a content file on a media server, whichever kind it is (NIP-96 in
// nip96/, Blossom in blossom/). Implementations are immutable after
// construction and safe to use from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "media/upload/addresses.h"

namespace orvanta::media::upload {

// What a media server says it stored. Every field but `url` may be empty:
// a server reports what it reports, and the poster fills in the rest from
// the local file.
struct UploadResult {
  std::string url = {};           // where the server stores the file
  std::string hash = {};          // x / sha256: the SHA-256 of the file as served, as reported
  std::string originalHash = {};  // ox: the SHA-256 of the file as sent, when the server re-encoded it
  std::string type = {};          // m / type: the MIME type of the file as served
  std::string dim = {};           // dim: "<width>x<height>" of the file as served
  std::string blurhash = {};
  std::optional<uint64_t> size = {};  // size: bytes of the file as served
  std::string thumb = {};             // thumb / image: a preview image's URL
};

// What a media server answered when asked whether it takes uploads.
struct ProbeAnswer {
  std::string url;     // what was asked
  long status = 0;     // the answer's HTTP status
  bool ready = false;  // the server said it would take an upload
  std::string reason;  // when not ready: the server's X-Reason, or what was wrong with its answer
};

// How long a probe may take at most.
inline constexpr std::chrono::seconds kProbeTimeout{10};
// MirrorBlob of a client whose kind of server does not mirror.
inline constexpr ErrorCode kMirrorUnsupported{"this media server does not mirror blobs"};

class MediaUploader {
 public:
  virtual ~MediaUploader() = default;

  // Uploads the file at `filePath` on behalf of the bot whose public key (64
  // lower-case hex) is `pubkey`; the authorization is signed for that bot.
  // `caption` and `altText` may be empty. `ctx` cancels the upload or bounds
  // it further (each client has its own overall limit too).
  virtual Result<UploadResult> UploadFile(const std::string& filePath, const std::string& caption,
                                          const std::string& altText, const std::string& pubkey,
                                          const Context& ctx) const = 0;
  Result<UploadResult> UploadFile(const std::string& filePath, const std::string& caption,
                                  const std::string& altText, const std::string& pubkey) const {
    return UploadFile(filePath, caption, altText, pubkey, Context::Background());
  }

  // Asks the server to delete the file stored at `fileURL` (its last path
  // element, less any extension, is the file's SHA-256), authorised by the
  // bot `pubkey` that uploaded it. Nothing in the system calls it yet.
  virtual Status DeleteFile(const std::string& fileURL, const std::string& pubkey) const = 0;

  // Asks the server, without uploading, whether it would take an upload
  // from the bot `pubkey`, within kProbeTimeout and `ctx`. Any HTTP answer
  // is a ProbeAnswer; only a failed exchange is an error.
  virtual Result<ProbeAnswer> Probe(const std::string& pubkey, const Context& ctx) const = 0;
  // Asks the server, whose client this is bound to its mirror endpoint, to
  // copy the blob at `blobURL` whose SHA-256 (lower-case hex) is `sha256`
  // (BUD-04), authorised by the bot `pubkey`; the result is what the server
  // says it stored. Only Blossom servers mirror: this default fails with
  // kMirrorUnsupported.
  virtual Result<UploadResult> MirrorBlob(const std::string& blobURL, const std::string& sha256,
                                          const std::string& pubkey, const Context& ctx) const;

  // A client like this one bound to another server URL, whose connections
  // (processing polls and redirects included) go only to the addresses
  // `allowAddress` allows; an empty filter allows every address.
  virtual std::unique_ptr<MediaUploader> WithCustomURL(const std::string& serverURL,
                                                       AddressFilter allowAddress) const = 0;
  std::unique_ptr<MediaUploader> WithCustomURL(const std::string& serverURL) const {
    return WithCustomURL(serverURL, {});
  }
};

inline Result<UploadResult> MediaUploader::MirrorBlob(const std::string&, const std::string&, const std::string&,
                                                      const Context&) const {
  return Fail(Error(kMirrorUnsupported));
}

}  // namespace orvanta::media::upload
