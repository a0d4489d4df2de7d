// NIP-44 version 2 encryption against the published test vectors
// (tests/vectors/nip44.json), valid and invalid cases both ways, and the
// checks of Decrypt on payloads altered one piece at a time.
#include "nostr/nip44/nip44.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "common/encoding.h"
#include "common/sha256.h"
#include "nostr/event.h"

namespace orvanta::nostr::nip44 {
namespace {

using nlohmann::json;

// Reads the vector file on the first call and keeps its "v2" part for the whole run, so references
// into it stay valid. The lambda returns by value, which copies that part out before the parsed
// document is destroyed. The result is const, and there operator[] requires the key to exist, so a
// key that may be absent has to be tested with contains first.
const json& vectors() {
  static const json v = [] {
    std::ifstream in(std::string(ORVANTA_SOURCE_DIR) + "/tests/vectors/nip44.json");
    return json::parse(in)["v2"];
  }();
  return v;
}

std::string unhex(const json& j) { return HexDecode(j.get<std::string>()).value(); }

// Uses EXPECT because the ASSERT macros work only in functions returning void. A bad vector marks
// the test failed, but the test runs on.
Key keyOf(const json& j) {
  Key k;
  EXPECT_TRUE(HexDecodeInto(j.get<std::string>(), k));
  return k;
}

std::string hex(const Key& k) { return HexEncode(k); }

std::string sha256Hex(std::string_view s) { return HexEncode(Sha256(s)); }

// Names a case in failure output by its note, else its plaintext, else the first 60 characters of
// its JSON.
std::string label(const json& c) {
  if (c.contains("note")) return c["note"].get<std::string>();
  if (c.contains("plaintext")) return c["plaintext"].get<std::string>();
  return c.dump().substr(0, 60);
}

TEST(Nip44Vectors, ConversationKey) {
  for (const auto& c : vectors()["valid"]["get_conversation_key"]) {
    SCOPED_TRACE(label(c));
    auto key = GetConversationKey(c["sec1"].get<std::string>(), c["pub2"].get<std::string>());
    ASSERT_TRUE(key.has_value()) << key.error().text();
    EXPECT_EQ(hex(*key), c["conversation_key"]);
  }
}

TEST(Nip44Vectors, InvalidConversationKey) {
  for (const auto& c : vectors()["invalid"]["get_conversation_key"]) {
    SCOPED_TRACE(label(c));
    auto key = GetConversationKey(c["sec1"].get<std::string>(), c["pub2"].get<std::string>());
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(key.error().is(kInvalidKey)) << key.error().text();
    // The key is never quoted.
    EXPECT_EQ(key.error().text().find(c["sec1"].get<std::string>()), std::string::npos);
  }
}

TEST(Nip44Vectors, MessageKeys) {
  const auto& mk = vectors()["valid"]["get_message_keys"];
  Key ck = keyOf(mk["conversation_key"]);
  for (const auto& c : mk["keys"]) {
    SCOPED_TRACE(c["nonce"].get<std::string>());
    auto keys = detail::GetMessageKeys(ck, unhex(c["nonce"]));
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(HexEncode(keys->chacha_key), c["chacha_key"]);
    EXPECT_EQ(HexEncode(keys->chacha_nonce), c["chacha_nonce"]);
    EXPECT_EQ(HexEncode(keys->hmac_key), c["hmac_key"]);
  }
  // A nonce one byte short of 32 must be refused, not filled up.
  EXPECT_FALSE(detail::GetMessageKeys(ck, std::string(31, 'x')).has_value());
}

TEST(Nip44Vectors, PaddedLength) {
  for (const auto& c : vectors()["valid"]["calc_padded_len"]) {
    SCOPED_TRACE(c.dump());
    // Each entry is a pair: the plaintext length, then the padded length without the length
    // prefix.
    EXPECT_EQ(detail::CalcPaddedLen(c[0].get<uint64_t>()), c[1].get<uint64_t>());
  }
  for (const auto& c : vectors()["valid"]["extended_prefix"]) {
    SCOPED_TRACE(c["repeat"].get<int>());
    EXPECT_EQ(detail::CalcPaddedLen(c["repeat"].get<uint64_t>()), c["padded_len"].get<uint64_t>());
  }
  // 64-bit arithmetic: the largest plaintext pads to 2^32, beyond u32.
  EXPECT_EQ(detail::CalcPaddedLen(4294967295u), uint64_t{1} << 32);
}

// Both ways: the conversation key from either side, the payload from the
// nonce, the plaintext back from the payload with the other side's key.
TEST(Nip44Vectors, EncryptDecrypt) {
  for (const auto& c : vectors()["valid"]["encrypt_decrypt"]) {
    SCOPED_TRACE(label(c));
    std::string sec1 = c["sec1"], sec2 = c["sec2"];
    auto ck12 = GetConversationKey(sec1, PublicKeyFromPrivate(sec2).value());
    auto ck21 = GetConversationKey(sec2, PublicKeyFromPrivate(sec1).value());
    ASSERT_TRUE(ck12.has_value() && ck21.has_value());
    EXPECT_EQ(hex(*ck12), c["conversation_key"]);
    EXPECT_EQ(hex(*ck21), c["conversation_key"]);

    // Encrypt picks its own nonce, so only the variant that takes one can reproduce a recorded
    // payload.
    auto payload = detail::EncryptWithNonce(c["plaintext"].get<std::string>(), *ck12, unhex(c["nonce"]));
    ASSERT_TRUE(payload.has_value()) << payload.error().text();
    EXPECT_EQ(*payload, c["payload"]);
    auto plain = Decrypt(c["payload"].get<std::string>(), *ck21);
    ASSERT_TRUE(plain.has_value()) << plain.error().text();
    EXPECT_EQ(*plain, c["plaintext"]);
  }
}

// Long texts, given by checksum; extended_prefix crosses to the 6-byte
// length prefix at 65536.
TEST(Nip44Vectors, LongMessages) {
  for (const char* set : {"encrypt_decrypt_long_msg", "extended_prefix"}) {
    for (const auto& c : vectors()["valid"][set]) {
      SCOPED_TRACE(std::string(set) + " " + std::to_string(c["repeat"].get<int>()));
      std::string plaintext;
      for (int i = 0; i < c["repeat"].get<int>(); ++i) plaintext += c["pattern"].get<std::string>();
      // Checks the built text first, so that a mistake in repeating the pattern is not taken for
      // an encryption fault.
      ASSERT_EQ(sha256Hex(plaintext), c["plaintext_sha256"]);
      Key ck = keyOf(c["conversation_key"]);
      auto payload = detail::EncryptWithNonce(plaintext, ck, unhex(c["nonce"]));
      ASSERT_TRUE(payload.has_value());
      EXPECT_EQ(sha256Hex(*payload), c["payload_sha256"]);
      auto back = Decrypt(*payload, ck);
      ASSERT_TRUE(back.has_value()) << back.error().text();
      // Compared inside EXPECT_TRUE so that a mismatch does not print both long texts, as
      // EXPECT_EQ would.
      EXPECT_TRUE(*back == plaintext);
    }
  }
}

TEST(Nip44Vectors, InvalidPlaintextLengths) {
  Key ck{};
  for (const auto& len : vectors()["invalid"]["encrypt_msg_lengths"]) {
    SCOPED_TRACE(len.get<size_t>());
    auto payload = Encrypt(std::string(len.get<size_t>(), 'a'), ck);
    ASSERT_FALSE(payload.has_value());
    EXPECT_TRUE(payload.error().is(kInvalidPlaintextSize));
  }
}

TEST(Nip44Vectors, InvalidPayloads) {
  for (const auto& c : vectors()["invalid"]["decrypt"]) {
    // The note picks the expected code below: its beginning for an unknown version, its whole text
    // for MAC and padding, and kInvalidPayload for the rest. Rewording a note in the vectors can
    // therefore change what is expected.
    std::string note = c["note"];
    SCOPED_TRACE(note);
    auto plain = Decrypt(c["payload"].get<std::string>(), keyOf(c["conversation_key"]));
    ASSERT_FALSE(plain.has_value());
    // NIP-44 reads an empty payload as one of an unknown version.
    const ErrorCode& want = c["payload"] == "" || note.starts_with("unknown encryption version") ? kUnknownVersion
                            : note == "invalid MAC"                        ? kInvalidMAC
                            : note == "invalid padding"                    ? kInvalidPadding
                                                                           : kInvalidPayload;
    EXPECT_TRUE(plain.error().is(want)) << plain.error().text();
  }
}

// A valid payload altered in one place: each check of Decrypt catches its own
// fault, with the text that names it.
TEST(Nip44Decrypt, EachCheckOnItsOwnFault) {
  // Decoded, this payload is 131 bytes: version at 0, nonce at 1 to 32, ciphertext at 33 to 98,
  // MAC in the last 32. The offsets in the cases below rely on that layout, so another vector may
  // need other offsets.
  const json& c = vectors()["valid"]["encrypt_decrypt"][2];  // 99 + 32 bytes, ends in "="
  const std::string good = c["payload"];
  Key ck = keyOf(c["conversation_key"]);
  std::string data = Base64Decode(good).value();
  // Works on a copy, so each case carries one alteration and the cases do not affect each other.
  auto with = [&](auto change) {
    std::string d = data;
    change(d);
    return Base64Encode(d);
  };
  struct Case {
    const char* name;
    std::string payload;
    const ErrorCode* code;
    std::string text;  // the error text begins with this
  };
  // Encoding again after a change keeps the base64 valid, so the fault is left for the other
  // checks. Cut to 130 bytes, the data is still long enough and fails only at the MAC. 98 bytes
  // encode to 132 characters, which pass as a text length but fall one short of the 99 bytes
  // needed; 96 bytes encode to 128 characters, already too short as text.
  const Case kCases[] = {
      {"version 1", with([](std::string& d) { d[0] = 1; }), &kUnknownVersion, "unknown encryption version 1"},
      {"flipped nonce bit", with([](std::string& d) { d[5] ^= 1; }), &kInvalidMAC, "invalid MAC"},
      {"flipped ciphertext bit", with([](std::string& d) { d[40] ^= 0x80; }), &kInvalidMAC, "invalid MAC"},
      {"flipped MAC bit", with([](std::string& d) { d.back() ^= 1; }), &kInvalidMAC, "invalid MAC"},
      {"one byte short", with([](std::string& d) { d.pop_back(); }), &kInvalidMAC, "invalid MAC"},
      {"98 bytes", with([](std::string& d) { d.resize(98); }), &kInvalidPayload, "invalid data length: 98"},
      {"128 characters", with([](std::string& d) { d.resize(96); }), &kInvalidPayload, "invalid payload length: 128"},
      {"padding left off", good.substr(0, good.size() - 1), &kInvalidPayload,
       "invalid payload: illegal base64 data at input byte "},
      {"too long", std::string(kMaxPayloadSize + 1, 'A'), &kInvalidPayload, "invalid payload length: 16777217"},
      {"empty", "", &kUnknownVersion, "unknown encryption version"},
      {"hash sign", "#" + good, &kUnknownVersion, "unknown encryption version"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    auto plain = Decrypt(k.payload, ck);
    ASSERT_FALSE(plain.has_value());
    EXPECT_TRUE(plain.error().is(*k.code)) << plain.error().text();
    EXPECT_TRUE(plain.error().text().starts_with(k.text)) << plain.error().text();
  }
  // The unaltered payload decrypts under the same key, so the refusals above come from the
  // alterations.
  EXPECT_EQ(Decrypt(good, ck).value(), c["plaintext"]);
}

// A payload with a true MAC around a hand-made padded block: the padding
// checks, reached only past the MAC, each refuse a prefix that does not fit.
std::string forge(const Key& ck, std::string_view padded) {
  std::string nonce(32, '\x07');
  auto keys = detail::GetMessageKeys(ck, nonce).value();
  std::string ct(padded);
  auto* p = reinterpret_cast<unsigned char*>(ct.data());
  // Encrypts in place, which libsodium allows when input and output are the same pointer; padded
  // is a view of the caller's bytes, hence the copy.
  crypto_stream_chacha20_ietf_xor(p, p, ct.size(), keys.chacha_nonce.data(), keys.chacha_key.data());
  // The MAC covers the nonce and then the ciphertext, in that order. The version byte stays
  // outside it and is put in front at the end.
  std::string aad = nonce + ct;
  unsigned char mac[32];
  crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), keys.hmac_key.data());
  return Base64Encode(std::string(1, '\x02') + aad + std::string(reinterpret_cast<char*>(mac), 32));
}

TEST(Nip44Decrypt, LengthPrefixMustFitThePadding) {
  Key ck = keyOf(vectors()["valid"]["encrypt_decrypt"][0]["conversation_key"]);
  // The size counts the prefix as well, so a 32-byte block is 34 with the short prefix and 38 with
  // the extended one.
  auto block = [](std::string prefix, std::string text, size_t size) {
    std::string b = prefix + text;
    b.resize(size, '\0');
    return b;
  };
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string padded;
    bool ok;
  };
  // The s suffix keeps the NUL bytes of a prefix; a plain literal would end at the first one and
  // give an empty string. A length of 1 pads to 32 and 33 (0x21) to 64, so sizes 34 and 66 fit.
  // Two leading zero bytes announce a four-byte length: 0 is refused as an empty plaintext, and 5
  // is refused although 6 + 32 = 38 fits, because the short prefix can hold it.
  const Case kCases[] = {
      {"1 byte in 32", block("\x00\x01"s, "a", 34), true},
      {"33 bytes in 64", block("\x00\x21"s, std::string(33, 'c'), 66), true},
      {"zero length", block("\x00\x00\x00\x00\x00\x00"s, "", 34), false},
      {"length beyond the block", block("\x00\x21"s, std::string(32, 'c'), 34), false},
      {"block too large for the length", block("\x00\x01"s, "a", 66), false},
      {"block one byte long", block("\x00\x01"s, "a", 35), false},
      {"extended prefix for a short text", block("\x00\x00\x00\x00\x00\x05"s, "hello", 38), false},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    auto plain = Decrypt(forge(ck, k.padded), ck);
    if (k.ok) {
      EXPECT_TRUE(plain.has_value()) << plain.error().text();
    } else {
      ASSERT_FALSE(plain.has_value());
      EXPECT_TRUE(plain.error().is(kInvalidPadding)) << plain.error().text();
    }
  }
}

TEST(Nip44Encrypt, FreshNonceEachTime) {
  Key ck = keyOf(vectors()["valid"]["encrypt_decrypt"][0]["conversation_key"]);
  auto a = Encrypt("same text", ck);
  auto b = Encrypt("same text", ck);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Same text and key, yet the payloads must differ: a repeated nonce would repeat the keystream.
  // Both still decrypt, as the nonce travels inside the payload.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Decrypt(*a, ck).value(), "same text");
  EXPECT_EQ(Decrypt(*b, ck).value(), "same text");
}

}  // namespace
}  // namespace orvanta::nostr::nip44
