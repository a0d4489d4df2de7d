// A small command-line front end to the Nostr code, driven by the node
// cross-checks against nostr-tools:
//   nostr_tool build [json]      run every event builder with the arguments in
//                                the JSON object (argument or stdin) and print
//                                one {"builder":..,"event":..} line per event
//   nostr_tool verify            read an event's JSON on stdin and print
//                                {"id":<computed id>,"valid":true|false} or {"error":..}
//   nostr_tool pubkey <hex>      print the x-only public key of a private key
//   nostr_tool nip19 encode|decode <prefix> <text>
//   nostr_tool nevent <json>     print the nevent text of {"id","relays","author","kind"}
// Failures go to stderr with exit status 1.
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "models/bot.h"
#include "nostr/event.h"
#include "nostr/events/event_manager.h"
#include "nostr/nip19.h"

namespace {

using namespace orvanta;
using nlohmann::json;

int usage() {
  std::cerr << "usage: nostr_tool build [json] | verify | pubkey <hex> | nip19 encode|decode <prefix> <text> | "
               "nevent <json>\n";
  return 2;
}

int fail(const std::string& text) {
  std::cerr << text << "\n";
  return 1;
}

std::string readStdin() { return std::string(std::istreambuf_iterator<char>(std::cin), {}); }

std::string str(const json& args, const char* key) { return args.value(key, std::string()); }

int build(const std::string& text) {
  json args = json::parse(text, nullptr, false);
  if (!args.is_object()) return fail("arguments must be a JSON object");
  const std::string privkey = str(args, "privkey");
  auto pubkey = nostr::PublicKeyFromPrivate(privkey);
  if (!pubkey) return fail("invalid private key: " + pubkey.error().text());

  auto manager = nostr::events::NewEventManager([&](const std::string& pk) -> Result<std::string> {
    if (pk != *pubkey) return Fail("key not found");
    return privkey;
  });
  const auto hashtags = args.value("hashtags", std::vector<std::string>{});
  const auto tags = args.value("tags", nostr::Tags{});

  models::Bot bot;
  bot.Pubkey = *pubkey;
  bot.Name = str(args, "name");
  bot.DisplayName = str(args, "display_name");
  bot.Bio = str(args, "bio");
  bot.Nip05 = str(args, "nip05");
  bot.ProfilePicture = str(args, "picture");
  bot.Banner = str(args, "banner");

  const std::string content = str(args, "content"), url = str(args, "media_url"), type = str(args, "media_type"),
                    hash = str(args, "media_hash"), alt = str(args, "alt_text"), title = str(args, "title"),
                    description = str(args, "description"), preview = str(args, "preview_image_url");
  const int64_t duration = args.value("duration", int64_t{0});
  const nostr::events::MediaRef media{.url = url, .type = type, .hash = hash, .alt = alt};

  const std::pair<const char*, Result<nostr::Event>> made[] = {
      {"metadata", manager->CreateAndSignMetadataEvent(bot)},
      {"text_note", manager->CreateAndSignTextNoteEvent(*pubkey, content, tags)},
      {"media", manager->CreateAndSignMediaEvent(*pubkey, content, media, hashtags)},
      {"picture", manager->CreateAndSignPictureEvent(*pubkey, {title, description, media, hashtags})},
      {"video", manager->CreateAndSignVideoEvent(*pubkey, {title, description, media, preview, duration, false, hashtags})},
      {"short_video",
       manager->CreateAndSignVideoEvent(*pubkey, {title, description, media, preview, duration, true, hashtags})},
  };
  for (const auto& [name, ev] : made) {
    if (!ev) return fail(std::string(name) + ": " + ev.error().text());
    // The event text is ours, byte for byte, so the checker sees exactly what a relay would.
    std::cout << "{\"builder\":\"" << name << "\",\"event\":" << nostr::ToJSON(*ev) << "}\n";
  }
  return 0;
}

int verify(const std::string& text) {
  auto ev = nostr::ParseEvent(text);
  if (!ev) return fail(ev.error().text());
  auto ok = nostr::CheckSignature(*ev);
  json out;
  out["id"] = nostr::ComputeID(*ev);
  if (ok) {
    out["valid"] = *ok;
  } else {
    out["error"] = ok.error().text();
  }
  std::cout << out.dump() << "\n";
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "build") return build(argc > 2 ? std::string(argv[2]) : readStdin());
  if (cmd == "verify") return verify(readStdin());
  if (cmd == "pubkey" && argc == 3) {
    auto pub = nostr::PublicKeyFromPrivate(argv[2]);
    if (!pub) return fail(pub.error().text());
    std::cout << *pub << "\n";
    return 0;
  }
  if (cmd == "nip19" && argc == 5) {
    const std::string op = argv[2];
    if (op != "encode" && op != "decode") return usage();
    auto r = op == "encode" ? nostr::EncodeBech32Key(argv[3], argv[4]) : nostr::DecodeBech32Key(argv[3], argv[4]);
    if (!r) return fail(r.error().text());
    std::cout << *r << "\n";
    return 0;
  }
  if (cmd == "nevent" && argc == 3) {
    json args = json::parse(argv[2], nullptr, false);
    if (!args.is_object()) return fail("arguments must be a JSON object");
    auto r = nostr::EncodeNevent(str(args, "id"), args.value("relays", std::vector<std::string>{}),
                                 str(args, "author"), args.value("kind", int64_t{0}));
    if (!r) return fail(r.error().text());
    std::cout << *r << "\n";
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {  // a JSON argument of the wrong type
    return fail(e.what());
  }
}
