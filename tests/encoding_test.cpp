/*
 * Pins down the hex, Base64, random-byte, constant-time comparison and UTF-8 helpers with
 * GoogleTest. Tables of fixed cases set exact results and error texts, with SCOPED_TRACE naming
 * the row that failed. Two broader tests compare a helper with a second judge instead: libsodium
 * for Base64, and for UTF-8 a decoder and encoder written below, whose round trip must give back
 * the same bytes.
 */
#include "common/encoding.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

#include <set>
#include <string>

namespace orvanta {
namespace {

TEST(Hex, RoundTripAndCase) {
  // Holds every byte value once, in order, so the hex text is 512 characters, starting with 00 01
  // 02 03 and ending with fe ff. It contains a NUL, so the length has to travel with the string.
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  std::string hex = HexEncode(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  EXPECT_EQ(HexDecode(hex).value(), all);
  // Decoding takes either case, while the encoder is held to lower case by "feff" above.
  EXPECT_EQ(HexDecode("DEADbeef").value(), "\xde\xad\xbe\xef");
  EXPECT_EQ(HexDecode("").value(), "");
}

TEST(Hex, DecodeFailureTexts) {
  struct Case {
    const char* name;
    std::string text, error;
  };
  // A bad byte wins over odd length: "00zz0" has five characters but reports 'z', and only
  // all-digit "abc" reports its length. A byte is named as the code point of the same number, so
  // 0xc3 becomes U+00C3 and its glyph is printed as the two bytes c3 83. The NUL row passes its
  // size, since the literal would otherwise end at the NUL.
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
    // ASSERT leaves the test here, because a successful result has no error to read below.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string plain, encoded;
  };
  // The last row reaches both symbols of the alphabet: fb ff bf splits into the six-bit values 62,
  // 63, 62, 63, which is "+/+/".
  const Case kCases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    EXPECT_EQ(Base64Decode(c.encoded).value(), c.plain);
  }
  // Covers missing padding, a foreign byte, the URL-safe alphabet, data after padding and a
  // trailing space. Only the start of the message is compared, so the reported offset is not fixed
  // here.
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
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  // The fixed seed makes each run try the same texts, so a failure can be repeated.
  std::mt19937 rng(7);
  // '=' appears twice to make padding more frequent; '-', '_' and the space lie outside the
  // standard alphabet.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/==-_ ";
  for (int n = 0; n < 20000; ++n) {
    std::string text(rng() % 13, 'A');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    std::string expected(text.size(), '\0');
    size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium may stop at a foreign byte and still return 0, so success
    // also requires that it consumed the whole text.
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
  // Two equal 32-byte draws would shrink the set; by chance that is too unlikely to matter.
  EXPECT_EQ(seen.size(), 16u);
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
  // A comparison that stopped at the NUL would also call the next pair equal.
  EXPECT_TRUE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(UTF8, WellFormedAndMalformedTexts) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // Rows sit on both sides of each limit: ed 9f bf is U+D7FF, the last before the surrogates, and
  // e0 9f bf is U+07FF spelled in three bytes where two suffice. In the last row the literal is
  // split because \xfe would otherwise absorb the hex digits after it.
  const Case kCases[] = {
      {"empty", "", true},
      {"ASCII", "holiday photo.jpg", true},
      {"NUL and controls are code points", std::string("a\0\x01\x7f", 4), true},
      {"two bytes", "caf\xc3\xa9", true},
      {"three bytes", "\xe2\x82\xac", true},
      {"four bytes", "\xf0\x9f\x93\xb7", true},
      {"largest code point", "\xf4\x8f\xbf\xbf", true},
      {"last before the surrogates", "\xed\x9f\xbf", true},
      {"first after the surrogates", "\xee\x80\x80", true},
      {"byte order mark", "\xef\xbb\xbf", true},
      {"raw 0xff 0xfe", "\xff\xfe.jpg", false},
      {"stray continuation byte", "a\x80", false},
      {"lead byte alone at the end", "abc\xc3", false},
      {"three-byte form cut short", "\xe2\x82", false},
      {"four-byte form cut short", "\xf0\x9f\x93", false},
      {"lead byte followed by ASCII", "\xc3(", false},
      {"overlong NUL", "\xc0\x80", false},
      {"overlong slash", "\xc1\xaf", false},
      {"overlong three-byte", "\xe0\x9f\xbf", false},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", false},
      {"high surrogate", "\xed\xa0\x80", false},
      {"low surrogate", "\xed\xbf\xbf", false},
      {"surrogate pair as CESU-8", "\xed\xa0\xbd\xed\xb3\xb7", false},
      {"U+110000", "\xf4\x90\x80\x80", false},
      {"lead byte 0xf5", "\xf5\x80\x80\x80", false},
      {"five-byte form", "\xf8\x88\x80\x80\x80", false},
      {"bad byte after a long ASCII stretch", "0123456789abcdef\xff", false},
      {"bad byte inside a long ASCII stretch", "0123456\xfe" "89abcdef", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidUTF8(c.text), c.valid);
  }
  EXPECT_EQ(UTF8SequenceLength(""), 0u);
  // Only the first character counts, so the bad second byte does not matter.
  EXPECT_EQ(UTF8SequenceLength("a\xff"), 1u);
  EXPECT_EQ(UTF8SequenceLength("\xf0\x9f\x93\xb7!"), 4u);
}

// The UTF-8 encoding of a code point, written from RFC 3629's table.
std::string encodeUTF8(uint32_t cp) {
  std::string out;
  // Each range picks the shortest form, which referenceValid relies on. Surrogates and values
  // above 0x10FFFF are not rejected here; the caller filters them first.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For example, U+00E9 gives 0xC0 | 3 = c3, then 0x80 | 0x29 = a9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Well-formed exactly when the bytes are the encodings of a run of scalar
// values: decode by the lead bytes' bit patterns alone, then encode again.
bool referenceValid(std::string_view s) {
  std::string again;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Continuation bytes and leads from 0xf8 up match no pattern and give 0. Leads such as 0xc0
    // and 0xf5 pass here and are caught by the later checks.
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    again += encodeUTF8(cp);
    i += n;
  }
  // Overlong forms fail here: c0 80 decodes to 0, which encodes again as the single byte 00.
  return again == s;
}

TEST(UTF8, AgreesWithTheDefinitionOnEveryShortText) {
  std::string s;
  size_t mismatches = 0;
  auto check = [&] {
    // Every mismatch is counted, but only the first five are printed, which keeps a broken
    // validator from flooding the log over millions of texts.
    if (IsValidUTF8(s) != referenceValid(s) && ++mismatches <= 5) ADD_FAILURE() << "bytes " << HexEncode(s);
  };
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      s = {static_cast<char>(a), static_cast<char>(b)};
      check();
      for (int c = 0; c < 256; ++c) {
        s = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        check();
      }
      // Four bytes: every lead and second byte, with the edges of the continuation range after them.
      for (int c : {0x7F, 0x80, 0xBF, 0xC0}) {
        s = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), '\x80'};
        check();
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace orvanta
