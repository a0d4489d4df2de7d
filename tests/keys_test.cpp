/*
 * Tests a store of secret keys that seals each private key under a password and keeps it in a JSON
 * file or in a database table. The file tests follow one path: open a store in a fresh temporary
 * folder, add keys, look at the file's bytes, then close the store and open another to see what
 * was really saved. Closing comes first because an open store holds the key file's lock. The table
 * tests run several stores at once on a shared database and check the copy from file to table.
 * Others make saves fail, run threads against one store, or kill a saving process, then check
 * which keys are still readable.
 */
#include "crypto/keys.h"

#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "db/db.h"
#include "nostr/event.h"
#include "support/process.h"
#include "support/test_database.h"

namespace orvanta::crypto {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::ReadFile;
using orvanta::testing::TempDir;
using orvanta::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// BIP-340 test vectors 0 and 1: secret keys and their x-only public keys.
constexpr std::string_view kPriv3 = "0000000000000000000000000000000000000000000000000000000000000003";
constexpr std::string_view kPub3 = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";
constexpr std::string_view kPrivB = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";
constexpr std::string_view kPubB = "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659";
// NIP-19 examples.
constexpr std::string_view kNsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";
// The secret inside kNsec as hex. AddKey takes either form, but GetPrivateKey is expected to
// return this one, so the nsec text itself is not what gets stored.
constexpr std::string_view kNsecHex = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";
// A public key in the same text encoding as kNsec, used to show that input of the wrong kind is
// refused even though it is well formed.
constexpr std::string_view kNpub = "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg";

// Opens a file-backed store or records a test failure and returns null. ADD_FAILURE does not stop
// the test, so a caller should assert on the pointer before using it. The returned pointer owns
// the store and with it the lock: resetting it is how a test lets the same file be opened again.
std::unique_ptr<KeyStore> Open(const fs::path& file, const std::string& password = "secret") {
  auto ks = NewKeyStore(file.string(), password);
  if (!ks) {
    ADD_FAILURE() << "NewKeyStore: " << ks.error().text();
    return nullptr;
  }
  return std::move(*ks);
}

// Gives "" for success, so comparing with an expected text also fails when an error was due but
// none came.
std::string ErrText(const Status& s) { return s ? "" : s.error().text(); }

template <class T>
std::string ErrText(const Result<T>& r) {
  return r ? "" : r.error().text();
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file-type bits and keeps the permission, setuid, setgid and sticky bits, so
  // a plain private file gives exactly 0600.
  return st.st_mode & 07777;
}

// Reads the key file without going through the store, so a test sees what is on disk and not what
// the store holds in memory. Malformed JSON or a member that is not a string throws, which fails
// the test.
std::map<std::string, std::string> Entries(const fs::path& file) {
  return nlohmann::json::parse(ReadFile(file)).get<std::map<std::string, std::string>>();
}

std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives names in no set order; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Seals `plain` the way the key file keeps it, straight with libsodium: hex of
// nonce || tag || ciphertext, keyed by the zero-padded first 32 password bytes.
std::string Seal(std::string_view plain, std::string_view password) {
  unsigned char key[crypto_secretbox_KEYBYTES] = {};
  // A password over 32 bytes is cut here, and a shorter one leaves the rest of the key at zero.
  // With "pw" the key is 'p', 'w' and 30 zero bytes.
  std::memcpy(key, password.data(), std::min(password.size(), sizeof key));
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(p, crypto_secretbox_NONCEBYTES);
  // The easy form writes the 16-byte tag followed by the ciphertext, directly after the 24-byte
  // nonce. For 64 characters of plaintext that fills 24 + 16 + 64 = 104 bytes, or 208 hex digits
  // once encoded.
  crypto_secretbox_easy(p + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), p, key);
  return HexEncode(out);
}

TEST(KeyStoreTest, MissingFileStartsEmptyAndFirstAddCreatesPrivateFile) {
  TempDir dir;
  const fs::path file = dir / "keys.json";
  auto ks = Open(file);
  ASSERT_TRUE(ks);

  auto missing = ks->GetPrivateKey(kPub3);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kKeyNotFound));
  EXPECT_EQ(missing.error().text(), "key not found");
  EXPECT_TRUE(ks->GetEncryptedKey(kPub3).error().is(kKeyNotFound));
  // Neither opening the store nor a failed lookup creates the key file; the first successful add
  // does.
  EXPECT_FALSE(fs::exists(file));

  // 0600 must come from the store, not from a lucky umask.
  mode_t old = ::umask(0);
  // The result is kept in a variable so that the umask, which belongs to the whole process, is put
  // back before an assertion can leave the test.
  Status added = ks->AddKey(kPub3, kPriv3);
  ::umask(old);
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(Mode(file), 0600u);
  // The exact list also shows that the save left no temporary file. The lock file is there because
  // the store is still open.
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"keys.json", "keys.json.lock"}));

  std::string sealed = ks->GetEncryptedKey(kPub3).value();
  EXPECT_EQ(sealed.size(), 208u);  // 24 nonce + 16 tag + 64 plaintext bytes, hex
  EXPECT_EQ(sealed.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_THAT(ReadFile(file), Not(HasSubstr(std::string(kPriv3))));
  EXPECT_EQ(ks->GetPrivateKey(kPub3).value(), kPriv3);

  ks.reset();  // releases the key file's lock
  auto reopened = Open(file);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->GetPrivateKey(kPub3).value(), kPriv3);
  // The sealed text is the same after reopening, so loading takes entries over as they are and
  // does not seal them again with a new nonce.
  EXPECT_EQ(reopened->GetEncryptedKey(kPub3).value(), sealed);
}

