#include "media/upload/uploaders.h"

#include <future>
#include <system_error>
#include <utility>

#include "common/strings.h"

namespace orvanta::media::upload {

Uploaders::Uploaders(const MediaUploader& nip94, const MediaUploader& blossom, Logger& logger, Options options)
    : nip94_(nip94), blossom_(blossom), logger_(logger), options_(options) {}

ChosenUploader Uploaders::ForBot(std::string_view service, const std::string& botURL) const {
  if (!botURL.empty()) return ChosenUploader(ForOwnerURL(service, botURL));
  return ChosenUploader(service == "blossom" ? blossom_ : nip94_);
}

AddressFilter Uploaders::ownerFilter() const {
  if (options_.allowPrivateAddresses) return {};
  return [](const sockaddr& address) { return IsPublicAddress(address); };
}

std::unique_ptr<MediaUploader> Uploaders::ForOwnerURL(std::string_view service, std::string url) const {
  AddressFilter allow = ownerFilter();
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

std::unique_ptr<MediaUploader> Uploaders::ForMirror(std::string server) const {
  while (server.ends_with('/')) server.pop_back();
  return blossom_.WithCustomURL(server + "/mirror", ownerFilter());
}

std::vector<MirrorResult> Uploaders::Mirror(const std::vector<std::string>& servers, const UploadResult& uploaded,
                                            const std::string& pubkey) const {
  std::vector<MirrorResult> results;
  results.reserve(servers.size());
  if (uploaded.hash.empty()) {
    // The token names the blob by its hash (BUD-11), and the answer is
    // checked against it.
    for (const std::string& s : servers) results.push_back({s, Fail("the upload reported no sha256 to mirror")});
    return results;
  }
  // At once, so that a slow mirror costs its own time-out and no more: a
  // list holds at most kMaxBlossomMirrors servers.
  auto ask = [this, &uploaded, &pubkey](const std::string& server) {
    return ForMirror(server)->MirrorBlob(uploaded.url, AsciiLower(uploaded.hash), pubkey, Context::Background());
  };
  std::vector<std::future<Result<UploadResult>>> pending;
  pending.reserve(servers.size());
  for (const std::string& s : servers) {
    try {
      pending.push_back(std::async(std::launch::async, ask, s));
    } catch (const std::system_error&) {
      // No thread to be had: this mirror is asked on the calling thread.
      std::promise<Result<UploadResult>> here;
      here.set_value(ask(s));
      pending.push_back(here.get_future());
    }
  }
  for (size_t i = 0; i < servers.size(); ++i) results.push_back({servers[i], pending[i].get()});
  return results;
}

}  // namespace orvanta::media::upload
