// Crash-test child for the key store: opens <folder>/keys.json and generates
// keys until it is killed, writing the public key of every completed GenerateKey
// (its save included) on a line of stdout, flushed at once. The test kills it at
// random moments and checks that every printed key is in the file.
// Usage: keystore_crash <folder> <password>
#include <cstdio>
#include <filesystem>
#include <string>

#include "crypto/keys.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder> <password>\n", argv[0]);
    return 2;
  }
  std::string path = (std::filesystem::path(argv[1]) / "keys.json").string();
  auto ks = orvanta::crypto::NewKeyStore(path, argv[2]);
  if (!ks) {
    std::fprintf(stderr, "%s\n", ks.error().text().c_str());
    return 1;
  }
  for (;;) {
    auto pair = (*ks)->GenerateKey();
    if (!pair) {
      std::fprintf(stderr, "%s\n", pair.error().text().c_str());
      return 1;
    }
    std::fprintf(stdout, "%s\n", pair->first.c_str());
    std::fflush(stdout);
  }
}