TEST(KeyStoreTest, AddKeyAcceptsHexOrNsecForTheMatchingPublicKeyOnly) {
  const std::string nsecPub = nostr::PublicKeyFromPrivate(kNsecHex).value();
  std::string badChecksum(kNsec);
  // Swaps the last character for a different one from the same alphabet, so the text still looks
  // like an nsec key and fails on its checksum alone.
  badChecksum.back() = badChecksum.back() == 'q' ? 'p' : 'q';
  std::string upperPub(kPub3);
  for (char& c : upperPub) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string_view name;
    std::string pub, priv;
    std::string err;  // empty: accepted; a trailing '*' means "starts with"
    std::string_view stored;
  };
  const Case kCases[] = {
      {"hex", std::string(kPub3), std::string(kPriv3), "", kPriv3},
      {"nsec", nsecPub, std::string(kNsec), "", kNsecHex},
      {"nsec alone is not nsec", std::string(kPub3), "nsec", "invalid key", ""},
      {"nsec bad checksum", nsecPub, badChecksum, "failed to decode nsec key: failed to decode nsec key: *", ""},
      {"npub", std::string(kPub3), std::string(kNpub), "invalid key", ""},
      {"not hex", std::string(kPub3), "zz" + std::string(kPriv3.substr(2)), "invalid key", ""},
      {"empty", std::string(kPub3), "", "invalid key", ""},
      {"short hex", std::string(kPub3), "03", "invalid key", ""},
      {"zero scalar", std::string(kPub3), std::string(64, '0'), "invalid key", ""},
      {"upper-case public key", upperPub, std::string(kPriv3), "public key does not match private key", ""},
      {"another key's public key", std::string(kPubB), std::string(kPriv3),
       "public key does not match private key", ""},
  };
  // Each case gets its own folder, so the check that no key file exists cannot be upset by a case
  // that was accepted earlier.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto ks = Open(dir / "keys.json");
    ASSERT_TRUE(ks);
    Status s = ks->AddKey(c.pub, c.priv);
    if (c.err.empty()) {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(ks->GetPrivateKey(c.pub).value(), c.stored);
      EXPECT_EQ(Entries(dir / "keys.json").size(), 1u);
      continue;
    }
    if (c.err.ends_with('*')) {
      EXPECT_THAT(ErrText(s), StartsWith(c.err.substr(0, c.err.size() - 1)));
      // c.err still counts its '*', so this asks for at least two characters beyond the fixed
      // prefix.
      EXPECT_GT(ErrText(s).size(), c.err.size());  // the decoder's reason follows
    } else {
      EXPECT_EQ(ErrText(s), c.err);
    }
    // Callers can tell the kinds of refusal apart: kInvalidKey goes with the plain "invalid key"
    // text, and neither a decoding failure nor a public key mismatch may carry it.
    EXPECT_EQ(!s && s.error().is(kInvalidKey), c.err == "invalid key");
    // A refused key must leave no trace, in memory or on disk. Validation therefore has to come
    // before the store changes its map or starts a save.
    EXPECT_TRUE(ks->GetPrivateKey(c.pub).error().is(kKeyNotFound));
    EXPECT_FALSE(fs::exists(dir / "keys.json"));
  }
}

// Covers the decoder by itself. Text that does not start with lower-case "nsec" gets the fixed
// "invalid nsec key" error, while text that does is decoded and reports the decoder's reason. The
// bare word "nsec" shows the difference from AddKey: here it reaches the decoder and fails there,
// but AddKey answers "invalid key" for it.
TEST(KeyStoreTest, DecodeNsecKey) {
  struct Case {
    std::string_view name, text, want;  // want ending in '*': an error starting so
  };
  const Case kCases[] = {
      {"nip-19 example", kNsec, kNsecHex},
      {"prefix only", "nsec", "failed to decode nsec key: *"},
      {"bad checksum", "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe6", "failed to decode nsec key: *"},
      {"npub", kNpub, "invalid nsec key"},
      {"upper case", "NSEC1VL029MGPSPEDVA04G90VLTKH6FVH240ZQTV9K0T9AF8935KE9LAQSNLFE5", "invalid nsec key"},
      {"hex", kPriv3, "invalid nsec key"},
      {"empty", "", "invalid nsec key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = KeyStore::DecodeNsecKey(c.text);
    // The form of `want` picks the check: a trailing '*' means an error prefix, a leading
    // "invalid" means the exact error text, and anything else is the decoded hex.
    if (c.want.ends_with('*')) {
      EXPECT_THAT(ErrText(r), StartsWith(std::string(c.want.substr(0, c.want.size() - 1))));
    } else if (c.want.starts_with("invalid")) {
      EXPECT_EQ(ErrText(r), c.want);
    } else {
      EXPECT_EQ(r.value_or("<error>"), c.want);
    }
  }
}

TEST(KeyStoreTest, AddingAKeyAgainReplacesItsEntryWithAFreshNonce) {
  TempDir dir;
  auto ks = Open(dir / "keys.json");
  ASSERT_TRUE(ks);
  ASSERT_TRUE(ks->AddKey(kPub3, kPriv3));
  const std::string first = ks->GetEncryptedKey(kPub3).value();
  ASSERT_TRUE(ks->AddKey(kPub3, kPriv3));
  const std::string second = ks->GetEncryptedKey(kPub3).value();

  // The first 48 hex digits are the 24-byte nonce. Sealing the same key twice under one password
  // must not reuse it, because a repeated nonce breaks the protection secretbox gives.
  EXPECT_NE(first.substr(0, 48), second.substr(0, 48));
  auto entries = Entries(dir / "keys.json");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.at(std::string(kPub3)), second);
  EXPECT_EQ(ks->GetPrivateKey(kPub3).value(), kPriv3);
}

