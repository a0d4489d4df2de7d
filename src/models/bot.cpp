/*
 * Maps bot records to database columns and to JSON in both directions. The column tables come
 * first; the JSON member tables are derived from them, with special coders added for nested or
 * checked values. FromJSON runs decodeObject over such a table and merges the input into the
 * record it is given. Bots go out as a BotView, either as a document by ToJSON or directly as text
 * by MarshalBotJSON, and these two must agree member for member. The tables are constants, so the
 * functions share no changing state.
 */
#include "models/bot.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/strings.h"
#include "models/post_schedule.h"

namespace orvanta::models {
namespace {

using J = nlohmann::ordered_json;

// ---- Column tables (table order) ----

const std::array<ColumnField<Bot>, 14> kBotColumns{{
    {"id", &Bot::ID},
    {"pubkey", &Bot::Pubkey},
    {"encrypted_privkey", &Bot::EncryptedPrivkey},
    {"name", &Bot::Name},
    {"display_name", &Bot::DisplayName},
    {"bio", &Bot::Bio},
    {"nip05", &Bot::Nip05},
    {"zap_address", &Bot::ZapAddress},
    {"profile_picture", &Bot::ProfilePicture},
    {"banner", &Bot::Banner},
    {"created_at", &Bot::CreatedAt},
    {"owner_pubkey", &Bot::OwnerPubkey},
    {"website", &Bot::Website},
    {"notify_failures", &Bot::NotifyFailures},
}};

// The column post_order is called "order" in JSON, so kPostConfigJSON below lists it as renamed.
const std::array<ColumnField<PostConfig>, 11> kPostConfigColumns{{
    {"id", &PostConfig::ID},
    {"bot_id", &PostConfig::BotID},
    {"hashtags", &PostConfig::Hashtags},
    {"interval_minutes", &PostConfig::IntervalMinutes},
    {"post_template", &PostConfig::PostTemplate},
    {"enabled", &PostConfig::Enabled},
    {"post_kind", &PostConfig::PostKind},
    {"post_order", &PostConfig::Order},
    {"recycle", &PostConfig::Recycle},
    {"schedule", &PostConfig::Schedule},
    {"jitter_minutes", &PostConfig::JitterMinutes},
}};

const std::array<ColumnField<MediaConfig>, 7> kMediaConfigColumns{{
    {"id", &MediaConfig::ID},
    {"bot_id", &MediaConfig::BotID},
    {"primary_service", &MediaConfig::PrimaryService},
    {"fallback_service", &MediaConfig::FallbackService},
    {"nip94_server_url", &MediaConfig::Nip94ServerURL},
    {"blossom_server_url", &MediaConfig::BlossomServerURL},
    {"blossom_mirrors", &MediaConfig::BlossomMirrors},
}};

const std::array<ColumnField<Relay>, 5> kRelayColumns{{
    {"id", &Relay::ID},
    {"bot_id", &Relay::BotID},
    {"url", &Relay::URL},
    {"read", &Relay::Read},
    {"write", &Relay::Write},
}};

// ---- JSON tables (key order of the JSON form) ----

// A JSON member: a plain field, or a nested value with its own coder.
template <class T>
struct JSONMember {
  // Each entry has either `field` or `decode`. Decoding prefers `decode`; encodePlain writes just
  // the entries with a field, so a member with its own coder has to be written by the ToJSON of
  // its record.
  std::string_view key;
  std::optional<FieldPtr<T>> field;
  Status (*decode)(const J& v, T& out, const std::string& path) = nullptr;
};

// The JSON form of a record lists its columns in table order, each under its
// column name, except bot_id (the owning bot is never part of the JSON), and
// then the nested members. Derived from the column table so that a field is
// named in one place. A column with a nested member of its name (its own
// coder: post_kind, checked and written only when not 1) is left to that
// member.
// Columns in `renamed` are coded by a nested member of another name.
template <class T, size_t N>
std::vector<JSONMember<T>> jsonMembers(const std::array<ColumnField<T>, N>& columns,
                                       std::initializer_list<JSONMember<T>> nested = {},
                                       std::initializer_list<std::string_view> renamed = {}) {
  // For PostConfig this gives id, hashtags, interval_minutes, post_template and enabled as plain
  // members, then the five nested ones in the order passed. A column that had both forms would be
  // listed twice, and encodePlain would write it regardless of its value.
  std::vector<JSONMember<T>> members;
  for (const auto& c : columns) {
    const bool coded = std::any_of(nested.begin(), nested.end(), [&](const auto& m) { return m.key == c.column; }) ||
                       std::find(renamed.begin(), renamed.end(), c.column) != renamed.end();
    if (c.column != "bot_id" && !coded) members.push_back({c.column, c.field});
  }
  members.insert(members.end(), nested);
  return members;
}

// Declared ahead because the two depend on each other: the tables below hold pointers to these
// functions, and some of the functions decode through the tables.
Status decodeBotPostConfig(const J& v, Bot& b, const std::string& path);
Status decodePostKind(const J& v, PostConfig& c, const std::string& path);
Status decodeOrder(const J& v, PostConfig& c, const std::string& path);
Status decodeRecycle(const J& v, PostConfig& c, const std::string& path);
Status decodeSchedule(const J& v, PostConfig& c, const std::string& path);
Status decodeJitter(const J& v, PostConfig& c, const std::string& path);
Status decodeBotMediaConfig(const J& v, Bot& b, const std::string& path);
Status decodeBotRelays(const J& v, Bot& b, const std::string& path);
Status decodeMirrors(const J& v, MediaConfig& c, const std::string& path);

// Built at start-up from the column tables. Within one source file such objects are initialised
// from top to bottom, so these must stay below the tables they read.
const std::vector<JSONMember<Bot>> kBotJSON = jsonMembers(kBotColumns, {
    {"post_config", std::nullopt, decodeBotPostConfig},
    {"media_config", std::nullopt, decodeBotMediaConfig},
    {"relays", std::nullopt, decodeBotRelays},
});
const std::vector<JSONMember<PostConfig>> kPostConfigJSON =
    jsonMembers(kPostConfigColumns,
                {{"post_kind", std::nullopt, decodePostKind},
                 {"order", std::nullopt, decodeOrder},
                 {"recycle", std::nullopt, decodeRecycle},
                 {"schedule", std::nullopt, decodeSchedule},
                 {"jitter_minutes", std::nullopt, decodeJitter}},
                {"post_order"});
// The mirrors get a coder of their own so that encodePlain skips them; ToJSON adds them when there
// are some.
const std::vector<JSONMember<MediaConfig>> kMediaConfigJSON =
    jsonMembers(kMediaConfigColumns, {{"blossom_mirrors", std::nullopt, decodeMirrors}});
const std::vector<JSONMember<Relay>> kRelayJSON = jsonMembers(kRelayColumns);

// ---- Encoding ----

template <class T>
void encodeField(J& j, std::string_view key, const T& rec, const FieldPtr<T>& field) {
  std::visit(
      [&](auto ptr) {
        // `v` has the type of the member the pointer leads to, so the branch is picked at compile
        // time for each field type. Timestamps become RFC 3339 text, and the rest convert as
        // nlohmann does it.
        const auto& v = rec.*ptr;
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Timestamp>) {
          j[std::string(key)] = v.FormatRFC3339();
        } else {
          j[std::string(key)] = v;
        }
      },
      field);
}

// The plain members; the callers write the nested ones.
template <class T>
J encodePlain(const T& rec, const std::vector<JSONMember<T>>& members) {
  // ordered_json keeps insertion order, so the keys come out in the table's order.
  J j = J::object();
  for (const auto& m : members) {
    if (m.field) encodeField(j, m.key, rec, *m.field);
  }
  return j;
}

// Compact JSON text as MarshalJSON makes it from a document: the escapes
// of nlohmann's dump (\", \\, \b, \f, \n, \r, \t, \u00xx for other control
// bytes, UTF-8 verbatim) and then <, >, &, U+2028 and U+2029 as \u escapes.
// Keys are the callers' constants and go out as they are. Text that is not
// valid UTF-8 is copied and marks the writer invalid; its caller then takes
// the document's way instead.
class TextWriter {
 public:
  // Keeps a reference, not a copy: the caller may append brackets and commas to the same string
  // between calls, and the string must outlive the writer.
  explicit TextWriter(std::string& out) : out_(out) {}

