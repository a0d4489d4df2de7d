/*
 * Serialises, hashes, signs, checks, parses and writes events. Serialize produces the text whose
 * SHA-256 is both the event's id and the message that gets signed, so signing and checking must
 * agree on it byte for byte. appendString and appendTags serve that text and the JSON output
 * alike; a change to their escaping changes ids too. ParseEvent tries the quick scanEvent first
 * and leaves whatever that declines to ParseEventDocument. The libsecp256k1 calls share one
 * process-wide context, and secret keys are held in SecretKey while in use.
 */
#include "nostr/event.h"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <sodium.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "common/json.h"
#include "common/sha256.h"

namespace orvanta::nostr {
namespace {

using Bytes32 = EventHash;

// The secp256k1 field prime p and group order n, big-endian: BIP-340 rejects
// an x coordinate or r >= p and an s >= n.
constexpr Bytes32 kFieldPrime = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};
constexpr Bytes32 kGroupOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

bool atLeast(const unsigned char* value, const Bytes32& bound) {
  // For big-endian numbers of equal length, byte order is numeric order, so memcmp compares the
  // values. value must point to at least 32 bytes.
  return std::memcmp(value, bound.data(), bound.size()) >= 0;
}

// Both casts borrow the caller's memory: the result is valid just as long as the bytes it points
// to.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string_view view(const unsigned char* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// One context for the process. After creation it is only read, and
// libsecp256k1 allows concurrent signing and verification with a const
// context. Randomisation blinds the signing operations against side channels.
const secp256k1_context* context() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // randomisation, which writes to the context, is over before any caller gets the pointer.
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    auto seed = RandomBytes(32);
    // Without random bytes the process stops rather than going on with an unblinded context.
    if (!seed || !secp256k1_context_randomize(c, bytes(*seed))) std::abort();
    sodium_memzero(seed->data(), seed->size());
    return c;
  }();
  return ctx;
}

// Wipes the secret key and keypair on every way out.
struct SecretKey {
  Bytes32 key{};
  secp256k1_keypair keypair{};
  SecretKey() = default;
  // With copying deleted, helpers fill the caller's object by reference and the key isn't
  // duplicated by accident.
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey() {
    // sodium_memzero is used because a plain memset just before the object dies may be optimised
    // away.
    sodium_memzero(key.data(), key.size());
    sodium_memzero(&keypair, sizeof keypair);
  }
};

// Decodes a hex private key into `out` and makes its keypair. The texts name
// what is wrong without quoting the key.
Status loadSecretKey(std::string_view privkey_hex, SecretKey& out) {
  auto raw = HexDecode(privkey_hex);
  if (!raw) return Fail(raw.error());
  size_t size = raw->size();
  // Copies when the size fits exactly, since memcpy would otherwise overrun or half fill the key.
  // The size error waits until the decoded bytes have been wiped.
  if (size == out.key.size()) std::memcpy(out.key.data(), raw->data(), size);
  sodium_memzero(raw->data(), raw->size());
  if (size != out.key.size()) return Fail(fmt::format("private key must be 32 bytes, not {}", size));
  // Fails for a key of zero or one not below the group order. The bytes already in out are wiped
  // by its destructor.
  if (!secp256k1_keypair_create(context(), &out.keypair, out.key.data())) {
    return Fail("private key is out of range");
  }
  return {};
}

Result<std::string> xonlyHex(const secp256k1_keypair& keypair) {
  secp256k1_xonly_pubkey pub;
  Bytes32 out;
  // The parity output is passed as nullptr because an x-only key carries just the x coordinate.
  if (!secp256k1_keypair_xonly_pub(context(), &pub, nullptr, &keypair) ||
      !secp256k1_xonly_pubkey_serialize(context(), out.data(), &pub)) {
    return Fail("failed to derive public key");
  }
  return HexEncode(out);
}

// Covers pubkey, created_at, kind, tags and content as they are now; id and sig have no part in
// it.
Bytes32 eventHash(const Event& ev) { return Sha256(Serialize(ev)); }