// GenerateKey returns the public key first and the private key second, both usable at once.
// Deriving the public key again from the private one proves that the two belong together, which
// checking their length and digits would not.
TEST(KeyStoreTest, GenerateKeyStoresAWorkingPair) {
  TempDir dir;
  auto ks = Open(dir / "keys.json");
  ASSERT_TRUE(ks);
  auto a = ks->GenerateKey();
  auto b = ks->GenerateKey();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE(a->first, b->first);
  EXPECT_NE(a->second, b->second);
  for (const auto* pair : {&*a, &*b}) {
    EXPECT_EQ(pair->second.size(), 64u);
    EXPECT_EQ(pair->second.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(nostr::PublicKeyFromPrivate(pair->second).value(), pair->first);
  }
  // Without this reset the reopen below would be refused, since the first store still holds the
  // lock. It also makes the second store read both pairs from disk.
  ks.reset();
  auto reopened = Open(dir / "keys.json");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->GetPrivateKey(a->first).value(), a->second);
  EXPECT_EQ(reopened->GetPrivateKey(b->first).value(), b->second);
}

// The entry format checked against libsodium directly, both ways.
TEST(KeyStoreTest, EntriesAreSecretboxesUnderTheZeroPaddedPassword) {
  TempDir dir;
  const fs::path file = dir / "keys.json";
  {
    auto ks = Open(file, "pw");
    ASSERT_TRUE(ks);
    ASSERT_TRUE(ks->AddKey(kPub3, kPriv3));
    std::string raw = HexDecode(ks->GetEncryptedKey(kPub3).value()).value();
    ASSERT_EQ(raw.size(), 24u + 16u + 64u);
    // The bytes not listed are zero, which spells out the padding by hand and keeps this check
    // independent of Seal.
    unsigned char key[32] = {'p', 'w'};
    std::string plain(64, '\0');
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    // The nonce is read from the start of `raw` and the box from byte 24 on. The box is 104 - 24 =
    // 80 bytes: a 16-byte tag and the 64 hex characters of the key. So the plaintext is the key's
    // hex text, not its 32 raw bytes.
    ASSERT_EQ(crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), p + 24, raw.size() - 24, p,
                                         key),
              0);
    EXPECT_EQ(plain, kPriv3);
  }
  // The other direction: an entry built by Seal, outside the store, must load and decrypt. The
  // block above has ended by now, so its store no longer holds the lock or saves over this file.
  WriteFile(file, "{\"" + std::string(kPubB) + "\": \"" + Seal(kPrivB, "") + "\"}");
  auto ks = Open(file, "");
  ASSERT_TRUE(ks);
  EXPECT_EQ(ks->GetPrivateKey(kPubB).value(), kPrivB);
}

TEST(KeyStoreTest, OnlyTheFirst32PasswordBytesCount) {
  using namespace std::string_literals;
  const std::string a32(32, 'a');
  struct Case {
    std::string_view name;
    std::string writePw, readPw;
    bool decrypts;
  };
  // The cut falls between bytes 32 and 33. a32 + "one" and a32 + "two" are 35 bytes long and share
  // their first 32, so they give one key. a32.substr(1) + "x" is 31 letters and an x, which puts
  // the difference in byte 32, the last that counts. The s suffix on "abc\0" keeps the zero byte,
  // making a four-byte password that pads to the same key as "abc".
  const Case kCases[] = {
      {"same", "secret", "secret", true},
      {"other password", "secret", "Secret", false},
      {"shared first 32 bytes", a32 + "one", a32 + "two", true},
      {"differ in byte 32", a32.substr(1) + "x", a32.substr(1) + "y", false},
      {"short password is zero-padded", "abc", "abc\0"s, true},
      {"empty is the zero key", "", std::string(40, '\0'), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto ks = Open(dir / "keys.json", c.writePw);
      ASSERT_TRUE(ks);
      ASSERT_TRUE(ks->AddKey(kPub3, kPriv3));
    }
    auto ks = Open(dir / "keys.json", c.readPw);  // loading never checks the password
    ASSERT_TRUE(ks);
    auto r = ks->GetPrivateKey(kPub3);
    if (c.decrypts) {
      // On failure the value becomes the error text in angle brackets, so the mismatch report says
      // why decryption failed.
      EXPECT_EQ(r.value_or("<" + ErrText(r) + ">"), kPriv3);
    } else {
      EXPECT_EQ(ErrText(r), "decryption failed");
      EXPECT_TRUE(r.error().is(kDecryptionFailed));
    }
  }
}

