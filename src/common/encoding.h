// Hexadecimal and Base64 texts, UTF-8 validity, secure random bytes and
// constant-time comparison, on top of libsodium. Stateless; safe from any
// thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvanta {

// The value of a hexadecimal digit (0-9, a-f, A-F), or -1 for any other character.
int HexDigitValue(char c);

// Lower-case hexadecimal, two characters per byte.
std::string HexEncode(std::string_view bytes);
std::string HexEncode(std::span<const unsigned char> bytes);
// Accepts upper and lower case. Fails on an odd length ("encoding/hex: odd
// length hex string") or a character that is not a hex digit ("encoding/hex:
// invalid byte: U+0067 'g'"); a bad character is reported before an odd length.
Result<std::string> HexDecode(std::string_view hex);
// Exactly 2 × out.size() hex digits (either case) into `out`, without
// allocating; false for any other text (`out` then holds no meaning), whose
// reason HexDecode tells.
bool HexDecodeInto(std::string_view hex, std::span<unsigned char> out);

// Standard Base64 (RFC 4648, + and /, with = padding).
std::string Base64Encode(std::string_view bytes);
// Fails with "illegal base64 data at input byte N" on a bad character,
// missing padding or trailing data.
Result<std::string> Base64Decode(std::string_view text);

// The length (1 to 4) of the well-formed UTF-8 sequence at the start of `s`,
// or 0 when there is none: a stray continuation byte, a sequence cut short,
// an overlong form, a surrogate (U+D800 to U+DFFF) or a code point beyond
// U+10FFFF, as RFC 3629 defines it.
size_t UTF8SequenceLength(std::string_view s);
// Whether all of `text` is well-formed UTF-8 (the empty text is).
bool IsValidUTF8(std::string_view text);

// Bytes from the system's cryptographically secure source.
Result<std::string> RandomBytes(size_t n);

// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace orvanta
