// A command-line front end to the media upload clients, driven by the node
// cross-checks against nostr-tools:
//   media_tool upload nip96|blossom <server URL> <file> <privkey> [caption] [alt]
//       uploads the file, signing as the key's owner, and prints {"url":..,"hash":..}
//   media_tool nip98 <url> <method> <privkey>     prints a NIP-98 header over the
//       payload read from stdin (no "payload" tag when stdin is empty)
//   media_tool blossom-auth <url> <method> <privkey> [sha256]  prints a kind 24242 header
// Failures go to stderr with exit status 1.
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "media/upload/blossom/uploader.h"
#include "media/upload/nip96/uploader.h"
#include "nostr/event.h"

namespace {

using namespace orvanta;
namespace nip96 = orvanta::media::upload::nip96;
namespace blossom = orvanta::media::upload::blossom;

int usage() {
  std::cerr << "usage: media_tool upload nip96|blossom <url> <file> <privkey> [caption] [alt] | "
               "nip98 <url> <method> <privkey> | blossom-auth <url> <method> <privkey> [sha256]\n";
  return 2;
}

int print(const Result<std::string>& r) {
  if (!r) {
    std::cerr << r.error().text() << "\n";
    return 1;
  }
  std::cout << *r << "\n";
  return 0;
}

int upload(const std::vector<std::string>& a) {
  if (a.size() < 5) return usage();
  const std::string privkey = a[4];
  auto pubkey = nostr::PublicKeyFromPrivate(privkey);
  if (!pubkey) return print(Fail(pubkey.error()));
  Logger logger(std::cerr);
  std::unique_ptr<media::upload::MediaUploader> client;
  if (a[1] == "nip96") {
    client = nip96::NewUploader(a[2], logger, [&](const std::string& url, const std::string& method,
                                                   const std::string& hash, const std::string& pk) -> Result<std::string> {
      if (pk != *pubkey) return Fail("key not found");
      return nip96::CreateNIP98AuthHeaderForHash(url, method, hash, privkey);
    });
  } else if (a[1] == "blossom") {
    client = blossom::NewUploader(a[2], logger, [&](const std::string& url, const std::string& method,
                                                     const std::string& hash, const std::string& pk,
                                                     const std::string& description) -> Result<std::string> {
      if (pk != *pubkey) return Fail("key not found");
      return blossom::CreateBlossomAuthHeader(url, method, privkey, hash, description);
    });
  } else {
    return usage();
  }
  auto r = client->UploadFile(a[3], a.size() > 5 ? a[5] : "", a.size() > 6 ? a[6] : "", *pubkey);
  if (!r) return print(Fail(r.error()));
  return print(nlohmann::json{{"url", r->url}, {"hash", r->hash}}.dump());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return usage();
  if (a[0] == "upload") return upload(a);
  if (a[0] == "nip98" && a.size() == 4) {
    std::string payload(std::istreambuf_iterator<char>(std::cin), {});
    std::optional<std::string_view> p;
    if (!payload.empty()) p = payload;
    return print(nip96::CreateNIP98AuthHeader(a[1], a[2], p, a[3]));
  }
  if (a[0] == "blossom-auth" && (a.size() == 4 || a.size() == 5)) {
    return print(blossom::CreateBlossomAuthHeader(a[1], a[2], a[3], a.size() == 5 ? a[4] : ""));
  }
  return usage();
}