// NIP-01's string escaping: the seven named escapes, other control characters
// as \u00XX, every other byte (also "/", DEL and non-ASCII UTF-8) verbatim.
void appendString(std::string& out, std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // the start of the bytes that need no escape, copied in one piece
  for (size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, a non-ASCII byte would be negative and pass for a control character;
    // the cast keeps it at 0x80 or above.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain bytes before the one to escape. For a"b the quote is at i = 1: "a" is
    // copied, run becomes 2, the escape is added, and the final append copies "b".
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kDigits[c >> 4];
        out += kDigits[c & 0x0F];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

// No spaces are written, as the hash covers these bytes. An empty tag gives [] and an empty list
// gives [] as a whole.
void appendTags(std::string& out, const Tags& tags) {
  out += '[';
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    for (size_t j = 0; j < tags[i].size(); ++j) {
      if (j > 0) out += ',';
      appendString(out, tags[i][j]);
    }
    out += ']';
  }
  out += ']';
}

// kNotUTF8 for the first text of the event that is not UTF-8.
Status checkUTF8(const Event& ev) {
  if (!IsValidUTF8(ev.content)) return Fail(Error(kNotUTF8, "event content is not valid UTF-8"));
  for (const Tag& tag : ev.tags) {
    for (const std::string& item : tag) {
      if (IsValidUTF8(item)) continue;
      // tag[0] exists, since this loop runs for tags with at least one item. The name is checked
      // first so that the message quoting it is itself valid UTF-8.
      if (!IsValidUTF8(tag[0])) return Fail(Error(kNotUTF8, "event tag name is not valid UTF-8"));
      return Fail(Error(kNotUTF8, fmt::format("event tag \"{}\" is not valid UTF-8", tag[0])));
    }
  }
  return {};
}

size_t sizeHint(const Event& ev) {
  // An estimate for reserve, not a limit: each item gets 3 bytes for its quotes and comma, while
  // escapes aren't counted and may make the string grow further.
  size_t n = 256 + ev.content.size();
  for (const auto& tag : ev.tags) {
    for (const auto& item : tag) n += item.size() + 3;
  }
  return n;
}

Error typeError(const nlohmann::json& v, std::string_view field, std::string_view type) {
  std::string got(JSONTypeName(v));
  // Numbers are quoted with their value, as the type alone wouldn't explain a range error.
  if (v.is_number()) got += " " + v.dump();
  return Error(fmt::format("json: cannot unmarshal {} into field Event.{} of type {}", got, field, type));
}

Status readString(const nlohmann::json& v, std::string_view field, std::string& out) {
  // null counts as success and leaves out untouched, so a member keeps its default and a null tag
  // item becomes an empty string.
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(typeError(v, field, "string"));
  out = v.get<std::string>();
  return {};
}

Status readInteger(const nlohmann::json& v, std::string_view field, std::string_view type, int64_t min, int64_t max,
                   int64_t& out) {
  if (v.is_null()) return {};
  // Unsigned values come first because is_number_integer is true for them as well, and
  // get<int64_t> would turn 2^63 into a negative number. min needs no test here as long as it is
  // not above 0, which holds for both callers' ranges.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) return Fail(typeError(v, field, type));
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < min || i > max) return Fail(typeError(v, field, type));
    out = i;
    return {};
  }
  // Fractions and exponent forms are floats to the JSON library, so 1.0 is refused too.
  return Fail(typeError(v, field, type));
}

Status readTags(const nlohmann::json& v, Tags& out) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return Fail(typeError(v, "tags", "[][]string"));
  out.reserve(v.size());
  for (const auto& tag : v) {
    Tag& t = out.emplace_back();
    // A null tag stays in the list as an empty one, so later tags keep their positions.
    if (tag.is_null()) continue;
    if (!tag.is_array()) return Fail(typeError(tag, "tags", "[]string"));
    t.reserve(tag.size());
    for (const auto& item : tag) TRY(readString(item, "tags", t.emplace_back()));
  }
  return {};
}

