// The mirror servers of a bot's uploads: the URLs an owner may list
// (Blossom servers that copy each uploaded blob from where it was stored,
// BUD-04) and what asking one of them gave. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "media/upload/media_uploader.h"

namespace orvanta::media::upload {

// The most mirror servers one bot may list.
inline constexpr size_t kMaxBlossomMirrors = 5;

// A mirror list that cannot be stored as given; the text says why.
inline constexpr ErrorCode kInvalidMirrors{"invalid mirror list"};

// `url` in the form a server list compares and stores it: an http or https
// URL with a host, scheme and host in lower case, the scheme's default port
// dropped, no trailing "/" and no fragment. "HTTPS://Cdn.Example:443/" is
// "https://cdn.example". Fails (kInvalidMirrors) for anything else, a URL
// with user information (it would be a secret in every log line) or a query
// (the mirror endpoint's path follows the URL) included.
Result<std::string> NormalizeServerURL(std::string_view url);

// The list as stored: each URL normalised, at most kMaxBlossomMirrors, no
// two the same once normalised. Fails with kInvalidMirrors.
Result<std::vector<std::string>> PrepareMirrorURLs(const std::vector<std::string>& urls);

// What one mirror server did with a blob: the server as the bot lists it
// and what it stored, or why it did not.
struct MirrorResult {
  std::string server;
  Result<UploadResult> stored;
};

}  // namespace orvanta::media::upload
