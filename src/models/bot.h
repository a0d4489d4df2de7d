// The stored records of a bot: Bot, PostConfig, MediaConfig and Relay — rows of
// the tables bots, post_config, media_config and relays. Request bodies decode
// into them; answers are written from BotView and the settings records. Plain
// values with no I/O; safe to copy, not to mutate from two threads at once.
//
// Column mapping: each record's static Columns() lists its table's columns in
// table order, each with a pointer to the member it fills. The database layer
// reads rows through this table (by name, or by position for joined rows), so
// it needs no knowledge of the records beyond it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "models/timestamp.h"

namespace orvanta::models {

// A pointer to a member of T of one of the column value types. A list of
// texts is stored as the text of a JSON array ("" when empty).
template <class T>
using FieldPtr =
    std::variant<int64_t T::*, std::string T::*, bool T::*, Timestamp T::*, std::vector<std::string> T::*>;

template <class T>
struct ColumnField {
  std::string_view column;
  FieldPtr<T> field;
};

// The orders of PostConfig::Order.
inline constexpr std::string_view kOrderRandom = "random";
inline constexpr std::string_view kOrderOldest = "oldest";
inline constexpr std::string_view kOrderName = "name";

// A posting setting whose value is out of its range; the text says why. The
// settings route shows that text after "Invalid config data: ".
inline constexpr ErrorCode kInvalidPostSetting{"invalid post setting"};

struct PostConfig {
  int64_t ID = 0;
  int64_t BotID = 0;     // never in JSON
  std::string Hashtags;  // the text of a JSON array of strings, e.g. "[]"
  int64_t IntervalMinutes = 0;
  std::string PostTemplate;
  bool Enabled = false;
  // The kind of event a scheduled image post is: 1 (a media note) or 20 (a
  // picture event). In JSON only when it is not 1, so that a bot that never
  // chose answers as before.
  int64_t PostKind = 1;
  // Which waiting file a firing posts: kOrderRandom, kOrderOldest (the
  // oldest modification time first) or kOrderName (the listing's order);
  // and whether an empty folder takes back the file archived longest ago.
  // In JSON ("order", "recycle") only when not at these defaults.
  std::string Order = "random";
  bool Recycle = false;

  // When the bot posts, in place of its interval: the text of its
  // PostSchedule (PostSchedule::Text), empty for none. Up to JitterMinutes
  // (0-30) whole minutes of random delay per firing. In JSON only when set
  // and not 0: "schedule" as an object, "jitter_minutes".
  std::string Schedule{};
  int64_t JitterMinutes = 0;

  // id, bot_id, hashtags, interval_minutes, post_template, enabled,
  // post_kind, post_order, recycle, schedule, jitter_minutes
  static std::span<const ColumnField<PostConfig>> Columns();
  bool operator==(const PostConfig&) const = default;
};

struct MediaConfig {
  int64_t ID = 0;
  int64_t BotID = 0;  // never in JSON
  std::string PrimaryService;  // "nip94" or "blossom"
  std::string FallbackService;
  std::string Nip94ServerURL;
  std::string BlossomServerURL;
  // Blossom servers asked to mirror every uploaded blob (BUD-04), in the
  // normal form of PrepareMirrorURLs (media/upload/mirrors.h). In JSON only
  // when not empty, so that a bot that never chose answers as before.
  std::vector<std::string> BlossomMirrors = {};

  // id, bot_id, primary_service, fallback_service, nip94_server_url,
  // blossom_server_url, blossom_mirrors (added to older tables)
  static std::span<const ColumnField<MediaConfig>> Columns();
  bool operator==(const MediaConfig&) const = default;
};

struct Relay {
  int64_t ID = 0;
  int64_t BotID = 0;  // never in JSON
  std::string URL;
  bool Read = false;
  bool Write = false;

  // id, bot_id, url, read, write
  static std::span<const ColumnField<Relay>> Columns();
  bool operator==(const Relay&) const = default;
};

struct Bot {
  int64_t ID = 0;
  std::string Pubkey;            // 64 lower-case hex
  std::string EncryptedPrivkey;  // in the table: only the key store's encrypted form
  std::string Name;
  std::string DisplayName;
  std::string Bio;
  std::string Nip05;
  std::string ZapAddress;
  std::string ProfilePicture;
  std::string Banner;
  Timestamp CreatedAt;
  std::string OwnerPubkey;
  std::string Website;  // the owner's web page for the bot; empty: none
  // Whether the owner gets a direct message when a run fails (and when the
  // bot posts again): true for bots made since the setting exists, false
  // for the rows that were there before.
  bool NotifyFailures = false;
  // Related data; no columns of the bots table.
  std::optional<::orvanta::models::PostConfig> PostConfig;
  std::optional<::orvanta::models::MediaConfig> MediaConfig;
  std::vector<Relay> Relays;

