/*
 * Checks the conversion between 64-digit hex keys and their bech32 text, both ways. Known pairs go
 * through the general functions, which are given the prefix, and through the npub and nsec
 * wrappers. Damaged, foreign or wrongly sized input must then fail with the exact error text, so a
 * reworded message breaks these tests too. The tests share nothing but constants and can run in
 * any order.
 */
#include "nostr/nip19.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta::nostr {
namespace {

// The examples of NIP-19.
constexpr std::string_view kNpub = "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg";
constexpr std::string_view kNpubHex = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";
constexpr std::string_view kNsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";
constexpr std::string_view kNsecHex = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";
constexpr std::string_view kNpub2 = "npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6";
constexpr std::string_view kNpub2Hex = "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d";

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

TEST(NIP19, VectorsBothWays) {
  struct Case {
    std::string_view prefix, text, hex;
  };
  const Case kCases[] = {{"npub", kNpub, kNpubHex}, {"nsec", kNsec, kNsecHex}, {"npub", kNpub2, kNpub2Hex}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeBech32Key(c.prefix, c.text).value(), c.hex);
    EXPECT_EQ(EncodeBech32Key(c.prefix, c.hex).value(), c.text);
    EXPECT_EQ(EncodeBech32Key(c.prefix, upper(c.hex)).value(), c.text);
    EXPECT_EQ(DecodeBech32Key(c.prefix, upper(c.text)).value(), c.hex);  // one case throughout is allowed
  }
  EXPECT_EQ(DecodeNpub(kNpub).value(), kNpubHex);
  EXPECT_EQ(DecodeNsec(kNsec).value(), kNsecHex);
  EXPECT_EQ(EncodeNpub(kNpubHex).value(), kNpub);
  EXPECT_EQ(EncodeNsec(kNsecHex).value(), kNsec);
  // All-zero and all-one data exercise the padding bits.
  for (std::string hex : {std::string(64, '0'), std::string(64, 'f')}) {
    // The 256 bits fill 51 five-bit characters and one bit of a 52nd, whose other four bits are
    // zero padding. For the f digits that last character is 10000 in binary.
    SCOPED_TRACE(hex);
    EXPECT_EQ(DecodeNpub(EncodeNpub(hex).value()).value(), hex);
  }
}

TEST(NIP19, DecodeFailures) {
  std::string badChecksum(kNsec);
  badChecksum.back() = '6';
  std::string flipped(kNpub);
  // Index 10 lies past "npub1", in the data, and the conditional makes sure the character really
  // changes: here 's' becomes 'q'.
  flipped[10] = flipped[10] == 'q' ? 'p' : 'q';
  std::string mixed(kNpub);
  // Must hit a letter, since toupper leaves digits alone: index 7 is 'l', while index 5 is '0'.
  mixed[7] = static_cast<char>(std::toupper(mixed[7]));
  std::string badChar(kNpub);
  badChar[8] = 'b';  // not in the bech32 charset
  // Valid bech32 texts with another amount of data, made with the same checksum rule.
  const std::string short31 = "npub1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqkxnxjx";
  // The last data character is 'p', value 1, which sets one of the four padding bits.
  const std::string nonZeroPadding = "npub1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqplkg8xt";

  struct Case {
    const char* name;
    std::string_view prefix;
    std::string text, error;
  };
  // The errors also fix the order of the checks. The hex text has a '1' that passes for the
  // separator and only charset characters after the last one, so it fails at the checksum, before
  // its prefix is compared. The overlong text has 63 + 30 = 93 characters, over the 90 that bech32
  // allows.
  const Case kCases[] = {
      {"bad checksum", "nsec", badChecksum, "invalid checksum"},
      {"changed data", "npub", flipped, "invalid checksum"},
      {"npub for nsec", "nsec", std::string(kNpub), "unexpected prefix \"npub\""},
      {"nsec for npub", "npub", std::string(kNsec), "unexpected prefix \"nsec\""},
      {"mixed case", "npub", mixed, "mixed case"},
      {"character outside the charset", "npub", badChar, "invalid character at position 8"},
      {"no separator", "npub", "npub", "missing separator '1'"},
      {"empty", "npub", "", "missing separator '1'"},
      {"empty prefix", "npub", "1qqqqqqqqqq", "empty prefix"},
      {"checksum too short", "npub", "npub1qqqqq", "checksum too short"},
      {"space", "npub", " " + std::string(kNpub), "invalid character at position 0"},
      {"too long", "npub", std::string(kNpub) + std::string(30, 'q'), "invalid length 93"},
      {"hex", "npub", std::string(kNpubHex), "invalid checksum"},
      {"31 bytes", "npub", short31, "invalid data length 31"},
      {"non-zero padding bits", "npub", nonZeroPadding, "invalid padding"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeBech32Key(c.prefix, c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(NIP19, EncodeFailures) {
  EXPECT_EQ(EncodeNpub(std::string(62, '0')).error().text(), "invalid data length 31");
  EXPECT_EQ(EncodeNpub(std::string(66, '0')).error().text(), "invalid data length 33");
  // Odd length and a bad digit at once: the bad byte is what gets reported.
  EXPECT_EQ(EncodeNsec("xyz").error().text(), "encoding/hex: invalid byte: U+0078 'x'");
}

}  // namespace
}  // namespace orvanta::nostr