// Puts sound and damaged entries into one file. Opening must succeed in spite of the bad ones,
// because entries are decoded and decrypted when looked up, and a bad entry must not spoil its
// neighbours.
TEST(KeyStoreTest, DamagedEntriesFailToDecrypt) {
  TempDir dir;
  std::string good = Seal(kPriv3, "secret");
  std::string tampered = good;
  // Changes one hex digit at the end, which alters the last ciphertext byte but keeps the length
  // and the hex valid. The tag check has to catch it.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  std::string tamperedNonce = good;
  tamperedNonce[0] = tamperedNonce[0] == '0' ? '1' : '0';

  struct Case {
    std::string_view name;
    std::string entry, err;  // err ending in '*': starts with
  };
  // The lengths sit on the borders of the format. 48 zeros decode to 24 bytes, a nonce with
  // nothing after it. 48 + 30 digits decode to 39 bytes, leaving a 15-byte box, one short of its
  // tag. Both must be turned away as failed decryptions and not read past their end. Dropping one
  // digit from the sound entry leaves 207, which cannot be split into bytes.
  const Case kCases[] = {
      {"intact", good, ""},
      {"empty", "", "decryption failed"},
      {"fewer than 24 bytes", "00ff", "decryption failed"},
      {"nonce only", std::string(48, '0'), "decryption failed"},
      {"box shorter than its tag", std::string(48 + 30, '0'), "decryption failed"},
      {"tampered box", tampered, "decryption failed"},
      {"tampered nonce", tamperedNonce, "decryption failed"},
      {"upper-case hex", [&] {
         std::string u = good;
         for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return u;
       }(), ""},
      {"odd length", good.substr(1), "invalid encrypted key format: encoding/hex: odd length hex string"},
      {"not hex", "zz" + good.substr(2), "invalid encrypted key format: *"},
  };
  nlohmann::json file = nlohmann::json::object();
  for (const auto& c : kCases) file[std::string(c.name)] = c.entry;
  WriteFile(dir / "keys.json", file.dump());
  auto ks = Open(dir / "keys.json");
  ASSERT_TRUE(ks);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The case's name serves as the public key. Lookups match the member name as plain text and do
    // not require it to be a real key.
    auto r = ks->GetPrivateKey(c.name);
    if (c.err.empty()) {
      EXPECT_EQ(r.value_or("<" + ErrText(r) + ">"), kPriv3);
    } else if (c.err.ends_with('*')) {
      EXPECT_THAT(ErrText(r), StartsWith(c.err.substr(0, c.err.size() - 1)));
      EXPECT_FALSE(r.error().is(kDecryptionFailed));
    } else {
      EXPECT_EQ(ErrText(r), c.err);
      // Bad hex and failed decryption are separate errors, so a caller can tell a malformed entry
      // from a wrong password or altered bytes.
      EXPECT_EQ(r.error().is(kDecryptionFailed), c.err == "decryption failed");
    }
  }
}

// Loading checks the JSON shape but not the entries: "1" is no sealed key, yet it loads. An empty
// file is an error and not an empty store, unlike a missing file, so a file that lost its content
// is not taken for a fresh start.
TEST(KeyStoreTest, LoadAcceptsOnlyAJsonObjectOfStrings) {
  struct Case {
    std::string_view name, content;
    bool ok;
  };
  const Case kCases[] = {
      {"empty object", "{}", true},
      {"compact and unsorted", R"({"b":"1","a":"2"})", true},
      {"spread over lines", "\n{ \"a\" :\n \"1\" }\n", true},
      {"empty file", "", false},
      {"white space only", " \n", false},
      {"array", R"(["a"])", false},
      {"string", R"("a")", false},
      {"null", "null", false},
      {"number member", R"({"a":1})", false},
      {"number too large for any type", R"({"a":1e1000})", false},
      {"null member", R"({"a":null})", false},
      {"object member", R"({"a":{}})", false},
      {"truncated", R"({"a":"deadbeefcafe)", false},
      {"trailing garbage", R"({"a":"b"} deadbeefcafe)", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "keys.json", std::string(c.content));
    auto ks = NewKeyStore((dir / "keys.json").string(), "secret");
    // Every refusal has to come back as an error value. Input that makes a JSON parser throw, such
    // as 1e1000 or truncated text, must not let an exception out of NewKeyStore.
    EXPECT_EQ(ks.has_value(), c.ok) << ErrText(ks);
    if (!ks) {
      EXPECT_THAT(ErrText(ks), StartsWith("failed to load keys: "));
      EXPECT_GT(ErrText(ks).size(), std::string_view("failed to load keys: ").size());
      EXPECT_THAT(ErrText(ks), Not(HasSubstr("deadbeef")));  // file content never enters the text
    }
  }
  TempDir dir;
  fs::create_directory(dir / "keys.json");
  EXPECT_THAT(ErrText(NewKeyStore((dir / "keys.json").string(), "secret")), StartsWith("failed to load keys: "));
}

TEST(KeyStoreTest, SaveWritesSortedMembersOnePerLine) {
  TempDir dir;
  const fs::path file = dir / "keys.json";
  // The values here are not sealed keys. A save has to carry such entries along unchanged, and the
  // quote in one name shows that names are escaped when written.
  WriteFile(file, R"({"~last":"z","0first":"y","quote\"d":"x"})");
  auto ks = Open(file);
  ASSERT_TRUE(ks);
  ASSERT_TRUE(ks->AddKey(kPub3, kPriv3));
  ASSERT_TRUE(ks->AddKey(kPubB, kPrivB));
  const std::string sealed3 = ks->GetEncryptedKey(kPub3).value();
  const std::string sealedB = ks->GetEncryptedKey(kPubB).value();
  // Members are in byte order: '0', then 'd' of kPubB, 'f' of kPub3, 'q' and '~'. The keys were
  // added the other way round, so the order comes from sorting. There is no newline after the
  // closing brace.
  const std::string want = "{\n"
                           "  \"0first\": \"y\",\n"
                           "  \"" + std::string(kPubB) + "\": \"" + sealedB + "\",\n"
                           "  \"" + std::string(kPub3) + "\": \"" + sealed3 + "\",\n"
                           "  \"quote\\\"d\": \"x\",\n"
                           "  \"~last\": \"z\"\n"
                           "}";
  EXPECT_EQ(ReadFile(file), want);
}

TEST(KeyStoreTest, LaterSavesKeepTheFileMode) {
  TempDir dir;
  const fs::path file = dir / "keys.json";
  auto ks = Open(file);
  ASSERT_TRUE(ks);
  ASSERT_TRUE(ks->AddKey(kPub3, kPriv3));
  ASSERT_EQ(Mode(file), 0600u);
  // 0640 differs from the 0600 of a newly created file, so the check below fails if a save gives
  // its replacement file the default mode.
  fs::permissions(file, fs::perms(0640));
  ASSERT_TRUE(ks->AddKey(kPubB, kPrivB));
  EXPECT_EQ(Mode(file), 0640u);
  EXPECT_EQ(Entries(file).size(), 2u);
}