// The plain form of an event that clients send (members of the expected
// types, no null, no member twice or beyond the seven), read without a JSON
// document. nullopt wherever the full parser might read the text otherwise
// or fail; ParseEvent then hands it to that parser.
std::optional<Event> scanEvent(std::string_view json) {
  JSONScanner in(json);
  Event ev;
  if (!in.Consume('{')) return std::nullopt;
  // One bit for each member, from 1 for id to 64 for sig. A second "id" finds bit 1 set, which
  // makes ok false and sends the text to the full parser.
  unsigned seen = 0;
  auto once = [&seen](unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  };
  std::string key;
  bool first = true;
  while (!in.Consume('}')) {
    // After a comma a key must follow, so a trailing comma before the brace fails in ReadString.
    if (!first && !in.Consume(',')) return std::nullopt;
    first = false;
    if (!in.ReadString(key) || !in.Consume(':')) return std::nullopt;
    // Stays false for an unknown key, which ends the scan.
    bool ok = false;
    if (key == "id") {
      ok = once(1) && in.ReadString(ev.id);
    } else if (key == "pubkey") {
      ok = once(2) && in.ReadString(ev.pubkey);
    } else if (key == "created_at") {
      ok = once(4) && in.ReadInteger(INT64_MIN, INT64_MAX, ev.created_at);
    } else if (key == "kind") {
      int64_t kind = 0;
      ok = once(8) && in.ReadInteger(INT_MIN, INT_MAX, kind);
      // ReadInteger was given int's range, so the cast loses nothing when the read succeeds; when
      // it fails, ev is dropped.
      ev.kind = static_cast<int>(kind);
    } else if (key == "tags") {
      ok = once(16) && in.Consume('[');
      // If the opening bracket was missing, ok is false and the loop is skipped. On text that
      // breaks off, Consume fails for both the bracket and the comma, which ends the loop.
      for (bool firstTag = true; ok && !in.Consume(']'); firstTag = false) {
        if ((!firstTag && !in.Consume(',')) || !in.Consume('[')) return std::nullopt;
        Tag& tag = ev.tags.emplace_back();
        for (bool firstItem = true; !in.Consume(']'); firstItem = false) {
          if ((!firstItem && !in.Consume(',')) || !in.ReadString(tag.emplace_back())) return std::nullopt;
        }
      }
    } else if (key == "content") {
      ok = once(32) && in.ReadString(ev.content);
    } else if (key == "sig") {
      ok = once(64) && in.ReadString(ev.sig);
    }
    if (!ok) return std::nullopt;
  }
  // Text left over after the closing brace is also a matter for the full parser.
  if (!in.AtEnd()) return std::nullopt;
  return ev;
}

}  // namespace

// For pubkey "ab", created_at 1, kind 1, no tags and content "hi" this gives [0,"ab",1,1,[],"hi"].
// Field order, the leading 0 and the lack of spaces all enter the id.
std::string Serialize(const Event& ev) {
  std::string out;
  out.reserve(sizeHint(ev));
  out += "[0,";
  appendString(out, ev.pubkey);
  out += ',';
  out += std::to_string(ev.created_at);
  out += ',';
  out += std::to_string(ev.kind);
  out += ',';
  appendTags(out, ev.tags);
  out += ',';
  appendString(out, ev.content);
  out += ']';
  return out;
}

// Returns the id without storing it or comparing it with ev.id.
std::string ComputeID(const Event& ev) {
  Bytes32 hash = eventHash(ev);
  return HexEncode(hash);
}

Result<std::string> PublicKeyFromPrivate(std::string_view privkey_hex) {
  SecretKey sk;
  TRY(loadSecretKey(privkey_hex, sk));
  return xonlyHex(sk.keypair);
}

Status Sign(Event& ev, std::string_view privkey_hex) {
  // Fresh randomness for each call: signing the same event twice gives the same id but different
  // signatures.
  std::string aux = TRY_WRAP(RandomBytes(32), "failed to draw signing randomness");
  return detail::SignWithAux(ev, privkey_hex, aux);
}

Result<bool> CheckSignature(const Event& ev) {
  EventHash hash;
  return CheckSignature(ev, hash);
}

