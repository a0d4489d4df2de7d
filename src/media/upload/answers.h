// The readers of the JSON answers media servers send: the NIP-96 upload
// answer and processing status, the Blossom blob descriptor, and the typed
// member reads they share. An answer comes from outside, so no reader lets
// an exception of the JSON library out: every failure is an error value.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvanta::media::upload {

// Reads member `key` of a JSON object: absent or null leaves `out` as it is;
// any other JSON type fails ("json: cannot unmarshal number into field
// BlossomResponse.url of type string").
Status ReadJSONString(const nlohmann::json& obj, std::string_view type, std::string_view key, std::string& out);
Status ReadJSONInt(const nlohmann::json& obj, std::string_view type, std::string_view key, int64_t& out);
// Parses `body` as a JSON object (null counts as an empty one); other
// values fail ("json: cannot unmarshal array into value of type
// BlossomResponse"), as does text that is not JSON ("invalid JSON at byte
// 7") and a number no double holds ("invalid JSON: number out of range").
Result<nlohmann::json> ParseJSONObject(std::string_view body, std::string_view type);

// An exception of the JSON library as an error: the texts of
// ParseJSONObject, or "json: <the library's reason>" for any other.
Error JSONLibraryError(const nlohmann::json::exception& e);

// Parses an answer with ParseJSONObject and hands the object to `read`
// (const nlohmann::json& → Result<T>); an exception of the JSON library
// anywhere on the way becomes the call's error (JSONLibraryError).
template <class Read>
auto ReadJSONAnswer(std::string_view body, std::string_view type, Read&& read)
    -> decltype(read(std::declval<const nlohmann::json&>())) {
  try {
    auto j = TRY(ParseJSONObject(body, type));
    return read(j);
  } catch (const nlohmann::json::exception& e) {
    return Fail(JSONLibraryError(e));
  }
}

// The most of a remote answer (a body, a server's message) that an error
// text quotes: enough to say what went wrong, too little to read a service
// out through the error.
inline constexpr size_t kMaxQuotedAnswerBytes = 200;

// `text` as an error text quotes it: whole when it has at most
// kMaxQuotedAnswerBytes bytes, else its first bytes up to that bound, cut
// before a UTF-8 sequence that would not fit whole, and "…".
std::string QuoteAnswer(std::string_view text);

// A NIP-96 upload answer, also the body of a finished processing poll (201).
struct NIP96UploadResponse {
  std::string status, message, processingURL;
  std::vector<std::vector<std::string>> tags;  // nip94_event.tags
};
Result<NIP96UploadResponse> ParseNIP96UploadResponse(std::string_view body);

// A NIP-96 processing poll's answer while the server is still at work.
struct NIP96ProcessingStatus {
  std::string status, message;
  int64_t percentage = 0;
};
Result<NIP96ProcessingStatus> ParseNIP96ProcessingStatus(std::string_view body);

// A Blossom blob descriptor (BUD-02) with the members servers add to it.
struct BlossomResponse {
  std::string status, message, url, sha256, type, blurhash, dim, paymentRequest;
  int64_t size = 0, uploaded = 0, visibility = 0;
};
Result<BlossomResponse> ParseBlossomResponse(std::string_view body);

}  // namespace orvanta::media::upload