  // '{' and the first member.
  void open(std::string_view key, int64_t id) {
    // Records start with their id, so this member needs no comma, and the members after it can put
    // one in front without checking. The closing brace is left to the caller.
    out_ += '{';
    name(key);
    number(id);
  }
  void member(std::string_view key, std::string_view text) {
    out_ += ',';
    name(key);
    string(text);
  }
  void member(std::string_view key, const std::string& text) { member(key, std::string_view(text)); }
  void member(std::string_view key, int64_t n) {
    out_ += ',';
    name(key);
    number(n);
  }
  // Pass texts as std::string or string_view: a bare string literal would rather convert to bool
  // than to a string_view, and would end up here.
  void member(std::string_view key, bool b) {
    out_ += ',';
    name(key);
    out_ += b ? "true" : "false";
  }
  // A bare string value, as an array element.
  void text(std::string_view s) { string(s); }
  bool valid() const { return valid_; }

 private:
  void name(std::string_view key) {
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  void number(int64_t n) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion can't run
    // out of room and `ec` needs no check.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, end);
  }
  void string(std::string_view s);

  std::string& out_;
  bool valid_ = true;
};

// The length of the well-formed UTF-8 sequence that starts `s` (its first
// byte at or above 0x80), or 0: no overlong forms, no surrogates, nothing
// above U+10FFFF — what nlohmann's decoder accepts.
size_t utf8Sequence(std::string_view s) {
  // Goes through unsigned char because plain char may be signed, which would make bytes from 0x80
  // up compare as negative.
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    // The length is tested first, so a sequence cut off at the end of the text gives 0 instead of
    // a read past it.
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  const unsigned c = at(0);
  // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte carries the limits: after E0 it starts at A0, which bars overlong forms, and
    // after ED it ends at 9F, which bars surrogates. So E2 80 A8 gives 3, while ED A0 80 gives 0.
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // The same idea for four bytes: F0 needs at least 90, or the form is overlong, and F4 at most
    // 8F, or the value passes U+10FFFF.
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void TextWriter::string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  size_t plain = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::string_view escape;
    char control[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    size_t n = 1;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      case '<': escape = "\\u003c"; break;
      case '>': escape = "\\u003e"; break;
      case '&': escape = "\\u0026"; break;
      default:
        if (c < 0x20) {
          escape = std::string_view(control, sizeof control);
        } else if (c >= 0x80) {
          n = utf8Sequence(s.substr(i));
          if (n == 0) {
            // The scan goes on one byte further just to finish; the flag makes the caller discard
            // the whole text.
            valid_ = false;
            n = 1;
          } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                     (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
            // Reading the two bytes after the first is within bounds, since n == 3 means that
            // utf8Sequence has seen them.
            escape = s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          }
        }
    }
    if (!escape.empty()) {
      out_.append(s.data() + plain, i - plain);
      out_ += escape;
      plain = i + n;
    }
    i += n;
  }
  out_.append(s.data() + plain, s.size() - plain);
  out_ += '"';
}

