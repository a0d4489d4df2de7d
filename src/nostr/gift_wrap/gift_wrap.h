// Private direct messages (NIP-17): a kind 14 chat message, sealed (kind 13,
// signed by the sender) and gift-wrapped (kind 1059, signed by a one-time
// key) with NIP-44 encryption (NIP-59). The bots write to their owners this
// way. Stateless functions over plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "nostr/event.h"

namespace orvanta::nostr::gift_wrap {

inline constexpr int kChatMessageKind = 14;
inline constexpr int kSealKind = 13;
inline constexpr int kGiftWrapKind = 1059;
// How far into the past the seal's and the wrap's created_at are drawn, so
// that relays learn nothing from them: two days, as NIP-59 advises.
inline constexpr int64_t kTimestampSpread = 2 * 24 * 60 * 60;

// UnwrapDirectMessage: a layer is not what NIP-17 allows (its kind, a bad
// signature, a seal with tags, a rumor of another author than the seal's).
inline constexpr ErrorCode kInvalidWrap{"invalid gift wrap"};

// The gift-wrapped kind 14 message `text` from the bot to the owner, ready
// to publish: the message itself (the rumor: unsigned, pubkey = the bot,
// created_at = now, one "p" tag for the owner) is sealed with the bot's key
// and wrapped with a key made for this message alone, which is not kept and
// never leaves this function. The seal's and the wrap's created_at lie at
// random up to kTimestampSpread before `now` (unix seconds). Keys are 64 hex
// digits; bot_pubkey must be the public key of bot_secret. Fails on a key
// that is not one, and with kNotUTF8 for a text that is not UTF-8. No key
// appears in an error text.
Result<Event> WrapDirectMessage(std::string_view bot_secret, std::string_view bot_pubkey,
                                std::string_view owner_pubkey, std::string_view text, int64_t now);

// The rumor inside a gift wrap addressed to the holder of recipient_secret,
// after the checks NIP-17 and NIP-59 ask for: both signatures, the kinds,
// a seal without tags, and a rumor by the seal's signer with the id its
// contents give. Decryption failures carry the nip44 sentinels.
Result<Event> UnwrapDirectMessage(std::string_view recipient_secret, const Event& wrap);

}  // namespace orvanta::nostr::gift_wrap
