#include "common/encoding.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace orvanta {
namespace {

constexpr std::array<signed char, 256> kHexValues = [] {
  std::array<signed char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = static_cast<signed char>(c >= '0' && c <= '9'   ? c - '0'
                                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                           : -1);
  }
  return t;
}();

// sodium_init is itself idempotent and thread-safe from 1.0.11 on; the
// once_flag keeps the check off every call after the first.
void ensureSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no secure random source: nothing can work
  });
}

// The text for a character that is not a hex digit: the byte as a code point
// ("U+0067"), followed by the character itself in quotes when it is printable
// (for a single byte: not a control character, not U+00A0 and not the soft
// hyphen U+00AD), so that the log shows what was wrong.
std::string invalidByteText(unsigned char c) {
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
  bool printable = (c >= 0x20 && c < 0x7F) || (c > 0xA0 && c != 0xAD);
  if (!printable) return text;
  text += " '";
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else {  // the rune's UTF-8 form
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  text += "'";
  return text;
}

}  // namespace

int HexDigitValue(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

bool HexDecodeInto(std::string_view hex, std::span<unsigned char> out) {
  if (hex.size() != 2 * out.size()) return false;
  int bad = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigitValue(hex[2 * i]);
    int lo = HexDigitValue(hex[2 * i + 1]);
    bad |= hi | lo;  // negative once any digit is not one
    out[i] = static_cast<unsigned char>((hi << 4) | lo);
  }
  return bad >= 0;
}

std::string HexEncode(std::span<const unsigned char> bytes) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  // A bad character is reported before an odd length: it is the earlier
  // problem in the text.
  std::string out;
  out.reserve(hex.size() / 2);
  size_t i = 0;
  for (; i + 1 < hex.size(); i += 2) {
    int hi = HexDigitValue(hex[i]);
    if (hi < 0) return Fail(invalidByteText(static_cast<unsigned char>(hex[i])));
    int lo = HexDigitValue(hex[i + 1]);
    if (lo < 0) return Fail(invalidByteText(static_cast<unsigned char>(hex[i + 1])));
    out += static_cast<char>((hi << 4) | lo);
  }
  if (i < hex.size()) {
    if (HexDigitValue(hex[i]) < 0) {
      return Fail(invalidByteText(static_cast<unsigned char>(hex[i])));
    }
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  ensureSodium();
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

namespace {

// The value of each byte in the standard alphabet; 64 for any other byte.
constexpr std::array<uint8_t, 256> kBase64Values = [] {
  std::array<uint8_t, 256> t{};
  t.fill(64);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}();

// The decoding of well-formed padded Base64 (whole quads, at most two "=" at
// the very end, unused bits zero) by table, four characters at a time;
// nullopt for anything else. Every text it decodes, libsodium decodes the
// same way; it is the fast way for the common case, not the judge.
std::optional<std::string> decodeWellFormedBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out(text.size() / 4 * 3, '\0');
  size_t o = 0;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    uint8_t v[4];
    for (size_t k = 0; k < 4; ++k) {
      const bool padded = last && k >= 4 - pad;
      v[k] = padded ? 0 : kBase64Values[static_cast<uint8_t>(text[i + k])];
      if (v[k] == 64) return std::nullopt;
    }
    const uint32_t quad = (uint32_t{v[0]} << 18) | (uint32_t{v[1]} << 12) | (uint32_t{v[2]} << 6) | v[3];
    out[o++] = static_cast<char>(quad >> 16);
    out[o++] = static_cast<char>(quad >> 8);
    out[o++] = static_cast<char>(quad);
    // The bits a padded quad leaves over must be zero.
    if (last && pad > 0 && (quad & (pad == 2 ? 0xFFFFu : 0xFFu)) != 0) return std::nullopt;
  }
  out.resize(o - pad);
  return out;
}

}  // namespace

Result<std::string> Base64Decode(std::string_view text) {
  if (auto fast = decodeWellFormedBase64(text)) return std::move(*fast);
  ensureSodium();
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                             nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL);
  if (rc != 0 || end != text.data() + text.size()) {
    size_t at = end != nullptr ? static_cast<size_t>(end - text.data()) : 0;
    return Fail(fmt::format("illegal base64 data at input byte {}", at));
  }
  out.resize(len);
  return out;
}

size_t UTF8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(0);
  if (c < 0x80) return 1;
  // 0x80-0xC1 never start a sequence (continuation bytes, overlong 2-byte
  // forms), nor do 0xF5-0xFF (beyond U+10FFFF).
  const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  const unsigned char second = byte(1);
  if (c == 0xE0 && second < 0xA0) return 0;  // overlong
  if (c == 0xED && second > 0x9F) return 0;  // surrogate
  if (c == 0xF0 && second < 0x90) return 0;  // overlong
  if (c == 0xF4 && second > 0x8F) return 0;  // beyond U+10FFFF
  return n;
}

bool IsValidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // ASCII stretches go eight bytes at a time.
    while (i + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i == text.size()) break;
    const size_t n = UTF8SequenceLength(text.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

Result<std::string> RandomBytes(size_t n) {
  ensureSodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  ensureSodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvanta
