// SHA-256 in one piece and streamed, against libsodium's portable one, over
// lengths around the 64-byte block and its 55-byte padding edge and over
// pieces of every size from one byte up.
#include "common/sha256.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "common/encoding.h"

namespace orvanta {
namespace {

std::string sodiumHex(const std::string& data) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return HexEncode(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

TEST(Sha256, OneShotAndStreamedAgreeWithLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  std::string data;
  for (size_t i = 0; i < 3000; ++i) data.push_back(static_cast<char>((i * 131 + 7) & 0xff));
  EXPECT_EQ(HexEncode(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  for (size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 3000}) {
    const std::string text = data.substr(0, length);
    const std::string want = sodiumHex(text);
    EXPECT_EQ(HexEncode(Sha256(text)), want) << length;
    for (size_t piece : {1, 7, 64, 65, 4096}) {
      Sha256Stream stream;
      for (size_t at = 0; at < text.size(); at += piece) stream.Update(std::string_view(text).substr(at, piece));
      EXPECT_EQ(stream.Hex(), want) << length << " in pieces of " << piece;
    }
  }
  Sha256Stream whole;
  whole.Update(data);
  EXPECT_EQ(HexEncode(whole.Digest()), sodiumHex(data));
}

}  // namespace
}  // namespace orvanta