// ---- Decoding ----

Error fieldTypeError(std::string_view what, const std::string& path, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", what, path, want));
}

Error valueTypeError(const J& v, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into value of type {}", JSONTypeName(v), want));
}

Status decodeScalar(const J& v, int64_t& out, const std::string& path) {
  // Must come before the is_number_integer() test, which is true for unsigned numbers as well.
  // Without the range check 9223372036854775808 would turn negative in the cast.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(fieldTypeError("number " + v.dump(), path, "int64"));
    }
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  // A number written with a fraction or exponent is refused even if its value is whole, such as
  // 5.0.
  if (v.is_number_float()) return Fail(fieldTypeError("number " + v.dump(), path, "int64"));
  return Fail(fieldTypeError(JSONTypeName(v), path, "int64"));
}

Status decodeScalar(const J& v, std::string& out, const std::string& path) {
  if (!v.is_string()) return Fail(fieldTypeError(JSONTypeName(v), path, "string"));
  out = v.get<std::string>();
  return {};
}

Status decodeScalar(const J& v, bool& out, const std::string& path) {
  if (!v.is_boolean()) return Fail(fieldTypeError(JSONTypeName(v), path, "bool"));
  out = v.get<bool>();
  return {};
}

Status decodeScalar(const J& v, Timestamp& out, const std::string& path) {
  if (!v.is_string()) return Fail(fieldTypeError(JSONTypeName(v), path, "date-time"));
  auto t = Timestamp::ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) return Fail(Error(fmt::format("json: field {}: {}", path, t.error().text())));
  out = *t;
  return {};
}