// A save that cannot complete leaves the previous file exactly as it was and no
// temporary file behind; the key stays usable in memory and a later save that
// can complete writes it out.
TEST(KeyStoreTest, RemoveKeyRewritesTheFileWithoutTheKey) {
  TempDir dir;
  const fs::path file = dir / "keys.json";
  {
    auto ks = Open(file);
    ASSERT_TRUE(ks);
    ASSERT_TRUE(ks->AddKey(kPub3, kPriv3));
    ASSERT_TRUE(ks->AddKey(kPubB, kPrivB));
    fs::permissions(file, fs::perms(0640));
    ASSERT_TRUE(ks->RemoveKey(kPub3));
    EXPECT_TRUE(ks->GetPrivateKey(kPub3).error().is(kKeyNotFound));
    EXPECT_EQ(*ks->GetPrivateKey(kPubB), kPrivB);
    auto entries = Entries(file);
    EXPECT_FALSE(entries.contains(std::string(kPub3)));
    EXPECT_TRUE(entries.contains(std::string(kPubB)));
    EXPECT_EQ(Mode(file), 0640u) << "the rewrite keeps the file's mode";

    // A key that is not there changes nothing.
    const std::string before = ReadFile(file);
    // Removing an absent key counts as success, so a caller may repeat a removal without checking
    // first.
    EXPECT_TRUE(ks->RemoveKey(kPub3));
    EXPECT_EQ(ReadFile(file), before);
  }
  // The file was replaced whole: no temporary file stays, and a new store
  // reads it without the key.
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"keys.json", "keys.json.lock"}));
  auto reopened = Open(file);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->GetPrivateKey(kPub3).error().is(kKeyNotFound));
  EXPECT_EQ(*reopened->GetPrivateKey(kPubB), kPrivB);
}

// Shared frame for saves that fail. SetUp stores one key and remembers the file's bytes. A test
// then blocks saving, calls ExpectFailedSaveKeepsOldFile, lifts the block and calls
// ExpectNextSaveWritesBoth. The order matters, because the second helper relies on the key that
// the first left in memory alone.
class FailedSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ks_ = Open(file_);
    ASSERT_TRUE(ks_);
    ASSERT_TRUE(ks_->AddKey(kPub3, kPriv3));
    before_ = ReadFile(file_);
  }
  // Adds a second key while saving is blocked. AddKey must report the failure without putting the
  // private key in its message, yet the key can still be looked up. An unchanged file and folder
  // listing show that the old file was not written in place and the temporary file was removed.
  void ExpectFailedSaveKeepsOldFile() {
    Status s = ks_->AddKey(kPubB, kPrivB);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().text(), Not(HasSubstr(std::string(kPrivB))));
    EXPECT_EQ(ReadFile(file_), before_);
    EXPECT_EQ(Listing(dir_.path()), (std::vector<std::string>{"keys.json", "keys.json.lock"}));
    EXPECT_EQ(ks_->GetPrivateKey(kPubB).value(), kPrivB);
  }
  void ExpectNextSaveWritesBoth() {
    // Adding a key that is already there still triggers a save, and a save writes the whole map.
    // That is how kPubB reaches the file without being added again.
    ASSERT_TRUE(ks_->AddKey(kPub3, kPriv3));
    EXPECT_EQ(Entries(file_).size(), 2u);
    ks_.reset();
    EXPECT_EQ(Open(file_)->GetPrivateKey(kPubB).value(), kPrivB);
  }

  // Declaration order matters: file_ is built from dir_, and since members are destroyed in
  // reverse, the store closes before its folder goes.
  TempDir dir_;
  fs::path file_ = dir_ / "keys.json";
  std::unique_ptr<KeyStore> ks_;
  std::string before_;
};

TEST_F(FailedSaveTest, DiskFullMidWrite) {
  // A file size limit makes the write stop part-way, as a full disk does.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write fails with an error that the store can handle.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = old;
  // The file with one key is 284 bytes and with two keys 566. The limit is 284 + 100 = 384, so
  // writing starts well and stops inside the second entry. Just the soft limit is lowered, which
  // lets the process raise it again afterwards.
  tight.rlim_cur = before_.size() + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  // A fatal assertion inside the helper returns from the helper alone, so the limit and the signal
  // handler are still restored below.
  ExpectFailedSaveKeepsOldFile();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ExpectNextSaveWritesBoth();
}

TEST_F(FailedSaveTest, ReadOnlyFolder) {
  // The key file itself stays writable; it is the folder that refuses new files. The save fails
  // because it has to create its temporary file there.
  fs::permissions(dir_.path(), fs::perms(0500));
  if (::access(dir_.path().c_str(), W_OK) == 0) {
    // GTEST_SKIP returns from the test, so the folder's mode must be restored before it.
    fs::permissions(dir_.path(), fs::perms(0700));
    GTEST_SKIP() << "folder permissions do not bind this user (root)";
  }
  ExpectFailedSaveKeepsOldFile();
  fs::permissions(dir_.path(), fs::perms(0700));
  ExpectNextSaveWritesBoth();
}

