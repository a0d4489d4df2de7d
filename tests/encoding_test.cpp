#include "common/encoding.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

#include <set>
#include <string>

namespace orvanta {
namespace {

TEST(Hex, RoundTripAndCase) {
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  std::string hex = HexEncode(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  EXPECT_EQ(HexDecode(hex).value(), all);
  EXPECT_EQ(HexDecode("DEADbeef").value(), "\xde\xad\xbe\xef");
  EXPECT_EQ(HexDecode("").value(), "");
}

TEST(Hex, DecodeFailureTexts) {
  struct Case {
    const char* name;
    std::string text, error;
  };
  const Case kCases[] = {
      {"odd length", "abc", "encoding/hex: odd length hex string"},
      {"bad byte", "0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"first of a pair", "g0", "encoding/hex: invalid byte: U+0067 'g'"},
      {"bad byte before odd length", "00zz0", "encoding/hex: invalid byte: U+007A 'z'"},
      {"bad last byte of odd length", "00z", "encoding/hex: invalid byte: U+007A 'z'"},
      {"space is printable", "0 ", "encoding/hex: invalid byte: U+0020 ' '"},
      {"control byte has no glyph", std::string("0\n"), "encoding/hex: invalid byte: U+000A"},
      {"NUL", std::string("0\0", 2), "encoding/hex: invalid byte: U+0000"},
      {"non-ASCII byte as its rune", "0\xc3", "encoding/hex: invalid byte: U+00C3 '\xc3\x83'"},
      {"soft hyphen is not printable", "0\xad", "encoding/hex: invalid byte: U+00AD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = HexDecode(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string plain, encoded;
  };
  const Case kCases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    EXPECT_EQ(Base64Decode(c.encoded).value(), c.plain);
  }
  for (std::string bad : {"Zg", "Zm8", "Zm9v!", "-_-_", "Zg==Zg==", "Zg== "}) {
    SCOPED_TRACE(bad);
    auto r = Base64Decode(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("illegal base64 data at input byte ")) << r.error().text();
  }
}

// Our decoder reads well-formed texts by table and leaves the rest to
// libsodium: over texts near the edge (padding anywhere, bits left over,
// foreign bytes) it must agree with libsodium on success and on the bytes.
TEST(Base64, AgreesWithLibsodiumNearTheEdges) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937 rng(7);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/==-_ ";
  for (int n = 0; n < 20000; ++n) {
    std::string text(rng() % 13, 'A');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    std::string expected(text.size(), '\0');
    size_t len = 0;
    const char* end = nullptr;
    const bool ok = sodium_base642bin(reinterpret_cast<unsigned char*>(expected.data()), expected.size(), text.data(),
                                      text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) == 0 &&
                    end == text.data() + text.size();
    expected.resize(ok ? len : 0);
    auto ours = Base64Decode(text);
    ASSERT_EQ(ours.has_value(), ok) << "'" << text << "'";
    if (ok) {
      EXPECT_EQ(*ours, expected) << "'" << text << "'";
    }
  }
}

TEST(RandomBytes, LengthAndVariety) {
  EXPECT_EQ(RandomBytes(0).value(), "");
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto r = RandomBytes(32);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 32u);
    seen.insert(*r);
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
  EXPECT_TRUE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace orvanta
