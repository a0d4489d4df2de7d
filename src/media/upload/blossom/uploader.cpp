/*
 * Stores, mirrors, deletes and probes blobs on a Blossom server. Each operation builds an
 * HttpRequest, adds an Authorization header when a callback was given, sends it through Perform
 * and judges the status; upload and mirror then read the JSON answer too. The operations only read
 * the server URL, callback and options, and WithCustomURL changes them on a copy. An upload hashes
 * the file first, because its headers and its token both carry the hash. CreateBlossomAuthHeader
 * needs no Uploader: it makes a signed token from a private key.
 */
#include "media/upload/blossom/uploader.h"

#include <ctime>
#include <filesystem>
#include <map>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "media/upload/answers.h"
#include "media/upload/transfer.h"
#include "metrics/families.h"
#include "nostr/event.h"
#include "utils/files.h"

namespace orvanta::media::upload::blossom {
namespace {

// The declared type: the extension table wins over sniffing, but the file
// must be readable for either.
Result<std::string> getEnhancedContentType(const std::string& filePath) {
  // Keys are lower case, so the extension is lowered before the lookup: PHOTO.JPG is found as
  // .jpg. A listed extension keeps the table's type even when the bytes look like something else;
  // an unlisted one gets the sniffed type.
  static const std::map<std::string, std::string, std::less<>> kByExtension = {
      {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},     {".png", "image/png"},  {".gif", "image/gif"},
      {".webp", "image/webp"},    {".svg", "image/svg+xml"},   {".mp4", "video/mp4"},  {".webm", "video/webm"},
      {".mov", "video/quicktime"}, {".mp3", "audio/mpeg"},     {".wav", "audio/wav"},  {".pdf", "application/pdf"},
  };
  std::string ext = AsciiLower(utils::PathExtension(filePath));
  auto sniffed = TRY_WRAP(utils::GetFileContentType(filePath), "failed to determine content type");
  if (auto it = kByExtension.find(ext); it != kByExtension.end()) return it->second;
  return sniffed;
}

// A header value with control characters (CR and LF above all, which would
// start a header of their own) turned into spaces.
std::string headerValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    // The cast matters where char is signed: bytes of 0x80 and above would be negative, count as
    // less than 0x20 and turn each UTF-8 letter of a caption into spaces.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

// Standard Base64 turned into the URL-safe alphabet without padding, the
// form Blossom servers read an authorization token in.
std::string base64URL(std::string_view standard) {
  std::string out;
  out.reserve(standard.size());
  for (char c : standard) {
    // Padding stands only at the end, so the first '=' ends the token: "ab+/cQ==" becomes
    // "ab-_cQ".
    if (c == '=') break;
    out += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}

}  // namespace

// serverURL is the complete request target for uploads, mirrors and probes. No path is appended to
// it, so mirroring needs an instance whose URL is the server's mirror endpoint; DeleteFile uses
// only the origin. An empty getAuthHeader is allowed and leaves the Authorization header out.
Uploader::Uploader(std::string serverURL, Logger& logger, GetAuthHeaderFunc getAuthHeader, Options options)
    : serverURL_(std::move(serverURL)),
      logger_(logger),
      getAuthHeader_(std::move(getAuthHeader)),
      options_(std::move(options)) {}

std::unique_ptr<Uploader> NewUploader(std::string serverURL, Logger& logger, GetAuthHeaderFunc getAuthHeader,
                                      Options options) {
  return std::make_unique<Uploader>(std::move(serverURL), logger, std::move(getAuthHeader), std::move(options));
}

// Wraps upload so that its many early returns all pass one counter. Each call adds one, labelled
// by success, and a failure before sending, such as a file that cannot be opened, counts as well.
Result<UploadResult> Uploader::UploadFile(const std::string& filePath, const std::string& caption,
                                          const std::string& altText, const std::string& pubkey,
                                          const Context& ctx) const {
  auto stored = upload(filePath, caption, altText, pubkey, ctx);
  metrics::Uploads(metrics::UploadService::kBlossom, stored.has_value()).Inc();
  return stored;
}

Result<UploadResult> Uploader::upload(const std::string& filePath, const std::string& caption,
                                      const std::string& altText, const std::string& pubkey,
                                      const Context& ctx) const {
  logger_.Info("Uploading file to Blossom server", {{"filePath", filePath}, {"serverURL", serverURL_}});
  // Must stay in scope until Perform returns: the body piece below is given the descriptor, not
  // the file's bytes.
  SourceFile source = TRY(SourceFile::Open(filePath));
  const int fd = source.fd();
  const uint64_t size = source.size();
  Sha256Stream hasher;
  TRY_WRAP(HashFile(fd, filePath, size, {&hasher}), "failed to calculate file hash");
  const std::string hash = hasher.Hex();
  auto contentType = TRY_WRAP(getEnhancedContentType(filePath), "failed to determine content type");
  // Only the last path element is sent, which keeps local directories out of the request.
  const std::string fileName = std::filesystem::path(filePath).filename().string();
  logger_.Info("File details", {{"filename", fileName}, {"contentType", contentType}, {"size", size}, {"hash", hash}});

  HttpRequest req;
  req.method = "PUT";
  req.url = serverURL_;
  req.timeout = options_.uploadTimeout;
  req.allowAddress = options_.allowAddress;
  req.headers = {
      "Content-Type: " + headerValue(contentType),
      "X-Content-Type: " + headerValue(contentType),
      "X-File-Name: " + headerValue(fileName),
      "X-File-Size: " + std::to_string(size),
      "X-File-Hash: " + hash,
      "X-SHA-256: " + hash,
  };
  if (!caption.empty()) req.headers.push_back("X-Caption: " + headerValue(caption));
  if (!altText.empty()) req.headers.push_back("X-Alt: " + headerValue(altText));
  if (getAuthHeader_) {
    // The token is requested for the hash of the bytes to be sent, so this has to follow the
    // hashing. If the callback fails, nothing has been sent yet.
    auto auth = TRY_WRAP(getAuthHeader_(serverURL_, "PUT", hash, pubkey, "Upload " + fileName),
                         "failed to create auth header");
    req.headers.push_back("Authorization: " + auth);
  }
  // This is the same range HashFile was given; sending any other would no longer match X-SHA-256
  // and the token.
  req.body.push_back(BodyPiece::File(fd, 0, size));

  logger_.Info("Sending raw binary request to Blossom server", {{"contentType", contentType}, {"contentLength", size}});
  auto resp = TRY_WRAP(Perform(req, ctx), "failed to send request");
  logger_.Info("Received response from server", {{"statusCode", resp.status}, {"body", resp.body}});

  // 202 passes as well, but the answer must still name a url below, or the upload ends as a
  // failure.
  if (resp.status != 200 && resp.status != 201 && resp.status != 202) {
    return Fail(
        fmt::format("server returned non-success status: {}, body: {}", resp.status, QuoteAnswer(resp.body)));
  }
  // A blob descriptor carries no "status"; some servers add one, and only
  // a "status" other than "success" reports a failure.
  auto answer = TRY_WRAP(ParseBlossomResponse(resp.body), "failed to parse response");
  if (!answer.status.empty() && answer.status != "success") {
    return Fail("upload failed: " + QuoteAnswer(answer.message));
  }
  // A missing url is read as an empty string, so an answer of {} or null gets this far without an
  // error.
  if (answer.url.empty()) return Fail("upload failed: the answer names no url");
  logger_.Info("Upload successful",
                {{"url", answer.url}, {"hash", answer.sha256}, {"dimensions", answer.dim}, {"size", answer.size}});
  // These are the server's statements, not local values; hash and type are empty when the answer
  // omits them.
  UploadResult result{.url = answer.url, .hash = answer.sha256, .type = answer.type};
  // The target is unsigned, so a negative size must not reach the cast: -1 would become the
  // largest 64-bit value.
  if (answer.size > 0) result.size = static_cast<uint64_t>(answer.size);
  return result;
}

// Asks the server to fetch blobURL itself, so no file is read or sent from here. sha256 is the
// hash the caller expects: it goes into the token and is compared with the answer's before success
// is reported.
Result<UploadResult> Uploader::MirrorBlob(const std::string& blobURL, const std::string& sha256,
                                          const std::string& pubkey, const Context& ctx) const {
  HttpRequest req;
  req.method = "PUT";
  req.url = serverURL_;
  req.timeout = options_.mirrorTimeout;
  req.allowAddress = options_.allowAddress;
  req.headers = {"Content-Type: application/json"};
  // The token of an upload: a mirror stores the blob as an upload would
  // (BUD-11: t "upload", x the blob's hash, server this one).
  if (getAuthHeader_) {
    auto auth = TRY_WRAP(getAuthHeader_(serverURL_, "PUT", sha256, pubkey, "Mirror " + sha256),
                         "failed to create auth header");
    req.headers.push_back("Authorization: " + auth);
  }
  req.body.push_back(BodyPiece::Bytes(nlohmann::json{{"url", blobURL}}.dump()));
  auto resp = TRY_WRAP(Perform(req, ctx), "failed to send request");
  // The accepted statuses differ from an upload's: 202 is a failure here.
  if (resp.status != 200 && resp.status != 201) {
    return Fail(
        fmt::format("server returned non-success status: {}, body: {}", resp.status, QuoteAnswer(resp.body)));
  }
  auto answer = TRY_WRAP(ParseBlossomResponse(resp.body), "failed to parse response");
  if (!answer.status.empty() && answer.status != "success") {
    return Fail("mirror failed: " + QuoteAnswer(answer.message));
  }
  // The URL goes into events as a fallback of the post's media: one that is
  // no web address (or that a space would split in an imeta entry) is none.
  auto url = boost::urls::parse_absolute_uri(answer.url);
  // url is tested first because the later terms dereference it. The authority check refuses text
  // such as "https:file", which has the right scheme but no host part.
  const bool web = url && (url->scheme_id() == boost::urls::scheme::http ||
                           url->scheme_id() == boost::urls::scheme::https) && url->has_authority();
  if (!web) return Fail("mirror failed: the answer names no http(s) url");
  // Hex digits may come in either case, so both sides are lowered: "AB12" matches "ab12". An
  // answer without a sha256 does not match a hash the caller gave.
  if (AsciiLower(answer.sha256) != AsciiLower(sha256)) {
    return Fail("mirror failed: the answer's sha256 is " + QuoteAnswer(answer.sha256) + ", not the blob's");
  }
  UploadResult result{.url = answer.url, .hash = AsciiLower(answer.sha256), .type = answer.type};
  if (answer.size > 0) result.size = static_cast<uint64_t>(answer.size);
  return result;
}

// The host in fileURL plays no part: only the blob's hash is taken from it, and the request goes
// to this uploader's server. The server URL's own path is dropped, so with /upload configured the
// target is /HASH, not /upload/HASH.
Status Uploader::DeleteFile(const std::string& fileURL, const std::string& pubkey) const {
  const std::string origin = TRY(OriginOf(serverURL_));
  const std::string hash = BlobHashFromURL(fileURL);
  HttpRequest req;
  req.method = "DELETE";
  req.url = origin + "/" + hash;
  req.timeout = options_.uploadTimeout;
  req.allowAddress = options_.allowAddress;
  if (getAuthHeader_) {
    auto auth = TRY_WRAP(getAuthHeader_(req.url, "DELETE", hash, pubkey, "Delete " + hash),
                         "failed to create auth header");
    req.headers.push_back("Authorization: " + auth);
  }
  // There is no Context parameter, so the caller cannot cancel; the request's timeout is the limit
  // set here.
  auto resp = TRY_WRAP(Perform(req, Context::Background()), "failed to send request");
  if (resp.status != 200 && resp.status != 204) {
    return Fail(
        fmt::format("server returned non-success status: {}, body: {}", resp.status, QuoteAnswer(resp.body)));
  }
  return {};
}

// A refusal is a result, not an error: a 413 comes back with ready false, its status and its
// reason. The call itself fails only when the auth header or the exchange does.
Result<ProbeAnswer> Uploader::Probe(const std::string& pubkey, const Context& ctx) const {
  // BUD-06: would an upload of this hash, type and size be taken? The hash
  // is of no real file; servers judge the headers and the authorization.
  constexpr std::string_view kSomeHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  HttpRequest req;
  req.method = "HEAD";
  req.url = serverURL_;
  req.timeout = kProbeTimeout;
  req.allowAddress = options_.allowAddress;
  req.headers = {"X-SHA-256: " + std::string(kSomeHash), "X-Content-Type: image/jpeg", "X-Content-Length: 1048576"};
  if (getAuthHeader_) {
    // The token names PUT although the request is a HEAD, because the question is about an upload.
    auto auth = TRY_WRAP(getAuthHeader_(req.url, "PUT", std::string(kSomeHash), pubkey, "Upload check"),
                         "failed to create auth header");
    req.headers.push_back("Authorization: " + auth);
  }
  auto resp = TRY(Perform(req, ctx));
  // Integer division maps 200 to 299 to 2, so 204 is ready while 302 and 402 are not.
  return ProbeAnswer{.url = req.url, .status = resp.status, .ready = resp.status / 100 == 2, .reason = resp.reason};
}

std::unique_ptr<MediaUploader> Uploader::WithCustomURL(const std::string& serverURL,
                                                       AddressFilter allowAddress) const {
  // The copy keeps the callback, logger and timeouts, and the original stays as it was. The given
  // filter replaces the old one; the two are not combined.
  auto copy = std::make_unique<Uploader>(*this);
  copy->serverURL_ = serverURL;
  copy->options_.allowAddress = std::move(allowAddress);
  return copy;
}

Result<std::string> CreateBlossomAuthHeader(const std::string& fullURL, const std::string& method,
                                            const std::string& privkey, const std::string& blobHash,
                                            const std::string& description) {
  // Stays the whole fullURL when that cannot be parsed or has no path. A path of /upload gives
  // "upload", and a bare / gives an empty string.
  std::string endpoint = fullURL;
  std::string host;
  if (auto u = boost::urls::parse_uri_reference(fullURL)) {
    // The host comes without its port and in lower case, so differences in typing do not change
    // the server tag.
    host = AsciiLower(std::string_view(u->encoded_host()));
    if (!u->path().empty()) {
      endpoint = u->path();
      if (endpoint.starts_with('/')) endpoint.erase(0, 1);
    }
  }
  // The token lives 300 seconds, so it should be made just before use: one made at 1000 expires at
  // 1300.
  const int64_t expiration = static_cast<int64_t>(std::time(nullptr)) + 300;
  // DELETE is tested first, so a blob path that happens to contain "list" still gets a delete
  // token. Otherwise the endpoint decides: "list/ab12" gives list, while "upload" and "mirror"
  // give upload.
  std::string op = method == "DELETE"                            ? "delete"
                   : endpoint.find("list") != std::string::npos ? "list"
                                                                 : "upload";
  nostr::Event ev;
  ev.kind = 24242;
  ev.created_at = static_cast<int64_t>(std::time(nullptr));
  // Servers show the content to explain what the token allows.
  ev.content = !description.empty() ? description
               : op == "delete"     ? "Delete blob"
               : op == "list"       ? "List blobs"
                                    : "Upload blob";
  ev.tags = {{"t", op}, {"u", endpoint}, {"method", method}, {"expiration", std::to_string(expiration)}};
  // The server tag binds the token to this server, so that one leaked from
  // it cannot be spent on another.
  if (!host.empty()) ev.tags.push_back({"server", host});
  // Servers that check authorization accept an upload only when an "x" tag
  // names the SHA-256 of the body (BUD-02).
  if (!blobHash.empty()) ev.tags.push_back({"x", blobHash});
  // The tags must be complete by now, since the signature covers them; ev is moved from and must
  // not be used afterwards.
  auto header = TRY(SignAuthHeader(std::move(ev), privkey));
  constexpr std::string_view kScheme = "Nostr ";
  // Relies on the signed header starting with the six characters of the scheme: they are cut off
  // so that only the token is converted, then put back.
  return std::string(kScheme) + base64URL(std::string_view(header).substr(kScheme.size()));
}

}  // namespace orvanta::media::upload::blossom