TEST(KeyStoreTest, FailedSaveIntoMissingFolderKeepsKeyInMemory) {
  TempDir dir;
  // The folder must exist at first because opening the store creates the lock file in it.
  fs::create_directory(dir / "absent");
  auto ks = Open(dir / "absent" / "keys.json");
  ASSERT_TRUE(ks);
  fs::remove_all(dir / "absent");  // gone after the store opened
  Status s = ks->AddKey(kPub3, kPriv3);
  EXPECT_FALSE(s);
  // A save must not create the missing folder again; it reports the failure and keeps the key in
  // memory.
  EXPECT_FALSE(fs::exists(dir / "absent"));
  EXPECT_EQ(ks->GetPrivateKey(kPub3).value(), kPriv3);
}

// Runs two readers and eight writers on one store. Every generated key must be readable at once by
// its own thread, and the file must end up with all of them, which fails if two saves overlap and
// the older map lands last.
TEST(KeyStoreTest, ConcurrentAddsAndLookups) {
  TempDir dir;
  const fs::path file = dir / "keys.json";
  auto ks = Open(file);
  ASSERT_TRUE(ks);
  ASSERT_TRUE(ks->AddKey(kPub3, kPriv3));

  constexpr int kWriters = 8, kKeysEach = 12;
  std::mutex mu;
  std::map<std::string, std::string> generated;
  std::atomic<bool> done{false};
  std::atomic<int> lookups{0};
  {
    std::vector<std::jthread> threads;
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&] {
        while (!done) {
          EXPECT_EQ(ks->GetPrivateKey(kPub3).value_or(""), kPriv3);
          ++lookups;
        }
      });
    }
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&] {
        for (int i = 0; i < kKeysEach; ++i) {
          auto pair = ks->GenerateKey();
          if (!pair) {
            ADD_FAILURE() << pair.error().text();
            return;
          }
          EXPECT_EQ(ks->GetPrivateKey(pair->first).value_or(""), pair->second);
          // The mutex guards `generated` alone. The store calls stay outside it; otherwise the
          // test would serialize the very calls it wants to overlap.
          std::lock_guard lock(mu);
          generated.insert(*pair);
        }
      });
    }
    // Destroying a jthread joins it, so all writers have finished here. The flag must be set
    // before the block ends, because the readers are joined there and loop until they see it.
    writers.clear();  // joins
    done = true;
  }
  EXPECT_GT(lookups.load(), 0);
  // 8 writers times 12 keys is 96 different public keys, as the map would merge duplicates. The
  // file holds 97 with the key added at the start.
  ASSERT_EQ(generated.size(), size_t{kWriters * kKeysEach});
  EXPECT_EQ(Entries(file).size(), generated.size() + 1);
  ks.reset();
  auto reopened = Open(file);
  ASSERT_TRUE(reopened);
  for (const auto& [pub, priv] : generated) EXPECT_EQ(reopened->GetPrivateKey(pub).value_or(""), priv) << pub;
}

// Two stores on one key file would each save their own map over the other's
// keys, so only one may hold it at a time, however the file is named.
TEST(KeyStoreTest, OneStorePerKeyFile) {
  TempDir dir;
  const fs::path file = dir / "keys.json";
  // The link is made before keys.json exists, so it points at nothing yet. The store must still
  // work out which file it stands for.
  fs::create_symlink(file, dir / "link.json");
  auto first = Open(file);
  ASSERT_TRUE(first);
  for (const fs::path& name : {file, dir / "link.json"}) {
    SCOPED_TRACE(name.string());
    auto second = NewKeyStore(name.string(), "secret");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(kKeyFileInUse));
    // Both names give the same message with the real path, so the lock belongs to the file a link
    // leads to and not to the name that was passed in.
    EXPECT_EQ(second.error().text(), "key file " + file.string() + " is in use by another server (" + file.string() +
                                         ".lock is locked)");
  }
  first.reset();
  EXPECT_TRUE(Open(file));

  // The lock file needs the folder, which no save could do without either.
  EXPECT_EQ(ErrText(NewKeyStore((dir / "absent" / "keys.json").string(), "secret")),
            "failed to lock key file: open " + (dir / "absent" / "keys.json.lock").string() +
                ": no such file or directory");
}

// A save killed part-way leaves its temporary file; the next open removes
// those, and nothing else.
TEST(KeyStoreTest, OpenRemovesTempFilesOfCutShortSaves) {
  TempDir dir;
  // A leftover is a dot, the key file's name, ".tmp-" and exactly six letters or digits. The names
  // in `others` each miss this by one detail, such as five or seven characters, an underscore or
  // no leading dot, so a looser match would delete a file that is not the store's.
  const std::vector<std::string> leftovers = {".keys.json.tmp-a1B2c3", ".keys.json.tmp-ZZZZZZ"};
  const std::vector<std::string> others = {".keys.json.tmp-a1B2c",  ".keys.json.tmp-a1B2c3d", ".keys.json.tmp-a1B2_3",
                                           "keys.json.tmp-a1B2c3",  ".other.json.tmp-a1B2c3", ".keys.json.tmp-",
                                           "sub"};
  for (const auto& name : leftovers) WriteFile(dir / name, "{");
  for (const auto& name : others) WriteFile(dir / name, "keep");
  // The loop above made "sub" as a plain file; it is replaced by a folder that holds a file with a
  // matching name, to show that the cleanup does not descend.
  fs::remove(dir / "sub");
  fs::create_directory(dir / "sub");
  WriteFile(dir / "sub" / ".keys.json.tmp-a1B2c3", "keep");  // another folder
  auto ks = Open(dir / "keys.json");
  ASSERT_TRUE(ks);
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(dir / "sub" / ".keys.json.tmp-a1B2c3"));
}

