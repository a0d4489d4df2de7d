/*
 * Turns the JSON body of a media server's reply into a plain struct, or into an error that says
 * what was wrong with it. The public Parse functions pass the body to ReadJSONAnswer with a label
 * and a reader; it parses the text, checks that the root is an object and calls the reader. A
 * reader starts from a default struct, fills it member by member and stops at the first failure,
 * so a caller gets a full result or an error. QuoteAnswer stands apart and shortens remote text
 * for error messages.
 */
#include "media/upload/answers.h"

#include <fmt/format.h>

namespace orvanta::media::upload {
namespace {

// These labels appear in error texts only, in front of the member's name; no lookup depends on
// them.
constexpr std::string_view kUploadType = "NIP96UploadResponse";
constexpr std::string_view kStatusType = "ProcessingStatus";
constexpr std::string_view kBlossomType = "BlossomResponse";

// Integers and floating values share the default branch, so 7, -7 and 7.5 are each reported as
// "number".
std::string_view jsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
  }
}

Error fieldTypeError(const nlohmann::json& v, std::string_view type, std::string_view key, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", jsonTypeName(v), type, key, want));
}

Result<NIP96UploadResponse> readUploadResponse(const nlohmann::json& j) {
  NIP96UploadResponse r;
  TRY(ReadJSONString(j, kUploadType, "status", r.status));
  TRY(ReadJSONString(j, kUploadType, "message", r.message));
  TRY(ReadJSONString(j, kUploadType, "processing_url", r.processingURL));
  auto ev = j.find("nip94_event");
  // The event is optional: without it the answer is returned with the strings read so far and no
  // tags.
  if (ev == j.end() || ev->is_null()) return r;
  if (!ev->is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into field {}.nip94_event of type object", ev->type_name(),
                            kUploadType));
  }
  // The content is read for its type alone: a number there fails the answer, while a string is
  // dropped on return.
  std::string content;
  TRY(ReadJSONString(*ev, "NIP94Event", "content", content));
  auto tags = ev->find("tags");
  if (tags == ev->end() || tags->is_null()) return r;
  auto tagError = [](const nlohmann::json& v, std::string_view want) {
    return Fail(fmt::format("json: cannot unmarshal {} into field NIP94Event.tags of type {}", v.type_name(), want));
  };
  if (!tags->is_array()) return tagError(*tags, "[][]string");
  for (const auto& tag : *tags) {
    // The row is added before its value is checked, so a null tag leaves an empty row and
    // positions match the server's array: [["dim","1x1"],null] gives two rows, the second empty.
    // Code that reads a row's first item must check that there is one.
    std::vector<std::string>& out = r.tags.emplace_back();
    if (tag.is_null()) continue;
    if (!tag.is_array()) return tagError(tag, "[]string");
    for (const auto& item : tag) {
      if (!item.is_string()) return tagError(item, "string");
      out.push_back(item.get<std::string>());
    }
  }
  return r;
}

Result<NIP96ProcessingStatus> readProcessingStatus(const nlohmann::json& j) {
  NIP96ProcessingStatus r;
  TRY(ReadJSONString(j, kStatusType, "status", r.status));
  TRY(ReadJSONString(j, kStatusType, "message", r.message));
  // A missing percentage keeps the default 0, so 0 can mean no progress or no figure.
  TRY(ReadJSONInt(j, kStatusType, "percentage", r.percentage));
  return r;
}

Result<BlossomResponse> readBlossomResponse(const nlohmann::json& j) {
  BlossomResponse r;
  // The tables point into r, so r must stay in place while the loops run. Their order decides
  // which error is reported when several members are wrong: a bad status hides a bad url.
  const std::pair<std::string_view, std::string*> kStrings[] = {
      {"status", &r.status}, {"message", &r.message},   {"url", &r.url}, {"sha256", &r.sha256},
      {"type", &r.type},     {"blurhash", &r.blurhash}, {"dim", &r.dim}, {"payment_request", &r.paymentRequest}};
  for (const auto& [key, out] : kStrings) TRY(ReadJSONString(j, kBlossomType, key, *out));
  const std::pair<std::string_view, int64_t*> kInts[] = {
      {"size", &r.size}, {"uploaded", &r.uploaded}, {"visibility", &r.visibility}};
  for (const auto& [key, out] : kInts) TRY(ReadJSONInt(j, kBlossomType, key, *out));
  return r;
}

}  // namespace

Status ReadJSONString(const nlohmann::json& obj, std::string_view type, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(fieldTypeError(*it, type, key, "string"));
  out = it->get<std::string>();
  return {};
}

Status ReadJSONInt(const nlohmann::json& obj, std::string_view type, std::string_view key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return {};
  }
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return {};
  }
  // A number written with a fraction is a float to the parser, so 50.0 is refused although its
  // value is whole.
  return Fail(fieldTypeError(*it, type, key, "int"));
}

Result<nlohmann::json> ParseJSONObject(std::string_view body, std::string_view type) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // Not only syntax: a number beyond a double's range ("1e999") is an
    // out_of_range thrown by the parser.
    return Fail(JSONLibraryError(e));
  }
  // With an empty object the readers' lookups find nothing, so each member simply counts as
  // absent.
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into value of type {}", jsonTypeName(j), type));
  }
  return j;
}

Error JSONLibraryError(const nlohmann::json::exception& e) {
  // Only the position is kept, because the library's own syntax message can quote the input.
  if (const auto* syntax = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
    return Error(fmt::format("invalid JSON at byte {}", syntax->byte));
  }
  constexpr int kNumberOverflow = 406;  // out_of_range.406: a number no double holds
  if (e.id == kNumberOverflow) return Error("invalid JSON: number out of range");
  std::string_view what = e.what();
  // Drop the library's "[json.exception.type_error.302] " tag.
  if (auto end = what.find("] "); what.starts_with('[') && end != std::string_view::npos) what.remove_prefix(end + 2);
  return Error("json: " + std::string(what));
}

std::string QuoteAnswer(std::string_view text) {
  if (text.size() <= kMaxQuotedAnswerBytes) return std::string(text);
  // The text is longer than the bound here, so text[cut] is in range. If a three-byte character
  // fills offsets 199 to 201, text[200] is a continuation byte; one step back reaches its first
  // byte, and 199 bytes are kept.
  size_t cut = kMaxQuotedAnswerBytes;
  // Back to the start of the sequence the bound falls in (at most three
  // continuation bytes; text that is not UTF-8 is cut where it is).
  for (size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = kMaxQuotedAnswerBytes;
  // The ellipsis comes on top of the bound: its three UTF-8 bytes can make the result 203 bytes
  // long.
  return std::string(text.substr(0, cut)) + "\u2026";
}

Result<NIP96UploadResponse> ParseNIP96UploadResponse(std::string_view body) {
  return ReadJSONAnswer(body, kUploadType, readUploadResponse);
}

Result<NIP96ProcessingStatus> ParseNIP96ProcessingStatus(std::string_view body) {
  return ReadJSONAnswer(body, kStatusType, readProcessingStatus);
}

Result<BlossomResponse> ParseBlossomResponse(std::string_view body) {
  return ReadJSONAnswer(body, kBlossomType, readBlossomResponse);
}

}  // namespace orvanta::media::upload
