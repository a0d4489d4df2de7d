// Publishes events through the relay pool, driven by the node cross-check
// against a relay built on @nostr-relay/core:
//   relay_tool publish <json>   {"privkey", "relays": [urls]}: registers the
//                               relays for writing, publishes one event of
//                               every builder, two posts of the content
//                               poster and one event with a broken signature,
//                               and prints one line per event:
//                               {"builder", "event", "receipts": [{"url","accepted","message"}]}
// Failures go to stderr with exit status 1.
#include <iostream>
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/log.h"
#include "models/bot.h"
#include "nostr/event.h"
#include "nostr/events/event_manager.h"
#include "nostr/relay/manager.h"
#include "posting/poster.h"

namespace {

using namespace orvanta;
using nlohmann::json;

int fail(const std::string& text) {
  std::cerr << text << "\n";
  return 1;
}

// Starts from an explicit empty array so that no results print as [] and not as null, the value of
// a default json.
json receipts(const std::vector<nostr::relay::RelayResult>& results) {
  json out = json::array();
  for (const auto& r : results) out.push_back({{"url", r.url}, {"accepted", r.accepted}, {"message", r.message}});
  return out;
}

// The event text is parsed again so that it nests as an object; passed as a string it would come
// out quoted and escaped. dump() without an indent escapes newlines inside strings, so each event
// stays on one line.
void print(const std::string& builder, const nostr::Event& ev, const std::vector<nostr::relay::RelayResult>& r) {
  std::cout << json{{"builder", builder}, {"event", json::parse(nostr::ToJSON(ev))}, {"receipts", receipts(r)}}.dump()
            << "\n";
}

int publish(const std::string& text) {
  json args = json::parse(text, nullptr, false);
  // With exceptions turned off, malformed text parses to a discarded value, which is not an object
  // either, so this one test covers both cases.
  if (!args.is_object()) return fail("arguments must be a JSON object");
  const std::string privkey = args.value("privkey", "");
  auto pubkey = nostr::PublicKeyFromPrivate(privkey);
  if (!pubkey) return fail("invalid private key: " + pubkey.error().text());

  Logger logger(std::cerr);
  auto relays = nostr::relay::NewManager(logger);
  const auto urls = args.value("relays", std::vector<std::string>{});
  // Connect gives one status per URL, and a single failure ends the run before anything is
  // published.
  for (const auto& st : relays->Connect(urls)) {
    if (!st) return fail(st.error().text());
  }
  std::vector<models::Relay> botRelays;
  for (const auto& url : urls) {
    models::Relay r;
    r.URL = url;
    r.Read = r.Write = true;
    botRelays.push_back(std::move(r));
  }
  // The callback captures privkey and pubkey by reference, so both must outlive the event manager.
  // It hands out the key for this one public key and fails for others.
  auto events = nostr::events::NewEventManager([&](const std::string& pk) -> Result<std::string> {
    if (pk != *pubkey) return Fail("key not found");
    return privkey;
  });

  const std::string media = "https://media.example/a.jpg";
  const std::string hash(64, 'c');
  models::Bot bot;
  bot.Pubkey = *pubkey;
  bot.Name = "relay check";
  // The quote, backslash and emoji here, and the newline and U+2028 in the text note, exercise
  // string escaping, on which the event id depends.
  bot.Bio = "quote \" backslash \\ and emoji 😀";
  // Order matters: the tampered event below is copied from built[1], the text note.
  std::vector<std::pair<std::string, Result<nostr::Event>>> built;
  built.emplace_back("metadata", events->CreateAndSignMetadataEvent(bot));
  built.emplace_back("text_note", events->CreateAndSignTextNoteEvent(*pubkey, "hello\nrelay \u2028", {{"t", "x"}}));
  const nostr::events::MediaRef jpeg{.url = media, .type = "image/jpeg", .hash = hash, .alt = "alt"};
  const nostr::events::MediaRef mp4{.url = media, .type = "video/mp4", .hash = hash, .alt = "alt"};
  built.emplace_back("media", events->CreateAndSignMediaEvent(*pubkey, "media", jpeg, {"a"}));
  nostr::events::MediaRef found = jpeg;
  found.url = "";  // the picture is the URL in the description
  built.emplace_back("picture", events->CreateAndSignPictureEvent(*pubkey, {"title", "desc " + media, found, {"b"}}));
  built.emplace_back("video", events->CreateAndSignVideoEvent(
                                  *pubkey, {.title = "clip", .description = "a clip", .media = mp4, .duration = 12,
                                            .hashtags = {"c"}}));
  built.emplace_back("short_video", events->CreateAndSignVideoEvent(
                                        *pubkey, {.title = "short", .description = "a short", .media = mp4,
                                                  .previewImageURL = media, .duration = 3, .isShort = true,
                                                  .hashtags = {"d"}}));
  // Builder errors surface only here, one by one: if "video" failed, the four events before it
  // would already be published and printed. A relay's refusal does not stop the loop; it shows up
  // as accepted in the receipts.
  for (auto& [name, ev] : built) {
    if (!ev) return fail(name + ": " + ev.error().text());
    auto r = relays->Publish(Context::Background(), urls, *ev);
    if (!r) return fail(name + ": " + r.error().text());
    print(name, *ev, *r);
  }

  // The posts go through the publisher, to the same relays as a bot's list.
  posting::Publisher publisher(*relays, logger);
  posting::Poster poster(*events, publisher, logger);
  // Both tuples must have the same type for the braced list to deduce, hence the typed empty
  // optional for the video and not std::nullopt.
  for (auto [name, type, size] : {std::tuple{"post_image", "image/jpeg", std::optional(nostr::events::Dimensions{4, 3})},
                                  std::tuple{"post_video", "video/mp4", std::optional<nostr::events::Dimensions>()}}) {
    const posting::PostRequest request{
        .pubkey = *pubkey,
        .kind = posting::KindFor(type),
        .caption = "caption",
        .hashtags = {"nature", "photo"},
        .media = {.url = media, .type = type, .hash = hash, .alt = "caption", .dimensions = size},
    };
    auto out = poster.Post(request, botRelays);
    // Without an event, the outcome's error is read to explain why.
    if (!out.event) return fail(std::string(name) + ": " + out.error->text());
    print(name, *out.event, out.relays);
  }

  // A relay must refuse an event whose signature does not match.
  auto tampered = *built[1].second;
  tampered.content += " (changed)";
  // The id is recomputed to match the changed content, leaving the old signature as the only
  // mismatch. With the old id kept, a relay could refuse the event for its id and the signature
  // check would go untested.
  tampered.id = nostr::ComputeID(tampered);
  auto r = relays->Publish(Context::Background(), urls, tampered);
  if (!r) return fail("tampered: " + r.error().text());
  print("tampered", tampered, *r);
  // Zero means that every publish call ran, whatever the relays answered; the caller has to judge
  // the receipts.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // argc is tested first, so argv[1] is read only when it exists. Wrong usage exits with 2, a
  // failed run with 1.
  if (argc == 3 && std::string(argv[1]) == "publish") return publish(argv[2]);
  std::cerr << "usage: relay_tool publish <json>\n";
  return 2;
}
