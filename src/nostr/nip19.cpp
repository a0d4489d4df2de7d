/*
 * Converts 32-byte values between hex and bech32 text, and packs event pointers into the same text
 * form. Reading goes from text through decode, which checks the characters and the checksum and
 * yields 5-bit groups, to convertBits, which regroups them into bytes. Writing runs the other way
 * through encode, which appends the checksum. Both directions share expandPrefix and polymod, so a
 * change to either one alters which texts are accepted as well as which are produced.
 */
#include "nostr/nip19.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "common/encoding.h"
#include "common/strings.h"

namespace orvanta::nostr {
namespace {

// BIP-173 bech32 (not bech32m: NIP-19 keeps the original constant 1).
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
// Applied in decode only; encode has no limit. An nevent with id and author already takes 6 + 1 +
// 109 + 6 = 122 characters.
constexpr size_t kMaxLength = 90;
constexpr size_t kChecksumLength = 6;

// The checksum state is 30 bits wide. Each round takes off the top 5 bits, shifts in one 5-bit
// value and folds the removed bits back through the generators, so the order of the values
// matters.
uint32_t polymod(const std::vector<uint8_t>& values) {
  static constexpr uint32_t kGenerator[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    uint8_t top = static_cast<uint8_t>(chk >> 25);
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGenerator[i];
    }
  }
  return chk;
}

// Gives the high 3 bits of each character, a zero, then the low 5 bits: 'n' (110) contributes 3
// and 14. The result has 2 * size + 1 entries, a length decode relies on to find where the data
// starts.
std::vector<uint8_t> expandPrefix(std::string_view hrp) {
  std::vector<uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

// nsec texts carry private keys: their intermediate forms are wiped.
template <class Buffer>
void wipe(Buffer& b) {
  if (!b.empty()) sodium_memzero(b.data(), b.size());
}


struct Decoded {
  std::string hrp;
  std::vector<uint8_t> data;  // 5-bit groups, checksum removed
};

Result<Decoded> decode(std::string_view text) {
  if (text.size() > kMaxLength) return Fail(fmt::format("invalid length {}", text.size()));
  bool hasLower = false, hasUpper = false;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 33 || c > 126) return Fail(fmt::format("invalid character at position {}", i));
    hasLower |= c >= 'a' && c <= 'z';
    hasUpper |= c >= 'A' && c <= 'Z';
  }
  if (hasLower && hasUpper) return Fail("mixed case");

  // The character set has no '1', so the last one must be the separator, even if the prefix
  // contains others.
  size_t sep = text.rfind('1');
  if (sep == std::string_view::npos) return Fail("missing separator '1'");
  if (sep == 0) return Fail("empty prefix");
  if (text.size() - sep - 1 < kChecksumLength) return Fail("checksum too short");

  Decoded out;
  // Lower-cased before the checksum is computed, since an all-upper-case text carries the checksum
  // of its lower-case form.
  for (char c : text.substr(0, sep)) out.hrp += AsciiLower(c);
  std::vector<uint8_t> values = expandPrefix(out.hrp);
  for (size_t i = sep + 1; i < text.size(); ++i) {
    size_t v = kCharset.find(AsciiLower(text[i]));
    if (v == std::string_view::npos) return Fail(fmt::format("invalid character at position {}", i));
    values.push_back(static_cast<uint8_t>(v));
  }
  bool valid = polymod(values) == 1;
  if (valid) {
    // Skips the expanded prefix: for "nsec" that is 4 + 1 + 4 = 9 entries. A 32-byte key then
    // leaves 52 groups once the 6 checksum values are cut off.
    size_t dataStart = out.hrp.size() + 1 + out.hrp.size();
    out.data.assign(values.begin() + dataStart, values.end() - kChecksumLength);
  }
  wipe(values);
  if (!valid) return Fail("invalid checksum");
  return out;
}

// Regroups bits; on the way to 8 bits no padding is added and leftover bits
// must be fewer than 5 and all zero, as BIP-173 requires.
Result<std::string> convertBits(const std::vector<uint8_t>& in, int from, int to, bool pad) {
  // Old bits may be shifted out at the top without harm: fewer than from + to low bits are still
  // pending at any time, and the mask drops the rest.
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t maxValue = (1u << to) - 1;
  std::string out;
  out.reserve(in.size() * from / to + 1);  // no reallocation leaves copies behind
  for (uint8_t v : in) {
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out += static_cast<char>((acc >> bits) & maxValue);
    }
  }
  if (pad) {
    // 32 bytes are 256 bits: 51 full groups and 1 bit left, which is padded with 4 zeros to make
    // group 52. Coming back, 52 groups give 260 bits, so 4 zero bits remain and pass the check
    // below.
    if (bits > 0) out += static_cast<char>((acc << (to - bits)) & maxValue);
  } else if (bits >= from || ((acc << (to - bits)) & maxValue) != 0) {
    return Fail("invalid padding");
  }
  return out;
}