// An error means the key or signature is malformed; false means both are well formed but don't
// match the event. The hash is recomputed and ev.id is not looked at, so a caller that cares about
// the id has to compare it with hash. hash is written just before verification and stays unchanged
// on every error.
Result<bool> CheckSignature(const Event& ev, EventHash& hash) {
  // The checks and their texts follow the order in which a login reports them.
  Bytes32 pub;
  if (!HexDecodeInto(ev.pubkey, pub)) {
    // Decodes again just to find the reason: text that isn't hex, or hex of another size, such as
    // 62 digits making 31 bytes.
    auto decoded = HexDecode(ev.pubkey);
    if (!decoded) return Fail(decoded.error().wrap(fmt::format("event pubkey '{}' is invalid hex", ev.pubkey)));
    // Valid hex of any size but 32 bytes.
    return Fail(Error(fmt::format("bad pubkey byte string size (want 32, have {})", decoded->size()))
                    .wrap(fmt::format("event has invalid pubkey '{}'", ev.pubkey)));
  }
  auto badPubkey = [&](std::string reason) {
    return Fail(Error(std::move(reason)).wrap(fmt::format("event has invalid pubkey '{}'", ev.pubkey)));
  };
  // Has to come before the parse, which refuses such an x as well and would lead to the "not on
  // the curve" text.
  if (atLeast(pub.data(), kFieldPrime)) return badPubkey("invalid public key: x >= field prime");
  secp256k1_xonly_pubkey xonly;
  if (!secp256k1_xonly_pubkey_parse(context(), &xonly, pub.data())) {
    return badPubkey(fmt::format("invalid public key: x coordinate {} is not on the secp256k1 curve", HexEncode(pub)));
  }

  std::array<unsigned char, 64> sig;
  constexpr std::string_view kBadSig = "failed to parse signature";
  if (!HexDecodeInto(ev.sig, sig)) {
    auto decoded = HexDecode(ev.sig);
    if (!decoded) return Fail(decoded.error().wrap(fmt::format("signature '{}' is invalid hex", ev.sig)));
    // Valid hex of any size but 64 bytes.
    if (decoded->size() < 64) {
      return Fail(Error(fmt::format("malformed signature: too short: {} < 64", decoded->size())).wrap(kBadSig));
    }
    return Fail(Error(fmt::format("malformed signature: too long: {} > 64", decoded->size())).wrap(kBadSig));
  }
  // r is the first 32 bytes and s the last 32. The verify call would merely return 0 for values
  // out of range, so these tests turn that into an error that says why.
  if (atLeast(sig.data(), kFieldPrime)) return Fail(Error("invalid signature: r >= field prime").wrap(kBadSig));
  if (atLeast(sig.data() + 32, kGroupOrder)) return Fail(Error("invalid signature: s >= group order").wrap(kBadSig));

  hash = eventHash(ev);
  return secp256k1_schnorrsig_verify(context(), sig.data(), hash.data(), hash.size(), &xonly) == 1;
}

Result<Event> ParseEvent(std::string_view json) {
  // nullopt is no error here; the full parser decides between a result and a message.
  if (auto ev = scanEvent(json)) return std::move(*ev);
  return detail::ParseEventDocument(json);
}

Result<Event> detail::ParseEventDocument(std::string_view json) {
  nlohmann::json j = TRY(ParseJSON<nlohmann::json>(json));
  Event ev;
  // A bare null gives a default event, not a failure.
  if (j.is_null()) return ev;
  if (!j.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into value of type Event", JSONTypeName(j)));
  }
  // nlohmann::json keeps keys sorted, so with several bad members the first by name is reported,
  // not the first in the text. Unknown members are skipped.
  for (const auto& [key, v] : j.items()) {
    if (key == "id") {
      TRY(readString(v, "id", ev.id));
    } else if (key == "pubkey") {
      TRY(readString(v, "pubkey", ev.pubkey));
    } else if (key == "created_at") {
      TRY(readInteger(v, "created_at", "int64", INT64_MIN, INT64_MAX, ev.created_at));
    } else if (key == "kind") {
      // Starts from the present value so that a null kind leaves it as it was.
      int64_t kind = ev.kind;
      TRY(readInteger(v, "kind", "int", INT_MIN, INT_MAX, kind));
      ev.kind = static_cast<int>(kind);
    } else if (key == "tags") {
      TRY(readTags(v, ev.tags));
    } else if (key == "content") {
      TRY(readString(v, "content", ev.content));
    } else if (key == "sig") {
      TRY(readString(v, "sig", ev.sig));
    }
  }
  return ev;
}

