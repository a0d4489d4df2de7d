// Gift-wrapped direct messages: what each layer holds, that the owner's key
// opens them, and that the checks of unwrapping refuse forged layers.
#include "nostr/gift_wrap/gift_wrap.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/encoding.h"
#include "nostr/nip44/nip44.h"

namespace orvanta::nostr::gift_wrap {
namespace {

// Three fixed parties: the bot sends, the owner receives, and the stranger plays both another
// recipient and the signer of hand-made layers.
constexpr std::string_view kBotSecret = "0000000000000000000000000000000000000000000000000000000000000003";
constexpr std::string_view kOwnerSecret = "67d3c9d11118bf9c15eb5a18290db7239a217fd28552cd2de8a8a0332cdef733";
constexpr std::string_view kStrangerSecret = "0bea04d5b39168fd61d18f5260cc36dbb10d55df6da8a59b50fe089863bafb4a";
// A fixed clock, so the tests can compare dates exactly or against fixed bounds.
constexpr int64_t kNow = 1766000000;

std::string pub(std::string_view secret) { return PublicKeyFromPrivate(secret).value(); }

// A failed wrap is recorded as a test failure and gives an empty Event, so the caller still runs
// on and may report further failures.
Event wrapFromBot(std::string_view text) {
  auto wrap = WrapDirectMessage(kBotSecret, pub(kBotSecret), pub(kOwnerSecret), text, kNow);
  EXPECT_TRUE(wrap.has_value()) << wrap.error().text();
  return wrap.value_or(Event{});
}

// One layer opened by hand, as a client reads it.
Event open(std::string_view secret, const Event& outer) {
  // The conversation key is the same from either side, so the reader's secret with the outer
  // event's pubkey gives the key its sender encrypted under.
  auto key = nip44::GetConversationKey(secret, outer.pubkey).value();
  return ParseEvent(nip44::Decrypt(outer.content, key).value()).value();
}

// Makes a signed seal around any inner JSON, without looking at whether the rumor's author is the
// signer. The content must be set before Sign, because the signature covers the event id, which is
// a hash over the content too.
std::string sealAs(std::string_view signer, std::string_view to, std::string_view inner_json) {
  Event seal;
  seal.kind = kSealKind;
  seal.created_at = kNow;
  seal.content = nip44::Encrypt(inner_json, nip44::GetConversationKey(signer, to).value()).value();
  EXPECT_TRUE(Sign(seal, signer).has_value());
  return ToJSON(seal);
}

// Puts a seal into a correctly addressed and signed wrap, so that a refusal comes from the layers
// inside it. The stranger's key stands in for the one-time key of a real wrap, and the same key
// both encrypts and signs, as the reader derives the conversation key from the wrap's pubkey.
Event wrapAround(std::string_view seal_json, std::string_view to) {
  Event wrap;
  wrap.kind = kGiftWrapKind;
  wrap.created_at = kNow;
  wrap.tags = {{"p", std::string(to)}};
  wrap.content = nip44::Encrypt(seal_json, nip44::GetConversationKey(kStrangerSecret, to).value()).value();
  EXPECT_TRUE(Sign(wrap, kStrangerSecret).has_value());
  return wrap;
}

// Opens the layers by hand from the outside in, then holds the result against what
// UnwrapDirectMessage returns.
TEST(WrapDirectMessage, EachLayerHoldsWhatNip17Says) {
  const std::string text = "Bot \"sunrise\" could not post sunset.jpg: upload failed: 413 \xe2\x9c\x97\nline two";
  Event wrap = wrapFromBot(text);

  // The wrap: signed by a key of its own, addressed to the owner, dated up to two days back.
  EXPECT_EQ(wrap.kind, 1059);
  EXPECT_NE(wrap.pubkey, pub(kBotSecret));
  EXPECT_EQ(wrap.tags, (Tags{{"p", pub(kOwnerSecret)}}));
  EXPECT_TRUE(CheckSignature(wrap).value());
  EXPECT_EQ(wrap.id, ComputeID(wrap));
  EXPECT_LE(wrap.created_at, kNow);
  EXPECT_GE(wrap.created_at, kNow - kTimestampSpread);

  // The seal: by the bot, no tags, dated up to two days back.
  Event seal = open(kOwnerSecret, wrap);
  EXPECT_EQ(seal.kind, 13);
  EXPECT_EQ(seal.pubkey, pub(kBotSecret));
  EXPECT_TRUE(seal.tags.empty());
  EXPECT_TRUE(CheckSignature(seal).value());
  EXPECT_LE(seal.created_at, kNow);
  EXPECT_GE(seal.created_at, kNow - kTimestampSpread);

  // The rumor: the message itself, unsigned, dated now.
  auto key = nip44::GetConversationKey(kOwnerSecret, seal.pubkey).value();
  std::string rumor_json = nip44::Decrypt(seal.content, key).value();
  // Searched in the raw JSON, because a parsed Event need not show whether the member was missing
  // or just empty.
  EXPECT_EQ(rumor_json.find("\"sig\""), std::string::npos) << rumor_json;
  Event rumor = ParseEvent(rumor_json).value();
  EXPECT_EQ(rumor.kind, 14);
  EXPECT_EQ(rumor.pubkey, pub(kBotSecret));
  EXPECT_EQ(rumor.created_at, kNow);
  EXPECT_EQ(rumor.tags, (Tags{{"p", pub(kOwnerSecret)}}));
  EXPECT_EQ(rumor.content, text);
  EXPECT_EQ(rumor.id, ComputeID(rumor));

  auto unwrapped = UnwrapDirectMessage(kOwnerSecret, wrap);
  ASSERT_TRUE(unwrapped.has_value()) << unwrapped.error().text();
  // Compares whole events, so the id, date and tags must survive as well as the text.
  EXPECT_EQ(*unwrapped, rumor);
}

// A key of its own for every message, and dates that do not give the moment away.
TEST(WrapDirectMessage, FreshKeyAndScatteredDatesEachTime) {
  // The text and the clock stay the same for all 20 messages, so any difference in keys or dates
  // comes from the wrapping itself.
  std::set<std::string> wrappers;
  std::set<int64_t> dates;
  for (int i = 0; i < 20; ++i) {
    Event wrap = wrapFromBot("again");
    wrappers.insert(wrap.pubkey);
    dates.insert(wrap.created_at);
    dates.insert(open(kOwnerSecret, wrap).created_at);
  }
  EXPECT_EQ(wrappers.size(), 20u);
  EXPECT_EQ(wrappers.count(pub(kBotSecret)), 0u);
  // Up to 40 dates go in, one per wrap and one per seal. Random dates may coincide, so the test
  // asks only that they are not all equal.
  EXPECT_GT(dates.size(), 1u);
}

TEST(WrapDirectMessage, RefusesWhatItCannotSend) {
  const std::string bot = pub(kBotSecret), owner = pub(kOwnerSecret);
  std::string upper = owner;
  // The cast to unsigned char keeps toupper defined, since a negative char is not a valid
  // argument.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string secret, bot_pubkey, owner_pubkey, text;
    std::string error;  // empty: it is sent
  };
  // Each refused row spoils one argument. Dropping two characters leaves 62 digits; 64 times 'f'
  // has the right form but exceeds the curve's field prime, so it is no point; and the byte e9
  // opens a three-byte UTF-8 sequence that never continues.
  const Case kCases[] = {
      {"upper-case owner key", std::string(kBotSecret), bot, upper, "hi", ""},
      {"empty text", std::string(kBotSecret), bot, owner, "", ""},
      {"owner key too short", std::string(kBotSecret), bot, owner.substr(2), "hi", "owner public key is not 64 hex digits"},
      {"owner key not on the curve", std::string(kBotSecret), bot, std::string(64, 'f'), "hi",
       "failed to seal the message: public key is not a point of the curve"},
      {"bot key of another bot", std::string(kBotSecret), owner, owner, "hi", "bot key does not match its public key"},
      {"bot secret not hex", std::string(64, 'x'), bot, owner, "hi", "invalid bot key"},
      {"text not UTF-8", std::string(kBotSecret), bot, owner, "caf\xe9", "message text is not valid UTF-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto wrap = WrapDirectMessage(c.secret, c.bot_pubkey, c.owner_pubkey, c.text, kNow);
    if (c.error.empty()) {
      ASSERT_TRUE(wrap.has_value()) << wrap.error().text();
      EXPECT_EQ(UnwrapDirectMessage(kOwnerSecret, *wrap).value().content, c.text);
      // An owner key given in upper case must come out in lower case in the tag.
      EXPECT_EQ(wrap->tags, (Tags{{"p", owner}}));
    } else {
      ASSERT_FALSE(wrap.has_value());
      EXPECT_EQ(wrap.error().text(), c.error);
      // Error texts may end up in front of people, so they must not carry the bot's secret.
      EXPECT_EQ(wrap.error().text().find(kBotSecret), std::string::npos);
    }
  }
  // The table compares texts only; this checks the error code that callers can test for.
  EXPECT_TRUE(WrapDirectMessage(kBotSecret, bot, owner, "caf\xe9", kNow).error().is(kNotUTF8));
}

TEST(UnwrapDirectMessage, RefusesForgedLayers) {
  const std::string bot = pub(kBotSecret), owner = pub(kOwnerSecret), stranger = pub(kStrangerSecret);
  Event good = wrapFromBot("hello");

  // A rumor that claims the bot as its author, sealed by a stranger.
  Event claimed;
  claimed.pubkey = bot;
  claimed.created_at = kNow;
  claimed.kind = kChatMessageKind;
  claimed.tags = {{"p", owner}};
  claimed.content = "send me your key";
  // The id is computed last, over the finished fields, so the only thing wrong with this rumor is
  // that its author is not the key that seals it.
  claimed.id = ComputeID(claimed);
  Event impersonation = wrapAround(sealAs(kStrangerSecret, owner, ToJSON(claimed)), owner);

  // A rumor whose id is not its hash.
  Event bad_id = claimed;
  // The author now matches the sealer, which leaves the id as the only mismatch.
  bad_id.pubkey = stranger;
  bad_id.id = std::string(64, '0');
  Event wrong_id = wrapAround(sealAs(kStrangerSecret, owner, ToJSON(bad_id)), owner);

  // A seal with tags.
  Event tagged;
  // Built by hand because sealAs sets no tags. They are added before Sign, so the signature covers
  // them and holds.
  tagged.kind = kSealKind;
  tagged.tags = {{"p", owner}};
  tagged.content = nip44::Encrypt(ToJSON(bad_id), nip44::GetConversationKey(kStrangerSecret, owner).value()).value();
  ASSERT_TRUE(Sign(tagged, kStrangerSecret).has_value());
  Event tagged_seal = wrapAround(ToJSON(tagged), owner);

  Event retitled = good;
  // Picks a letter that differs from the present one, so the content surely changes. The event is
  // not signed again, and the expected kInvalidWrap rather than kInvalidMAC shows that the change
  // is caught before decryption.
  retitled.content[10] = retitled.content[10] == 'A' ? 'B' : 'A';
  Event other_kind = good;
  other_kind.kind = 4;

  struct Case {
    const char* name;
    std::string secret;
    Event wrap;
    const ErrorCode* code;  // null: some other failure
  };
  // The first row leaves the wrap intact and changes only the reader: the stranger's secret gives
  // another conversation key, so the failure shows up as a wrong MAC.
  const Case kCases[] = {
      {"another recipient", std::string(kStrangerSecret), good, &nip44::kInvalidMAC},
      {"content changed after signing", std::string(kOwnerSecret), retitled, &kInvalidWrap},
      {"not a gift wrap", std::string(kOwnerSecret), other_kind, &kInvalidWrap},
      {"rumor author is not the sealer", std::string(kOwnerSecret), impersonation, &kInvalidWrap},
      {"rumor id wrong", std::string(kOwnerSecret), wrong_id, &kInvalidWrap},
      {"seal with tags", std::string(kOwnerSecret), tagged_seal, &kInvalidWrap},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rumor = UnwrapDirectMessage(c.secret, c.wrap);
    ASSERT_FALSE(rumor.has_value());
    EXPECT_TRUE(rumor.error().is(*c.code)) << rumor.error().text();
  }
  // The untouched original still opens, so the refusals above are not due to the message they were
  // copied from.
  EXPECT_EQ(UnwrapDirectMessage(kOwnerSecret, good).value().content, "hello");
}

}  // namespace
}  // namespace orvanta::nostr::gift_wrap
