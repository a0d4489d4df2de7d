// MediaUploader: how the posting job and the media-server upload endpoint
// store a content file on a media server, whichever kind it is (NIP-96 in
// nip96/, Blossom in blossom/). Implementations are immutable after
// construction and safe to use from many threads at once.
#pragma once

#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "media/upload/addresses.h"

namespace orvanta::media::upload {

struct UploadResult {
  std::string url;   // where the server stores the file
  std::string hash;  // the hash the server reports, as it reports it (may be empty)
};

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

  // A client like this one bound to another server URL, whose connections
  // (processing polls and redirects included) go only to the addresses
  // `allowAddress` allows; an empty filter allows every address.
  virtual std::unique_ptr<MediaUploader> WithCustomURL(const std::string& serverURL,
                                                       AddressFilter allowAddress) const = 0;
  std::unique_ptr<MediaUploader> WithCustomURL(const std::string& serverURL) const {
    return WithCustomURL(serverURL, {});
  }
};

}  // namespace orvanta::media::upload