// An array of texts, replacing the list.
Status decodeScalar(const J& v, std::vector<std::string>& out, const std::string& path) {
  if (!v.is_array()) return Fail(fieldTypeError(JSONTypeName(v), path, "[]string"));
  // Collected aside and moved in at the end, so a wrong element leaves the old list untouched.
  std::vector<std::string> texts;
  texts.reserve(v.size());
  for (const J& e : v) {
    if (!e.is_string()) return Fail(fieldTypeError(JSONTypeName(e), path, "string"));
    texts.push_back(e.get<std::string>());
  }
  out = std::move(texts);
  return {};
}

template <class T>
const JSONMember<T>* findMember(const std::vector<JSONMember<T>>& members, std::string_view key) {
  // An exact match anywhere in the table goes before one that differs in case, hence two passes.
  // The pointer returned leads into a constant table and stays valid.
  for (const auto& m : members) {
    if (m.key == key) return &m;
  }
  for (const auto& m : members) {
    if (EqualFold(m.key, key)) return &m;
  }
  return nullptr;
}

// `path` names the record in errors: "Bot", or "Bot.post_config" when nested.
template <class T>
Status decodeObject(const J& j, T& out, const std::vector<JSONMember<T>>& members,
                    std::string_view typeName, const std::string& path, bool nested) {
  // Null changes nothing and is no error, at the top as well as for a nested record.
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return Fail(nested ? fieldTypeError(JSONTypeName(j), path, typeName) : valueTypeError(j, typeName));
  }
  // Only the members present are assigned, so the record keeps its earlier values for the rest.
  // Members are stored as they are met: when a later one fails, those before it are already in
  // `out`. A caller that needs all or nothing decodes into a copy, as decodeBotPostConfig does.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const JSONMember<T>* m = findMember(members, it.key());
    // Unknown keys are ignored, and a null value counts as absent, so the coders called below
    // don't see a null member.
    if (m == nullptr || it.value().is_null()) continue;
    // Uses the table's spelling, so errors name the field alike however the input wrote its key.
    std::string memberPath = path + "." + std::string(m->key);
    if (m->decode != nullptr) {
      TRY(m->decode(it.value(), out, memberPath));
      continue;
    }
    // The field is set here, because an entry without a decoder has one.
    TRY(std::visit([&](auto ptr) { return decodeScalar(it.value(), out.*ptr, memberPath); }, *m->field));
  }
  return {};
}

// `path` is the list's place in the enclosing record, or null at the top.
Status decodeRelayList(const J& v, std::vector<Relay>& out, const std::string* path) {
  if (!v.is_array()) {
    return Fail(path ? fieldTypeError(JSONTypeName(v), *path, "Relay list") : valueTypeError(v, "Relay list"));
  }
  // Elements carry no index in errors: a bad url in a bot's list is reported as Bot.relays.url,
  // whichever relay it was in.
  const std::string elementPath = path ? *path : "Relay";
  std::vector<Relay> relays;
  relays.reserve(v.size());
  for (const auto& e : v) {
    Relay r;
    // Each element starts from a fresh Relay, so members it leaves out get defaults and nothing is
    // merged from the old list. A null element passes as well and gives a default Relay.
    TRY(decodeObject(e, r, kRelayJSON, "Relay", elementPath, true));
    relays.push_back(std::move(r));
  }
  // The new list replaces the old one as a whole, and only once all its elements have decoded.
  out = std::move(relays);
  return {};
}