// The bech32 text of `bytes` under `prefix` (lower-cased). The bytes and
// every intermediate form are wiped, since they may be a private key.
std::string encode(std::string_view prefix, std::vector<uint8_t>& bytes) {
  std::string groups = convertBits(bytes, 8, 5, true).value();  // padding on: cannot fail
  wipe(bytes);

  std::string hrp;
  for (char c : prefix) hrp += AsciiLower(c);
  std::vector<uint8_t> values = expandPrefix(hrp);
  values.insert(values.end(), groups.begin(), groups.end());
  // The checksum is computed with six zeros in its own place; the XOR with 1 then makes the
  // finished text give the residue 1 that decode expects.
  values.insert(values.end(), kChecksumLength, 0);
  uint32_t mod = polymod(values) ^ 1;

  std::string out = hrp + "1";
  for (char g : groups) out += kCharset[static_cast<uint8_t>(g)];
  // Takes the 30-bit checksum from the top: i = 0 reads bits 25 to 29, i = 5 bits 0 to 4.
  for (size_t i = 0; i < kChecksumLength; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  wipe(groups);
  wipe(values);
  return out;
}

// 32 bytes from 64 hex characters.
Result<std::string> decode32(std::string_view hex) {
  std::string data = TRY(HexDecode(hex));
  if (data.size() != 32) {
    // Wiping zeroes the contents but keeps the size, so the error below still reports the real
    // length.
    wipe(data);
    return Fail(fmt::format("invalid data length {}", data.size()));
  }
  return data;
}

}  // namespace

Result<std::string> DecodeBech32Key(std::string_view prefix, std::string_view text) {
  Decoded d = TRY(decode(text));
  // d.hrp is already lower case, so the prefix passed in must be too, or nothing matches.
  if (d.hrp != prefix) {
    wipe(d.data);
    return Fail(fmt::format("unexpected prefix \"{}\"", d.hrp));
  }
  auto data = convertBits(d.data, 5, 8, false);
  // Wiped before the result is looked at, so that the failure path is covered as well.
  wipe(d.data);
  if (!data) return Fail(data.error());
  Result<std::string> out = data->size() == 32 ? Result<std::string>(HexEncode(*data))
                                               : Fail(fmt::format("invalid data length {}", data->size()));
  wipe(*data);
  return out;
}

Result<std::string> EncodeBech32Key(std::string_view prefix, std::string_view hex) {
  std::string data = TRY(decode32(hex));
  std::vector<uint8_t> in(data.begin(), data.end());
  wipe(data);
  return encode(prefix, in);
}

Result<std::string> EncodeNevent(std::string_view eventID, const std::vector<std::string>& relays,
                                 std::string_view author, int64_t kind) {
  // NIP-19 TLV: type 0 the event id, 1 a relay URL (repeated), 2 the author,
  // 3 the kind as 32-bit big-endian; each value at most 255 bytes long.
  std::vector<uint8_t> tlv;
  // The length is stored in one byte, so a value over 255 bytes would be cut to a wrong length and
  // garble what follows. The callers below pass 32 bytes, 4 bytes or a URL checked for size. An id
  // becomes 0, 32 and its 32 bytes.
  auto put = [&tlv](uint8_t type, std::string_view value) {
    tlv.push_back(type);
    tlv.push_back(static_cast<uint8_t>(value.size()));
    tlv.insert(tlv.end(), value.begin(), value.end());
  };
  put(0, TRY(decode32(eventID)));
  for (const std::string& url : relays) {
    if (!url.empty() && url.size() <= 255) put(1, url);
  }
  if (!author.empty()) put(2, TRY(decode32(author)));
  // A kind outside 1 to 2^32 - 1 is left out without an error. Kind 1 is written as 3, 4, 0, 0, 0,
  // 1.
  if (kind > 0 && kind <= 0xffffffffLL) {
    const auto k = static_cast<uint32_t>(kind);
    const char be[4] = {static_cast<char>(k >> 24), static_cast<char>(k >> 16), static_cast<char>(k >> 8),
                        static_cast<char>(k)};
    put(3, std::string_view(be, 4));
  }
  return encode("nevent", tlv);
}

}  // namespace orvanta::nostr
