#include "media/upload/uploaders.h"

#include <utility>

namespace orvanta::media::upload {

Uploaders::Uploaders(const MediaUploader& nip94, const MediaUploader& blossom, Logger& logger, Options options)
    : nip94_(nip94), blossom_(blossom), logger_(logger), options_(options) {}

ChosenUploader Uploaders::ForBot(std::string_view service, const std::string& botURL) const {
  if (!botURL.empty()) return ChosenUploader(ForOwnerURL(service, botURL));
  return ChosenUploader(service == "blossom" ? blossom_ : nip94_);
}

std::unique_ptr<MediaUploader> Uploaders::ForOwnerURL(std::string_view service, std::string url) const {
  AddressFilter allow;
  if (!options_.allowPrivateAddresses) allow = [](const sockaddr& address) { return IsPublicAddress(address); };
  if (service != "blossom") return nip94_.WithCustomURL(url, std::move(allow));
  // Owners name a Blossom server by its address; uploads go to its BUD-02
  // "/upload" endpoint.
  logger_.Info("Creating Blossom uploader with server URL", {{"original_url", url}});
  if (!url.ends_with("/upload")) {
    if (url.ends_with('/')) url.pop_back();
    url += "/upload";
    logger_.Info("Adding /upload endpoint to URL", {{"complete_url", url}});
  }
  return blossom_.WithCustomURL(url, std::move(allow));
}

}  // namespace orvanta::media::upload