Status decodeBotPostConfig(const J& v, Bot& b, const std::string& path) {
  // Works on a copy of the current settings, or on defaults if there are none. {"post_config":
  // {"enabled": false}} therefore changes one setting and keeps the others, and an error leaves
  // the bot's settings as they were.
  PostConfig pc = b.PostConfig.value_or(PostConfig{});
  TRY(decodeObject(v, pc, kPostConfigJSON, "PostConfig", path, true));
  b.PostConfig = std::move(pc);
  return {};
}

Status decodePostKind(const J& v, PostConfig& c, const std::string& path) {
  // Decoded into a local first, so a refused number doesn't reach the record.
  int64_t kind = 0;
  TRY(decodeScalar(v, kind, path));
  if (kind != 1 && kind != 20) return Fail(Error(fmt::format("json: field {}: {} is neither 1 nor 20", path, kind)));
  c.PostKind = kind;
  return {};
}

Status decodeOrder(const J& v, PostConfig& c, const std::string& path) {
  std::string order;
  TRY(decodeScalar(v, order, path));
  // The stored text is compared exactly, so "Random" is refused. A value that isn't a string fails
  // earlier, with the general type error instead of kInvalidPostSetting.
  if (order != kOrderRandom && order != kOrderOldest && order != kOrderName) {
    return Fail(Error(kInvalidPostSetting, R"(order must be "random", "oldest" or "name")"));
  }
  c.Order = std::move(order);
  return {};
}

Status decodeRecycle(const J& v, PostConfig& c, const std::string& path) {
  // decodeScalar would refuse other types too, but with the general message; testing here gives
  // the error its kInvalidPostSetting kind and wording.
  if (!v.is_boolean()) return Fail(Error(kInvalidPostSetting, "recycle must be true or false"));
  return decodeScalar(v, c.Recycle, path);
}

Status decodeSchedule(const J& v, PostConfig& c, const std::string&) {
  // Stores the text that PostSchedule makes from the parsed value, not the input as it was
  // written. scheduleJSON turns that text back into JSON for answers.
  c.Schedule = TRY(PostSchedule::FromJSON(v)).Text();
  return {};
}

Status decodeJitter(const J& v, PostConfig& c, const std::string&) {
  // The type test stands first because get would convert a fraction silently. Both 0 and 30 are
  // accepted. An unsigned number too large for int64_t becomes negative in get and is refused by
  // the lower limit.
  if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 30) {
    return Fail(Error(kInvalidPostSetting, "jitter_minutes must be a whole number from 0 to 30"));
  }
  c.JitterMinutes = v.get<int64_t>();
  return {};
}

// The "schedule" member of an answer: the stored text as an object; null
// when the text is not JSON (a row edited by hand), so that every answer
// stays well-formed.
J scheduleJSON(const std::string& text) {
  auto j = ParseJSON<J>(text);
  return j ? std::move(*j) : J(nullptr);
}

Status decodeBotMediaConfig(const J& v, Bot& b, const std::string& path) {
  // Merges into a copy, with the same effect as decodeBotPostConfig: absent members stay, and an
  // error changes nothing.
  MediaConfig mc = b.MediaConfig.value_or(MediaConfig{});
  TRY(decodeObject(v, mc, kMediaConfigJSON, "MediaConfig", path, true));
  b.MediaConfig = std::move(mc);
  return {};
}

Status decodeBotRelays(const J& v, Bot& b, const std::string& path) {
  return decodeRelayList(v, b.Relays, &path);
}

// What the mirror URLs may be is the settings route's check.
Status decodeMirrors(const J& v, MediaConfig& c, const std::string& path) {
  return decodeScalar(v, c.BlossomMirrors, path);
}

}  // namespace

// The spans point into constant arrays with static storage, so callers may keep them. Their order
// is the table order.
std::span<const ColumnField<Bot>> Bot::Columns() { return kBotColumns; }
std::span<const ColumnField<PostConfig>> PostConfig::Columns() { return kPostConfigColumns; }
std::span<const ColumnField<MediaConfig>> MediaConfig::Columns() { return kMediaConfigColumns; }
std::span<const ColumnField<Relay>> Relay::Columns() { return kRelayColumns; }