  // The fourteen columns of bots in table order: id, pubkey,
  // encrypted_privkey, name, display_name, bio, nip05, zap_address,
  // profile_picture, banner, created_at, owner_pubkey, website,
  // notify_failures (the last two added to older tables when the database
  // opens).
  static std::span<const ColumnField<Bot>> Columns();
  bool operator==(const Bot&) const = default;
};

// A request to create a bot: the profile fields, the owner and the keys the
// owner supplied. The private key (nsec or hex) travels only in this request,
// on its way to the key store; no stored record carries it.
struct NewBot {
  std::string Pubkey;  // empty: derived from PrivateKey, or generated with it
  std::optional<std::string> PrivateKey;
  std::string Name;
  std::string DisplayName;
  std::string Bio;
  std::string Nip05;
  std::string ZapAddress;
  std::string ProfilePicture;
  std::string Banner;
  std::string OwnerPubkey;
  std::string Website;
};

// The bot as answers show it: every field of Bot except the key, so that an
// answer cannot carry one.
struct BotView {
  int64_t ID = 0;
  std::string Pubkey;
  std::string Name;
  std::string DisplayName;
  std::string Bio;
  std::string Nip05;
  std::string ZapAddress;
  std::string ProfilePicture;
  std::string Banner;
  Timestamp CreatedAt;
  std::string OwnerPubkey;
  std::optional<::orvanta::models::PostConfig> PostConfig;
  std::optional<::orvanta::models::MediaConfig> MediaConfig;
  std::vector<Relay> Relays;
  std::string Website;
  bool NotifyFailures = false;  // in JSON only when true: older bots answer as before

  static BotView Of(Bot bot);
};

// JSON forms. Keys in field order; a bot writes "website" after "banner"
// and only when it is set, leaves out "post_config" and
// "media_config" when absent and "relays" when the list is empty;
// "created_at" is RFC 3339. BotID is never written. A Bot record has no JSON
// form: a bot is written only as its BotView, so no answer can carry a key.
nlohmann::ordered_json ToJSON(const BotView& b);
nlohmann::ordered_json ToJSON(const PostConfig& c);
nlohmann::ordered_json ToJSON(const MediaConfig& c);
nlohmann::ordered_json ToJSON(const Relay& r);

// The answer text of a bot, byte for byte MarshalJSON(ToJSON(b)), written
// straight from the fields without building a document: the answer of every
// bot read. A text that is not valid UTF-8 goes the document's way, which
// replaces its bad bytes.
std::string MarshalBotJSON(const BotView& b);

// For `nlohmann::ordered_json j = view;` and containers of records.
inline void to_json(nlohmann::ordered_json& j, const BotView& v) { j = ToJSON(v); }
inline void to_json(nlohmann::ordered_json& j, const PostConfig& v) { j = ToJSON(v); }
inline void to_json(nlohmann::ordered_json& j, const MediaConfig& v) { j = ToJSON(v); }
inline void to_json(nlohmann::ordered_json& j, const Relay& v) { j = ToJSON(v); }

// Decoding into an existing record: keys match without regard to case (an
// exact match wins; members are applied in document order), unknown keys are
// ignored, a null leaves the field unchanged, and a value of the wrong JSON
// type fails, e.g. "json: cannot unmarshal number into field Bot.name of type
// string". "created_at" must be an RFC 3339 text. A nested "post_config" or
// "media_config" decodes into the present record or a new one; "relays"
// replaces the list. A top-level null changes nothing.
Status FromJSON(const nlohmann::ordered_json& j, Bot* out);
Status FromJSON(const nlohmann::ordered_json& j, PostConfig* out);
Status FromJSON(const nlohmann::ordered_json& j, MediaConfig* out);
Status FromJSON(const nlohmann::ordered_json& j, Relay* out);
Status FromJSON(const nlohmann::ordered_json& j, std::vector<Relay>* out);

// Parses `text` as JSON (ParseJSON: nesting bounded) and decodes it as
// above; text that does not parse fails with "invalid JSON: <reason>".
template <class T>
Status DecodeJSON(std::string_view text, T* out) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  return FromJSON(*j, out);
}

// The member of `object` named `key`: the exact match if there is one, else
// the last member whose key matches without regard to case; nullptr when none
// matches or `object` is not an object. For request bodies that wrap records.
const nlohmann::ordered_json* FindMember(const nlohmann::ordered_json& object, std::string_view key);

}  // namespace orvanta::models
