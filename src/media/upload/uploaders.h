// Uploaders: the one place that decides which media server an upload goes
// to, for the posting job and the media-server upload route alike. A bot's
// own server URL for a service comes first, the configured one otherwise;
// a URL an owner chose is held to public addresses unless the operator
// allows private ones, and so are the mirror servers that copy a bot's
// uploads. Built once by the wiring from the two clients bound
// to the configured URLs; immutable and safe to use from many threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "media/upload/media_uploader.h"
#include "media/upload/mirrors.h"

namespace orvanta::media::upload {

// The client an upload goes through: one of the configured clients
// (borrowed from the Uploaders) or one made for a URL an owner chose (owned
// here). Movable, not copyable.
class ChosenUploader {
 public:
  const MediaUploader& operator*() const { return *client_; }
  const MediaUploader* operator->() const { return client_; }

 private:
  friend class Uploaders;
  explicit ChosenUploader(const MediaUploader& configured) : client_(&configured) {}
  explicit ChosenUploader(std::unique_ptr<MediaUploader> owned) : owned_(std::move(owned)), client_(owned_.get()) {}

  std::unique_ptr<MediaUploader> owned_;
  const MediaUploader* client_;
};

struct UploadersOptions {
  // media.allow_private_addresses: URLs chosen by owners may reach
  // loopback, link-local and private addresses too (a media server on the
  // same host or network).
  bool allowPrivateAddresses = false;
};

class Uploaders {
 public:
  using Options = UploadersOptions;

  // `nip94` and `blossom` are the clients bound to the configured server
  // URLs (media.nip94.server_url, media.blossom.server_url), which are the
  // operator's and trusted; they and `logger` are borrowed and outlive this.
  Uploaders(const MediaUploader& nip94, const MediaUploader& blossom, Logger& logger, Options options = {});
  Uploaders(const Uploaders&) = delete;
  Uploaders& operator=(const Uploaders&) = delete;

  // The client of a bot's uploads to `service` ("blossom" exactly is the
  // Blossom client, every other text the NIP-96 one), whose own server URL
  // for that service is `botURL`: ForOwnerURL(service, botURL) when it is
  // set, else the configured client unchanged.
  ChosenUploader ForBot(std::string_view service, const std::string& botURL) const;

  // The client of `service` bound to `url`, a URL its owner chose. A Blossom
  // URL that does not end in "/upload" loses one trailing "/" and gains
  // "/upload" (logged as "Creating Blossom uploader with server URL" with
  // `original_url` and "Adding /upload endpoint to URL" with
  // `complete_url`); a NIP-96 URL is used unchanged. Unless private
  // addresses are allowed, the client connects to public addresses only
  // (IsPublicAddress) and an upload aimed elsewhere fails with
  // kAddressRefused.
  std::unique_ptr<MediaUploader> ForOwnerURL(std::string_view service, std::string url) const;

  // The Blossom client bound to the mirror endpoint of `server` (a server
  // URL as PrepareMirrorURLs stores it; "<server>/mirror"), held to public
  // addresses as ForOwnerURL's are: mirror servers are the owner's choice.
  std::unique_ptr<MediaUploader> ForMirror(std::string server) const;

  // Asks every server of `servers` at once to mirror the blob `uploaded`
  // (its url and hash) for the bot `pubkey`, and returns when all have
  // answered or failed, each within the Blossom client's mirror time-out:
  // one result per server, in the order given. A blob whose hash is not
  // known fails every server without a request.
  std::vector<MirrorResult> Mirror(const std::vector<std::string>& servers, const UploadResult& uploaded,
                                   const std::string& pubkey) const;

 private:
  // The filter of connections to servers an owner chose: none when private
  // addresses are allowed, else IsPublicAddress.
  AddressFilter ownerFilter() const;

  // Constant after construction.
  const MediaUploader& nip94_;
  const MediaUploader& blossom_;
  Logger& logger_;
  Options options_;
};

}  // namespace orvanta::media::upload