BotView BotView::Of(Bot bot) {
  // The values are positional and many neighbours are strings, so a swapped pair would still
  // compile. EncryptedPrivkey is the one column of kBotColumns not carried over, which keeps it
  // out of the JSON made from a view.
  return BotView{bot.ID,          std::move(bot.Pubkey), std::move(bot.Name),
                 std::move(bot.DisplayName), std::move(bot.Bio), std::move(bot.Nip05),
                 std::move(bot.ZapAddress), std::move(bot.ProfilePicture), std::move(bot.Banner),
                 bot.CreatedAt,   std::move(bot.OwnerPubkey), std::move(bot.PostConfig),
                 std::move(bot.MediaConfig), std::move(bot.Relays), std::move(bot.Website),
                 bot.NotifyFailures};
}

J ToJSON(const BotView& v) {
  // Written out by hand instead of from kBotJSON, which serves decoding only: the view is another
  // type, puts website and notify_failures before created_at, and leaves both out when empty or
  // false.
  J j = J::object();
  j["id"] = v.ID;
  j["pubkey"] = v.Pubkey;
  j["name"] = v.Name;
  j["display_name"] = v.DisplayName;
  j["bio"] = v.Bio;
  j["nip05"] = v.Nip05;
  j["zap_address"] = v.ZapAddress;
  j["profile_picture"] = v.ProfilePicture;
  j["banner"] = v.Banner;
  if (!v.Website.empty()) j["website"] = v.Website;
  if (v.NotifyFailures) j["notify_failures"] = true;
  j["created_at"] = v.CreatedAt.FormatRFC3339();
  j["owner_pubkey"] = v.OwnerPubkey;
  if (v.PostConfig) j["post_config"] = ToJSON(*v.PostConfig);
  if (v.MediaConfig) j["media_config"] = ToJSON(*v.MediaConfig);
  if (!v.Relays.empty()) j["relays"] = v.Relays;
  return j;
}

// Writes the text without building a document first. The outcome must equal
// MarshalJSON(ToJSON(b)), since the last step may return that instead; a member added, moved or
// made optional in one of the ToJSON functions needs the same change here.
std::string MarshalBotJSON(const BotView& b) {
  std::string out;
  // Only an estimate that saves reallocations; longer texts make the string grow as usual.
  out.reserve(512 + 96 * b.Relays.size());
  TextWriter w(out);
  w.open("id", b.ID);
  w.member("pubkey", b.Pubkey);
  w.member("name", b.Name);
  w.member("display_name", b.DisplayName);
  w.member("bio", b.Bio);
  w.member("nip05", b.Nip05);
  w.member("zap_address", b.ZapAddress);
  w.member("profile_picture", b.ProfilePicture);
  w.member("banner", b.Banner);
  if (!b.Website.empty()) w.member("website", b.Website);
  if (b.NotifyFailures) w.member("notify_failures", true);
  w.member("created_at", b.CreatedAt.FormatRFC3339());
  w.member("owner_pubkey", b.OwnerPubkey);
  if (b.PostConfig) {
    const PostConfig& c = *b.PostConfig;
    // Appended past the writer, which shares the string; open() then adds the inner brace and the
    // id.
    out += R"(,"post_config":)";
    w.open("id", c.ID);
    w.member("hashtags", c.Hashtags);
    w.member("interval_minutes", c.IntervalMinutes);
    w.member("post_template", c.PostTemplate);
    w.member("enabled", c.Enabled);
    // From here on the members are left out at their default values, under the same conditions and
    // in the same order as in ToJSON(PostConfig).
    if (c.PostKind != 1) w.member("post_kind", c.PostKind);
    if (c.Order != kOrderRandom) w.member("order", c.Order);
    if (c.Recycle) w.member("recycle", true);
    if (!c.Schedule.empty()) {
      out += R"(,"schedule":)";
      // The stored schedule is parsed and written anew instead of being pasted in, so text that
      // isn't JSON comes out as null and can't break the answer around it.
      out += MarshalJSON(scheduleJSON(c.Schedule));
    }
    if (c.JitterMinutes != 0) w.member("jitter_minutes", c.JitterMinutes);
    out += '}';
  }
  if (b.MediaConfig) {
    const MediaConfig& c = *b.MediaConfig;
    out += R"(,"media_config":)";
    w.open("id", c.ID);
    w.member("primary_service", c.PrimaryService);
    w.member("fallback_service", c.FallbackService);
    w.member("nip94_server_url", c.Nip94ServerURL);
    w.member("blossom_server_url", c.BlossomServerURL);
    if (!c.BlossomMirrors.empty()) {
      out += R"(,"blossom_mirrors":[)";
      for (size_t i = 0; i < c.BlossomMirrors.size(); ++i) {
        if (i != 0) out += ',';
        w.text(c.BlossomMirrors[i]);
      }
      out += ']';
    }
    out += '}';
  }
  if (!b.Relays.empty()) {
    out += R"(,"relays":[)";
    for (size_t i = 0; i < b.Relays.size(); ++i) {
      const Relay& r = b.Relays[i];
      if (i != 0) out += ',';
      // Each relay is an object of its own that starts with its id. The bot's id is left out, as
      // jsonMembers leaves it out of kRelayJSON.
      w.open("id", r.ID);
      w.member("url", r.URL);
      w.member("read", r.Read);
      w.member("write", r.Write);
      out += '}';
    }
    out += ']';
  }
  out += '}';
  // Tested once at the end, because a bad byte in any text spoils the whole. The document's way
  // then decides how such bytes come out.
  if (!w.valid()) return MarshalJSON(ToJSON(b));
  return out;
}

