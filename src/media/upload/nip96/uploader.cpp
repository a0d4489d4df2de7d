/*
 * Sends a file as one multipart POST and turns the server's answer into an UploadResult. The file
 * is opened once; its descriptor and size serve the hash, the form fields and the body, which is
 * streamed between a prepared head and tail. An answer that is still processing moves control to a
 * polling loop, and both ways end in the same tag reader. Deletion and the probe are single
 * requests built from the same server URL and address filter. The header builders at the end are
 * free functions that sign with a key passed in, while the client reaches signing only through its
 * callback.
 */
#include "media/upload/nip96/uploader.h"

#include <charconv>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/json.h"
#include "media/upload/answers.h"
#include "media/upload/transfer.h"
#include "metrics/families.h"
#include "nostr/event.h"
#include "utils/files.h"

namespace orvanta::media::upload::nip96 {
namespace {

// Attempt k waits k seconds beforehand, except the first, so the pauses add up to 2 + 3 + ... + 10
// = 54 seconds, on top of the time the requests take.
constexpr int kProcessingAttempts = 10;

// A form-data name or file name inside its double quotes (RFC 7578). A line
// break would end the part's header line, so CR and LF go percent-encoded,
// as browsers send them.
std::string quoteEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\r' || c == '\n') {
      out += c == '\r' ? "%0D" : "%0A";
      continue;
    }
    // The backslash is escaped as well as the quote; otherwise a name ending in a backslash would
    // escape its own closing quote.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The multipart form up to the file's bytes: the first boundary and the
// file part's headers.
std::string formHead(const std::string& boundary, const std::string& fileName) {
  // The empty line ends the part's headers, so the file's first byte must follow this text
  // directly.
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         quoteEscape(fileName) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

// Everything after the file's bytes: the plain fields and the closing boundary.
std::string formTail(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& fields) {
  // In multipart the CRLF before a boundary belongs to the boundary, not to the data before it.
  // That is why each piece starts with one and nothing is added to the file's bytes or to a value.
  // Values go in unescaped, because only the boundary can end them.
  std::string tail;
  for (const auto& [name, value] : fields) {
    tail += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoteEscape(name) + "\"\r\n\r\n";
    tail += value;
  }
  tail += "\r\n--" + boundary + "--\r\n";
  return tail;
}

// What NIP-94 tags of an answer say about the stored file: "url", "m",
// "x" (the file as served), "ox" (the file as sent), "dim", "blurhash",
// "size" (dropped when it is not a byte count) and "thumb", else "image",
// for the preview. Of a repeated tag the later wins.
UploadResult fromTags(const std::vector<std::vector<std::string>>& tags) {
  UploadResult r;
  std::string image;
  for (const auto& tag : tags) {
    // The value is read from the second element, so a shorter tag has to be skipped first.
    if (tag.size() < 2) continue;
    const std::string& name = tag[0];
    const std::string& value = tag[1];
    if (name == "url") r.url = value;
    if (name == "m") r.type = value;
    if (name == "x") r.hash = value;
    if (name == "ox") r.originalHash = value;
    if (name == "dim") r.dim = value;
    if (name == "blurhash") r.blurhash = value;
    if (name == "thumb") r.thumb = value;
    if (name == "image") image = value;
    if (name == "size") {
      uint64_t n = 0;
      const char* end = value.data() + value.size();
      // The whole text must be digits that fit 64 bits: "1024" is taken, while "12kB" stops before
      // the end and a larger number reports a range error. A rejected value leaves size as it was,
      // so an earlier good one stands.
      auto [at, ec] = std::from_chars(value.data(), end, n);
      if (!value.empty() && ec == std::errc() && at == end) r.size = n;
    }
  }
  // Done after the loop so that a thumb tag wins over image whichever comes first.
  if (r.thumb.empty()) r.thumb = image;
  return r;
}

// Both public header functions end here. An empty payloadHash leaves the "payload" tag out. The
// event is stamped with the time of the call, so build a header right before the request it is
// for.
Result<std::string> nip98Header(const std::string& url, const std::string& method, const std::string& payloadHash,
                                const std::string& privkey) {
  nostr::Event ev;
  ev.kind = 27235;
  ev.created_at = static_cast<int64_t>(std::time(nullptr));
  ev.tags = {{"u", url}, {"method", method}};
  if (!payloadHash.empty()) ev.tags.push_back({"payload", payloadHash});
  return SignAuthHeader(std::move(ev), privkey);
}

}  // namespace

Uploader::Uploader(std::string serverURL, Logger& logger, GetAuthHeaderFunc getAuthHeader, Options options)
    : serverURL_(std::move(serverURL)),
      logger_(logger),
      getAuthHeader_(std::move(getAuthHeader)),
      options_(std::move(options)) {
  // waitForProcessing calls sleep without checking it, and calling an empty std::function throws,
  // so the default is filled in here. Copies made by WithCustomURL carry it along.
  if (!options_.sleep) {
    options_.sleep = [](std::chrono::seconds d, const Context& ctx) { return SleepWithContext(d, ctx); };
  }
}

std::unique_ptr<Uploader> NewUploader(std::string serverURL, Logger& logger, GetAuthHeaderFunc getAuthHeader,
                                      Options options) {
  return std::make_unique<Uploader>(std::move(serverURL), logger, std::move(getAuthHeader), std::move(options));
}

Result<UploadResult> Uploader::UploadFile(const std::string& filePath, const std::string& caption,
                                          const std::string& altText, const std::string& pubkey,
                                          const Context& ctx) const {
  // Counting around upload rather than inside it means that its many early returns are counted as
  // failures too, and that a file still processing is counted once, after the polling has ended.
  auto stored = upload(filePath, caption, altText, pubkey, ctx);
  metrics::Uploads(metrics::UploadService::kNIP96, stored.has_value()).Inc();
  return stored;
}

Result<UploadResult> Uploader::upload(const std::string& filePath, const std::string& caption,
                                      const std::string& altText, const std::string& pubkey,
                                      const Context& ctx) const {
  // source stays in scope for the whole function because fd, taken from it, is used by the hash
  // now and by the request body later.
  SourceFile source = TRY(SourceFile::Open(filePath));
  const int fd = source.fd();
  const uint64_t size = source.size();

  // The body is head + the file + tail. The NIP-98 "payload" tag carries
  // the file's hash, which servers compare with the file they received (a
  // hash of the whole form would depend on our boundary and fields).
  Sha256Stream fileHasher;
  TRY_WRAP(HashFile(fd, filePath, size, {&fileHasher}), "failed to calculate file hash");
  const std::string fileHash = fileHasher.Hex();
  auto random = TRY_WRAP(RandomBytes(30), "failed to create form file");
  // 30 random bytes give 60 hex digits, within the 70 characters multipart allows for a boundary,
  // and make a match inside the file practically impossible. Head, tail and the Content-Type
  // header must all use this same string.
  const std::string boundary = HexEncode(random);
  const std::string head = formHead(boundary, std::filesystem::path(filePath).filename().string());

  auto contentType = TRY_WRAP(utils::GetFileContentType(filePath), "failed to determine content type");
  std::vector<std::pair<std::string, std::string>> fields;
  if (!caption.empty()) fields.emplace_back("caption", caption);
  if (!altText.empty()) fields.emplace_back("alt", altText);
  // The detected type travels only in this field; the file part itself is labelled
  // application/octet-stream.
  fields.emplace_back("content_type", contentType);
  fields.emplace_back("size", std::to_string(size));
  fields.emplace_back("hash", fileHash);
  std::string tail = formTail(boundary, fields);

  HttpRequest req;
  req.method = "POST";
  req.url = serverURL_;
  req.timeout = options_.uploadTimeout;
  req.allowAddress = options_.allowAddress;
  req.headers.push_back("Content-Type: multipart/form-data; boundary=" + boundary);
  if (getAuthHeader_) {
    // The signature covers the URL and method, so these must stay equal to req.url and req.method
    // above.
    auto auth = TRY_WRAP(getAuthHeader_(serverURL_, "POST", fileHash, pubkey), "failed to create auth header");
    req.headers.push_back("Authorization: " + auth);
  }
  req.body.push_back(BodyPiece::Bytes(head));
  // The length is the size measured at opening, the same one that was hashed and put in the "size"
  // field.
  req.body.push_back(BodyPiece::File(fd, 0, size));
  req.body.push_back(BodyPiece::Bytes(std::move(tail)));
  auto resp = TRY_WRAP(Perform(req, ctx), "failed to send request");

  // 202 passes too, because the status word in the body, not the HTTP code, decides below whether
  // the file is stored, processing or refused.
  if (resp.status != 200 && resp.status != 201 && resp.status != 202) {
    return Fail(
        fmt::format("server returned non-success status: {}, body: {}", resp.status, QuoteAnswer(resp.body)));
  }
  auto parsed = TRY_WRAP(ParseNIP96UploadResponse(resp.body), "failed to parse response");
  // "processing" without a URL to poll falls through to the next check and fails as "upload
  // failed".
  if (parsed.status == "processing" && !parsed.processingURL.empty()) {
    return waitForProcessing(parsed.processingURL, ctx);
  }
  if (parsed.status != "success") return Fail("upload failed: " + QuoteAnswer(parsed.message));
  UploadResult result = fromTags(parsed.tags);
  if (result.url.empty()) return Fail("missing URL in response");
  // A server that re-encodes reports the hash of what it received as "ox";
  // one that stores the file as sent may give only "x".
  const std::string& received = result.originalHash.empty() ? result.hash : result.originalHash;
  // With neither hash reported there is nothing to compare. A mismatch does not fail the upload:
  // the result goes back with the hashes the server gave.
  if (!received.empty() && received != fileHash) {
    logger_.Warn("Server returned different hash than calculated", {{"calculated", fileHash}, {"returned", received}});
  }
  return result;
}

// Each poll ends in one of three ways: 201 finishes with a result or an error, a status of "error"
// fails, and everything else uses up an attempt. A failed request or an unreadable answer belongs
// to the last group, so a brief server fault does not lose an upload.
Result<UploadResult> Uploader::waitForProcessing(const std::string& processingURL, const Context& ctx) const {
  for (int attempt = 1; attempt <= kProcessingAttempts; ++attempt) {
    // The first poll goes out at once. When ctx ends during a pause, the sleep's error leaves the
    // loop through TRY.
    if (attempt > 1) TRY(options_.sleep(std::chrono::seconds(attempt), ctx));
    HttpRequest req;
    req.method = "GET";
    req.url = processingURL;
    req.timeout = options_.pollTimeout;
    req.allowAddress = options_.allowAddress;  // the server names the poll's URL
    // Not wrapped in TRY, since a failed poll is to be retried rather than returned.
    auto resp = Perform(req, ctx);
    if (!resp) {
      // Tells a caller's cancellation from a server fault: the first returns at once, the second
      // is logged and tried again.
      if (auto err = ctx.Err()) return Fail(*err);
      logger_.Warn("Failed to check processing status",
                    {{"url", processingURL}, ErrorField(resp.error()), {"attempt", attempt}});
      continue;
    }
    if (resp->status == 201) {
      // The server has declared the work finished, so an answer that cannot be read, or has no
      // URL, is an error here and not a reason to poll again.
      auto done = TRY_WRAP(ParseNIP96UploadResponse(resp->body), "failed to parse processing completion response");
      UploadResult result = fromTags(done.tags);
      if (result.url.empty()) return Fail("missing URL in processing completion response");
      return result;
    }
    auto parsed = ParseNIP96ProcessingStatus(resp->body);
    if (!parsed) {
      logger_.Warn("Failed to parse processing status response",
                    {ErrorField(parsed.error()), {"body", resp->body}, {"attempt", attempt}});
      continue;
    }
    if (parsed->status == "error") return Fail("processing failed: " + QuoteAnswer(parsed->message));
    logger_.Info("File processing in progress",
                  {{"url", processingURL}, {"percentage", parsed->percentage}, {"attempt", attempt}});
  }
  return Fail("processing timed out");
}

Status Uploader::DeleteFile(const std::string& fileURL, const std::string& pubkey) const {
  std::string base = serverURL_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpRequest req;
  req.method = "DELETE";
  req.url = base + "/" + BlobHashFromURL(fileURL);
  req.timeout = options_.uploadTimeout;
  req.allowAddress = options_.allowAddress;
  if (getAuthHeader_) {
    // The URL signed is the full one with the hash, not serverURL_, since that is what the request
    // asks for. The payload hash is empty because no body is sent.
    auto auth = TRY_WRAP(getAuthHeader_(req.url, "DELETE", "", pubkey), "failed to create auth header");
    req.headers.push_back("Authorization: " + auth);
  }
  // This method takes no context, so the request's own timeout is what bounds it.
  auto resp = TRY_WRAP(Perform(req, Context::Background()), "failed to send request");
  if (resp.status != 200) {
    return Fail(
        fmt::format("server returned non-success status: {}, body: {}", resp.status, QuoteAnswer(resp.body)));
  }
  return {};
}

// The bot's key is unused, as the server document is requested without Authorization.
Result<ProbeAnswer> Uploader::Probe(const std::string&, const Context& ctx) const {
  HttpRequest req;
  req.method = "GET";
  req.url = TRY(OriginOf(serverURL_)) + "/.well-known/nostr/nip96.json";
  req.timeout = kProbeTimeout;
  req.allowAddress = options_.allowAddress;
  auto resp = TRY(Perform(req, ctx));
  ProbeAnswer answer{.url = req.url, .status = resp.status, .reason = resp.reason};
  if (resp.status != 200) return answer;
  // A body that does not parse, such as an HTML page, is not returned as an error: the server did
  // answer, so it becomes a "not ready" with the reason below.
  auto doc = ParseJSON(resp.body);
  const bool names = doc && doc->is_object() &&
                     ((doc->contains("api_url") && (*doc)["api_url"].is_string() && !(*doc)["api_url"].empty()) ||
                      (doc->contains("delegated_to_url") && (*doc)["delegated_to_url"].is_string()));
  answer.ready = names;
  if (!names) answer.reason = "the answer is no NIP-96 server document (no api_url)";
  return answer;
}

std::unique_ptr<MediaUploader> Uploader::WithCustomURL(const std::string& serverURL,
                                                       AddressFilter allowAddress) const {
  // The copy shares the logger and keeps the callback, sleep and timeouts, while this client stays
  // unchanged for other threads. The given filter replaces the present one rather than narrowing
  // it.
  auto copy = std::make_unique<Uploader>(*this);
  copy->serverURL_ = serverURL;
  copy->options_.allowAddress = std::move(allowAddress);
  return copy;
}

Result<std::string> CreateNIP98AuthHeader(const std::string& url, const std::string& method,
                                          std::optional<std::string_view> payload, const std::string& privkey) {
  std::string hash;
  // No payload and an empty payload differ: nullopt gives no "payload" tag, while "" gives one,
  // because even empty input has a 64-digit SHA-256.
  if (payload) {
    hash = HexEncode(Sha256(*payload));
  }
  return nip98Header(url, method, hash, privkey);
}

Result<std::string> CreateNIP98AuthHeaderForHash(const std::string& url, const std::string& method,
                                                 const std::string& payloadHash, const std::string& privkey) {
  // The hash goes into the tag as given and is not hashed again, so passing the raw payload here
  // would sign the wrong value.
  return nip98Header(url, method, payloadHash, privkey);
}

}  // namespace orvanta::media::upload::nip96