// Only a regular file is read: a FIFO would block the open for ever.
TEST(KeyStoreTest, KeyFileMustBeARegularFile) {
  TempDir dir;
  const fs::path fifo = dir / "keys.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ErrText(NewKeyStore(fifo.string(), "secret")), "failed to load keys: " + fifo.string() + ": not a regular file");
  const fs::path folder = dir / "folder.json";
  fs::create_directory(folder);
  EXPECT_EQ(ErrText(NewKeyStore(folder.string(), "secret")),
            "failed to load keys: " + folder.string() + ": not a regular file");
}

// The keys table that several servers share: stores on one database (a
// SQLite file, or PostgreSQL in the pg. run), no file.
class KeyTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = ::orvanta::testing::OpenTestDatabase(dir_ / "orvanta.db");
    ASSERT_NE(db_, nullptr);
    Status st = db_->Initialize();
    ASSERT_TRUE(st) << st.error().text();
  }

  // Opens another store on the shared database. Unlike key files, several may be open together,
  // and each can have its own password.
  std::unique_ptr<KeyStore> OpenTable(const std::string& password = "secret") {
    auto ks = KeyStore::NewDatabaseKeyStore(*db_, password);
    if (!ks) {
      ADD_FAILURE() << "NewDatabaseKeyStore: " << ks.error().text();
      return nullptr;
    }
    return std::move(*ks);
  }

  // Reads the table past the stores, giving public key to sealed text. A row whose sealed text is
  // empty is included, which is how tests see a removed key.
  std::map<std::string, std::string> Rows() {
    std::map<std::string, std::string> out;
    db::Rows rows = db_->Query("SELECT pubkey, sealed FROM keys").value();
    for (const db::Row& row : rows) {
      std::string pubkey, sealed;
      EXPECT_TRUE(row.Scan(&pubkey, &sealed));
      out[pubkey] = sealed;
    }
    return out;
  }

  // The folder is declared first so that it outlives the database, which may keep its file there.
  TempDir dir_;
  std::unique_ptr<db::DB> db_;
};

TEST_F(KeyTableTest, StoresOnOneDatabaseSeeEachOthersKeys) {
  auto a = OpenTable();
  auto b = OpenTable();
  ASSERT_TRUE(a && b);

  // B looked before A added the key: the miss is not remembered.
  EXPECT_TRUE(b->GetPrivateKey(kPub3).error().is(kKeyNotFound));
  ASSERT_TRUE(a->AddKey(kPub3, kPriv3));
  EXPECT_EQ(b->GetPrivateKey(kPub3).value_or("<missing>"), kPriv3);
  EXPECT_EQ(b->GetEncryptedKey(kPub3).value_or(""), Rows().at(std::string(kPub3)));

  auto generated = b->GenerateKey();
  ASSERT_TRUE(generated) << generated.error().text();
  EXPECT_EQ(a->GetPrivateKey(generated->first).value_or("<missing>"), generated->second);
  ASSERT_TRUE(a->AddKey(kPubB, kPrivB));

  // Removal takes the row away, for this store and for any that had not read it.
  ASSERT_TRUE(a->RemoveKey(kPub3));
  ASSERT_TRUE(a->RemoveKey(kPub3));  // not stored: no failure
  EXPECT_TRUE(a->GetPrivateKey(kPub3).error().is(kKeyNotFound));
  // A new store has nothing in memory yet, so its answer comes from the table and not from what
  // `a` remembers.
  EXPECT_TRUE(OpenTable()->GetPrivateKey(kPub3).error().is(kKeyNotFound));
  // at() would throw if the row were missing, so the public key stays in the table with an empty
  // sealed text. Lookups must treat such a row as not found.
  EXPECT_EQ(Rows().at(std::string(kPub3)), "");  // the sealed key is gone from the table
  EXPECT_THAT(Rows().at(std::string(kPubB)), Not(HasSubstr(std::string(kPrivB))));

  // The same checks as with the file, and no file or lock anywhere.
  EXPECT_EQ(ErrText(a->AddKey(kPub3, kPrivB)), "public key does not match private key");
  EXPECT_THAT(Listing(dir_.path()), ::testing::Each(Not(StartsWith("keys"))));
}

TEST_F(KeyTableTest, FailedWriteLeavesNoEntry) {
  auto ks = OpenTable();
  ASSERT_TRUE(ks);
  ASSERT_TRUE(ks->AddKey(kPubB, kPrivB));
  // Renaming the table makes writes fail while the connection keeps working, and naming it back
  // restores the rows untouched.
  ASSERT_TRUE(db_->Exec("ALTER TABLE keys RENAME TO keys_away"));
  // Both calls run, in this order, before the loop body starts, as the list is built first. The
  // statuses are then checked one by one.
  for (const Status& st : {ks->AddKey(kPub3, kPriv3), ks->RemoveKey(kPubB)}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(db::kDatabaseError)) << st.error().text();
  }
  ASSERT_TRUE(db_->Exec("ALTER TABLE keys_away RENAME TO keys"));
  // This differs from the file store, which keeps a key whose save failed. With a shared table,
  // such a key would exist for one server and be unknown to the others.
  EXPECT_TRUE(ks->GetPrivateKey(kPub3).error().is(kKeyNotFound));  // not kept in memory
  EXPECT_EQ(ks->GetPrivateKey(kPubB).value_or("<missing>"), kPrivB);  // still stored
  // Asking a new store as well shows that the row survived the failed removal, not just a copy in
  // the memory of `ks`.
  EXPECT_EQ(OpenTable()->GetPrivateKey(kPubB).value_or("<missing>"), kPrivB);
}