namespace {

enum class Member { kID, kPubkey, kCreatedAt, kKind, kTags, kContent, kSig };

// The event's JSON object with its members in the given order.
std::string writeJSON(const Event& ev, std::initializer_list<Member> order) {
  std::string out;
  out.reserve(sizeHint(ev) + 200);
  // The first member is preceded by the opening brace and later ones by a comma, so order must not
  // be empty.
  char sep = '{';
  for (Member m : order) {
    out += sep;
    sep = ',';
    switch (m) {
      case Member::kID: out += "\"id\":"; appendString(out, ev.id); break;
      case Member::kPubkey: out += "\"pubkey\":"; appendString(out, ev.pubkey); break;
      case Member::kCreatedAt: out += "\"created_at\":" + std::to_string(ev.created_at); break;
      case Member::kKind: out += "\"kind\":" + std::to_string(ev.kind); break;
      case Member::kTags: out += "\"tags\":"; appendTags(out, ev.tags); break;
      case Member::kContent: out += "\"content\":"; appendString(out, ev.content); break;
      case Member::kSig: out += "\"sig\":"; appendString(out, ev.sig); break;
    }
  }
  out += '}';
  return out;
}

}  // namespace

std::string ToJSON(const Event& ev) {
  using enum Member;
  return writeJSON(ev, {kID, kPubkey, kCreatedAt, kKind, kTags, kContent, kSig});
}

std::string ToAuthJSON(const Event& ev) {
  using enum Member;
  // Same members as ToJSON, with kind moved to the front.
  return writeJSON(ev, {kKind, kID, kPubkey, kCreatedAt, kTags, kContent, kSig});
}

namespace detail {

Result<std::string> SchnorrSign(std::string_view msg32, std::string_view seckey32, std::string_view aux32) {
  // The library reads 32 bytes from each bare pointer, so the sizes must be checked before the
  // call.
  if (msg32.size() != 32 || seckey32.size() != 32 || aux32.size() != 32) {
    return Fail("message, secret key and auxiliary randomness must be 32 bytes each");
  }
  SecretKey sk;
  std::memcpy(sk.key.data(), seckey32.data(), 32);
  if (!secp256k1_keypair_create(context(), &sk.keypair, sk.key.data())) return Fail("private key is out of range");
  unsigned char sig[64];
  if (!secp256k1_schnorrsig_sign32(context(), sig, bytes(msg32), &sk.keypair, bytes(aux32))) {
    return Fail("failed to sign");
  }
  // Raw bytes, r followed by s, not hex.
  return std::string(view(sig, sizeof sig));
}

bool SchnorrVerify(std::string_view msg32, std::string_view xonly_pubkey32, std::string_view sig64) {
  // Wrong sizes give false, as a failed verification does. The message may have any length, since
  // its size is passed on.
  if (xonly_pubkey32.size() != 32 || sig64.size() != 64) return false;
  secp256k1_xonly_pubkey pub;
  if (!secp256k1_xonly_pubkey_parse(context(), &pub, bytes(xonly_pubkey32))) return false;
  return secp256k1_schnorrsig_verify(context(), bytes(sig64), bytes(msg32), msg32.size(), &pub) == 1;
}

Status SignWithAux(Event& ev, std::string_view privkey_hex, std::string_view aux32) {
  if (aux32.size() != 32) return Fail("auxiliary randomness must be 32 bytes");
  // Runs before the key is loaded and before ev is changed. pubkey, id and sig need no check,
  // because signing replaces them.
  TRY(checkUTF8(ev));
  SecretKey sk;
  TRY(loadSecretKey(privkey_hex, sk));
  // The id covers the pubkey, so the derived key goes in before hashing.
  ev.pubkey = TRY(xonlyHex(sk.keypair));
  Bytes32 hash = eventHash(ev);
  unsigned char sig[64];
  if (!secp256k1_schnorrsig_sign32(context(), sig, hash.data(), &sk.keypair, bytes(aux32))) {
    return Fail("failed to sign event");
  }
  // id and sig are set together after signing succeeds. If signing fails, they keep their old
  // values, though pubkey has already been replaced.
  ev.id = HexEncode(hash);
  ev.sig = HexEncode(view(sig, sizeof sig));
  return {};
}

}  // namespace detail
}  // namespace orvanta::nostr
