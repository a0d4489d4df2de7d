/*
 * Turns a relay's text frame into an OkMessage, checking the JSON's shape before reading any
 * element.
 */
#include "nostr/ok_message.h"

#include <nlohmann/json.hpp>

namespace orvanta::nostr {

std::optional<OkMessage> ParseOkMessage(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Malformed JSON yields a discarded value, which is no array; the size check must precede the
  // indexing.
  if (!j.is_array() || j.size() < 3 || !j[0].is_string() || j[0].get_ref<const std::string&>() != "OK" ||
      !j[1].is_string() || !j[2].is_boolean()) {
    return std::nullopt;
  }
  OkMessage m;
  m.eventID = j[1].get<std::string>();
  m.answer.accepted = j[2].get<bool>();
  if (j.size() > 3 && j[3].is_string()) m.answer.message = j[3].get<std::string>();
  return m;
}

}  // namespace orvanta::nostr
