#include "nostr/gift_wrap/gift_wrap.h"

#include <sodium.h>

#include <array>

#include <fmt/format.h>

#include "common/encoding.h"
#include "nostr/nip44/nip44.h"

namespace orvanta::nostr::gift_wrap {
namespace {

// A hex secret key that wipes itself.
struct OneTimeKey {
  std::string hex;
  OneTimeKey() = default;
  OneTimeKey(const OneTimeKey&) = delete;
  OneTimeKey& operator=(const OneTimeKey&) = delete;
  ~OneTimeKey() { sodium_memzero(hex.data(), hex.size()); }
};

// 64 hex digits, lower-cased: the form of a key in tags and events.
Result<std::string> normalKey(std::string_view key, std::string_view what) {
  std::array<unsigned char, 32> raw;
  if (!HexDecodeInto(key, raw)) return Fail(fmt::format("{} is not 64 hex digits", what));
  return HexEncode(raw);
}

// A moment up to kTimestampSpread seconds before now, drawn uniformly.
int64_t randomPast(int64_t now) {
  return now - static_cast<int64_t>(randombytes_uniform(static_cast<uint32_t>(kTimestampSpread) + 1));
}

// The rumor's JSON: an event without "sig" (NIP-59: a rumor is never signed).
// ToJSON writes sig last, so its member is cut off the end.
std::string rumorJSON(const Event& rumor) {
  std::string json = ToJSON(rumor);
  constexpr std::string_view kEmptySig = ",\"sig\":\"\"}";
  json.resize(json.size() - kEmptySig.size());
  json += '}';
  return json;
}

Result<std::string> encryptTo(std::string_view secret, std::string_view pubkey, std::string_view plaintext) {
  auto key = TRY(nip44::GetConversationKey(secret, pubkey));
  auto payload = nip44::Encrypt(plaintext, key);
  sodium_memzero(key.data(), key.size());
  return payload;
}

Result<std::string> decryptFrom(std::string_view secret, std::string_view pubkey, std::string_view payload) {
  auto key = TRY(nip44::GetConversationKey(secret, pubkey));
  auto plaintext = nip44::Decrypt(payload, key);
  sodium_memzero(key.data(), key.size());
  return plaintext;
}

// A signed layer: of the kind expected, its id the hash of its contents and
// its signature good.
Status checkSigned(const Event& ev, int kind, std::string_view what) {
  if (ev.kind != kind) return Fail(Error(kInvalidWrap, fmt::format("{} is of kind {}, not {}", what, ev.kind, kind)));
  EventHash hash;
  auto ok = CheckSignature(ev, hash);
  if (!ok || !*ok || ev.id != HexEncode(hash)) {
    return Fail(Error(kInvalidWrap, fmt::format("{} signature is invalid", what)));
  }
  return {};
}

}  // namespace

Result<Event> WrapDirectMessage(std::string_view bot_secret, std::string_view bot_pubkey,
                                std::string_view owner_pubkey, std::string_view text, int64_t now) {
  if (!IsValidUTF8(text)) return Fail(Error(kNotUTF8, "message text is not valid UTF-8"));
  auto owner = TRY(normalKey(owner_pubkey, "owner public key"));
  auto bot = TRY(normalKey(bot_pubkey, "bot public key"));
  auto derived = PublicKeyFromPrivate(bot_secret);
  if (!derived) return Fail(Error("invalid bot key"));
  if (*derived != bot) return Fail(Error("bot key does not match its public key"));

  Event rumor;
  rumor.pubkey = bot;
  rumor.created_at = now;
  rumor.kind = kChatMessageKind;
  rumor.tags = {{"p", owner}};
  rumor.content = std::string(text);
  rumor.id = ComputeID(rumor);

  Event seal;
  seal.kind = kSealKind;
  seal.created_at = randomPast(now);
  seal.content = TRY_WRAP(encryptTo(bot_secret, owner, rumorJSON(rumor)), "failed to seal the message");
  TRY_WRAP(Sign(seal, bot_secret), "failed to sign the seal");

  OneTimeKey wrapper;
  do {
    auto raw = TRY(RandomBytes(32));
    wrapper.hex = HexEncode(raw);
    sodium_memzero(raw.data(), raw.size());
  } while (!PublicKeyFromPrivate(wrapper.hex));  // a scalar outside [1, n-1]: about one in 2^128

  Event wrap;
  wrap.kind = kGiftWrapKind;
  wrap.created_at = randomPast(now);
  wrap.tags = {{"p", owner}};
  wrap.content = TRY_WRAP(encryptTo(wrapper.hex, owner, ToJSON(seal)), "failed to wrap the message");
  TRY_WRAP(Sign(wrap, wrapper.hex), "failed to sign the gift wrap");
  return wrap;
}

Result<Event> UnwrapDirectMessage(std::string_view recipient_secret, const Event& wrap) {
  TRY(checkSigned(wrap, kGiftWrapKind, "gift wrap"));
  auto seal = TRY(ParseEvent(TRY(decryptFrom(recipient_secret, wrap.pubkey, wrap.content))));
  TRY(checkSigned(seal, kSealKind, "seal"));
  if (!seal.tags.empty()) return Fail(Error(kInvalidWrap, "seal has tags"));
  auto rumor = TRY(ParseEvent(TRY(decryptFrom(recipient_secret, seal.pubkey, seal.content))));
  // NIP-17: anyone could seal a rumor that names another author.
  if (rumor.pubkey != seal.pubkey) return Fail(Error(kInvalidWrap, "rumor author is not the seal's signer"));
  if (rumor.id != ComputeID(rumor)) return Fail(Error(kInvalidWrap, "rumor id does not match its contents"));
  return rumor;
}

}  // namespace orvanta::nostr::gift_wrap