TEST_F(KeyTableTest, ImportCopiesTheKeyFileOnce) {
  const fs::path file = dir_ / "keys.json";
  {
    auto fileStore = Open(file, "secret");
    ASSERT_TRUE(fileStore);
    ASSERT_TRUE(fileStore->AddKey(kPub3, kPriv3));
    ASSERT_TRUE(fileStore->AddKey(kPubB, kPrivB));
  }
  // A key the table already holds keeps the table's entry.
  ASSERT_TRUE(OpenTable()->AddKey(kPubB, kPrivB));
  // This entry was sealed with its own nonce, so its text differs from the file's entry for the
  // same key. The comparison after the import can therefore tell which of the two was kept.
  const std::string tableB = Rows().at(std::string(kPubB));
  const std::string fileText = ReadFile(file);

  auto imported = ImportKeyFile(*db_, file.string());
  ASSERT_TRUE(imported) << imported.error().text();
  // The file holds two keys, but the count covers just those added: kPub3 is new and kPubB was
  // already in the table.
  EXPECT_EQ(*imported, 1);
  // The sealed text is copied unchanged. ImportKeyFile gets no password, so it cannot open or
  // reseal entries, and the table's stores must use the file's password to read them.
  EXPECT_EQ(Rows(), (std::map<std::string, std::string>{{std::string(kPub3), Entries(file).at(std::string(kPub3))},
                                                        {std::string(kPubB), tableB}}));
  // The fallback of -1 keeps a failed import from passing for one that added nothing.
  EXPECT_EQ(ImportKeyFile(*db_, file.string()).value_or(-1), 0);  // the next start
  EXPECT_EQ(ReadFile(file), fileText);

  // A key removed since (its bot deleted) does not come back from the file.
  ASSERT_TRUE(OpenTable()->RemoveKey(kPub3));
  EXPECT_EQ(ImportKeyFile(*db_, file.string()).value_or(-1), 0);
  EXPECT_TRUE(OpenTable()->GetPrivateKey(kPub3).error().is(kKeyNotFound));
  ASSERT_TRUE(OpenTable()->AddKey(kPub3, kPriv3));  // and may be added again

  // Sealed as in the file: the same password opens it, another does not.
  EXPECT_EQ(OpenTable("secret")->GetPrivateKey(kPub3).value_or("<missing>"), kPriv3);
  auto wrong = OpenTable("other")->GetPrivateKey(kPub3);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(kDecryptionFailed));

  // The file's lock is not taken: a file server may still hold it.
  auto holder = Open(file);
  ASSERT_TRUE(holder);
  EXPECT_EQ(ImportKeyFile(*db_, file.string()).value_or(-1), 0);
}

TEST_F(KeyTableTest, ImportFailures) {
  const fs::path folder = dir_ / "folder.json";
  fs::create_directory(folder);
  // The first member is fine and the second is not. As the table must be empty at the end, the
  // whole file has to be checked before any row is kept.
  WriteFile(dir_ / "not-strings.json", R"({"a": "00", "b": 1})");
  WriteFile(dir_ / "array.json", "[]");
  struct Case {
    std::string_view name;
    fs::path path;
    std::string result;  // a count, or the error's text
  };
  // A missing file is no failure but an import of nothing, so a server that has no key file can
  // run the import at each start. A file that exists but cannot be used is an error.
  const Case kCases[] = {
      {"missing file", dir_ / "missing.json", "0"},
      {"folder", folder, "failed to import keys: " + folder.string() + ": not a regular file"},
      {"not all strings", dir_ / "not-strings.json", "failed to import keys: cannot decode JSON number as a string"},
      {"not an object", dir_ / "array.json", "failed to import keys: cannot decode JSON array as an object of strings"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = ImportKeyFile(*db_, c.path.string());
    EXPECT_EQ(r ? std::to_string(*r) : r.error().text(), c.result);
  }
  EXPECT_TRUE(Rows().empty());
}

// Kills a process that saves keys in a loop at random moments; after every kill
// the file must load and hold every key whose completion the child reported.
TEST(KeyStoreTest, SurvivesKillDuringSaves) {
  const std::string tool = ORVANTA_TOOLS_DIR "/keystore_crash";
  ASSERT_TRUE(fs::exists(tool)) << "build the keystore_crash tool: " << tool;
  TempDir dir;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delayMs(1, 60);
  std::set<std::string> reported;
  // All rounds share one folder and `reported` keeps growing, so each check also covers keys from
  // earlier rounds. A save that lost old entries while adding new ones would show up.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    orvanta::testing::ChildProcess child({tool, dir.path().string(), "pw"});
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
    child.Kill(SIGKILL);
    auto result = child.Wait();
    // Any other end means that the child stopped by itself, and its error output is shown. Waiting
    // also makes sure the process is gone, and its lock with it, before the file is opened here.
    ASSERT_EQ(result.signal, SIGKILL) << result.err;

    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
      // getline stops at a newline without setting eof, so eof here means the text ran out first.
      // Such a piece of a key must not be counted as reported.
      if (lines.eof()) break;  // a line cut off by the kill
      ASSERT_EQ(line.size(), 64u) << line;
      reported.insert(line);
    }
    // This store lives until the end of the round, which frees the lock for the next child. The
    // file may hold a key that was not reported, since a kill can fall between the save and the
    // report; just the reverse is a failure.
    auto ks = NewKeyStore((dir / "keys.json").string(), "pw");
    ASSERT_TRUE(ks) << ks.error().text();
    for (const auto& pub : reported) {
      auto priv = (*ks)->GetPrivateKey(pub);
      ASSERT_TRUE(priv) << pub << ": " << priv.error().text();
      ASSERT_EQ(nostr::PublicKeyFromPrivate(*priv).value_or(""), pub);
    }
  }
  // If each kill came before the first report, the loops above would have checked nothing, so an
  // empty set fails the test.
  EXPECT_FALSE(reported.empty());
}

}  // namespace
}  // namespace orvanta::crypto