J ToJSON(const PostConfig& c) {
  // Gives the five plain members; the ones below follow in the order of kPostConfigJSON's nested
  // entries, each only when it differs from its default.
  J j = encodePlain(c, kPostConfigJSON);
  if (c.PostKind != 1) j["post_kind"] = c.PostKind;
  if (c.Order != kOrderRandom) j["order"] = c.Order;
  if (c.Recycle) j["recycle"] = true;
  if (!c.Schedule.empty()) j["schedule"] = scheduleJSON(c.Schedule);
  if (c.JitterMinutes != 0) j["jitter_minutes"] = c.JitterMinutes;
  return j;
}
J ToJSON(const MediaConfig& c) {
  J j = encodePlain(c, kMediaConfigJSON);
  if (!c.BlossomMirrors.empty()) j["blossom_mirrors"] = c.BlossomMirrors;
  return j;
}
J ToJSON(const Relay& r) { return encodePlain(r, kRelayJSON); }

// The last argument marks the top level, where a value that isn't an object is reported by its
// type alone, without a field path. Values already in *out stay unless the input names them.
Status FromJSON(const J& j, Bot* out) { return decodeObject(j, *out, kBotJSON, "Bot", "Bot", false); }
Status FromJSON(const J& j, PostConfig* out) {
  return decodeObject(j, *out, kPostConfigJSON, "PostConfig", "PostConfig", false);
}
Status FromJSON(const J& j, MediaConfig* out) {
  return decodeObject(j, *out, kMediaConfigJSON, "MediaConfig", "MediaConfig", false);
}
Status FromJSON(const J& j, Relay* out) {
  return decodeObject(j, *out, kRelayJSON, "Relay", "Relay", false);
}
Status FromJSON(const J& j, std::vector<Relay>* out) {
  // Null keeps the list as it is, while an empty array clears it.
  if (j.is_null()) return {};
  return decodeRelayList(j, *out, nullptr);
}

const J* FindMember(const J& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // An exact key ends the search at once, even after a match that differs in case. Without one,
  // the last such match wins: looking for "name" in {"Name": 1, "NAME": 2} finds 2. The pointer
  // leads into `object` and is good only as long as that stays unchanged.
  const J* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (EqualFold(it.key(), key)) folded = &it.value();
  }
  return folded;
}

}  // namespace orvanta::models
