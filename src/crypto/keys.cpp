#include "crypto/keys.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/unique_fd.h"
#include "crypto/key_table.h"
#include "nostr/event.h"
#include "nostr/nip19.h"
#include "utils/files.h"

namespace orvanta::crypto {
namespace {

namespace fs = std::filesystem;

constexpr size_t kNonceSize = crypto_secretbox_NONCEBYTES;  // 24
constexpr size_t kTagSize = crypto_secretbox_MACBYTES;      // 16
static_assert(crypto_secretbox_KEYBYTES == 32);

void wipe(std::string& s) { sodium_memzero(s.data(), s.size()); }

// The key file's text as a map. The decoder's messages never quote the input,
// which holds key material.
Result<std::map<std::string, std::string, std::less<>>> decodeKeyFile(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Fail("unexpected end of JSON input");
    return Fail(fmt::format("invalid JSON at byte {}", e.byte));
  } catch (const nlohmann::json::exception&) {
    // A number too large for any type (out_of_range), thrown past parse_error.
    return Fail("invalid JSON: number out of range");
  }
  if (!doc.is_object()) return Fail(fmt::format("cannot decode JSON {} as an object of strings", JSONTypeName(doc)));
  std::map<std::string, std::string, std::less<>> out;
  for (auto& [name, value] : doc.items()) {
    if (!value.is_string()) return Fail(fmt::format("cannot decode JSON {} as a string", JSONTypeName(value)));
    out[name] = value.get<std::string>();
  }
  return out;
}

std::string quote(const std::string& s) { return MarshalJSON(nlohmann::json(s)); }

// Sorted by name (the map's byte order), one member per line, two-space
// indent, no final line break; "{}" when empty.
std::string encodeKeyFile(const std::map<std::string, std::string, std::less<>>& keys) {
  if (keys.empty()) return "{}";
  std::string out = "{";
  const char* sep = "\n  ";
  for (const auto& [name, value] : keys) {
    out += sep;
    out += quote(name);
    out += ": ";
    out += quote(value);
    sep = ",\n  ";
  }
  out += "\n}";
  return out;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(utils::SystemError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The file a key file path names: a symlink is followed to its target, which
// saves replace and the lock guards.
fs::path resolveKeyFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  fs::path target = fs::read_symlink(path, ec);
  if (ec) return path;
  if (target.is_relative()) target = path.parent_path() / target;
  // Also when the target does not exist yet: the first save creates it.
  fs::path resolved = fs::weakly_canonical(target, ec);
  return ec ? path : resolved;
}

fs::path folderOf(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

// The temporary file name of a save: ".<name>.tmp-" and mkostemp's six
// letters or digits.
std::string tempTemplate(const fs::path& target) { return "." + target.filename().string() + ".tmp-XXXXXX"; }

bool isLeftoverTempName(std::string_view name, std::string_view pattern) {
  if (name.size() != pattern.size() || !name.starts_with(pattern.substr(0, pattern.size() - 6))) return false;
  for (char c : name.substr(name.size() - 6)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// A process killed during a save leaves its temporary file behind; the key
// file itself is whole either way. Only called with the lock held, so no save
// of another process can be under way.
void removeLeftoverTempFiles(const fs::path& target) {
  const std::string pattern = tempTemplate(target);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folderOf(target), ec)) {
    std::string name = entry.path().filename().string();
    if (isLeftoverTempName(name, pattern) && entry.is_regular_file(ec)) ::unlink(entry.path().c_str());
  }
}

// Takes the exclusive lock on "<key file>.lock"; returns its descriptor.
Result<UniqueFd> lockKeyFile(const fs::path& target) {
  const std::string lockPath = target.string() + ".lock";
  UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return Fail(utils::SystemError("open", lockPath, errno).wrap("failed to lock key file"));
  int rc;
  while ((rc = ::flock(fd.Get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    int err = errno;
    fd.Reset();
    if (err == EWOULDBLOCK) {
      return Fail(Error(kKeyFileInUse, fmt::format("key file {} is in use by another server ({} is locked)",
                                                   target.string(), lockPath)));
    }
    return Fail(utils::SystemError("lock", lockPath, err).wrap("failed to lock key file"));
  }
  return fd;
}

// Replaces `path` with `data` so that a crash or a full disk leaves either the
// old file or the new one, never a mix: write a temporary file in the same
// folder, flush it, rename it over the target, then flush the folder so the
// rename itself survives a power loss. The old file's permission bits (and,
// where allowed, its owner) carry over; a new file gets 0600.
Status replaceFile(const std::string& path, std::string_view data) {
  // Write through a symlink to its target rather than replacing the link.
  fs::path target = resolveKeyFile(path);
  fs::path dir = folderOf(target);

  mode_t mode = 0600;
  struct stat old {};
  bool hadFile = ::stat(target.c_str(), &old) == 0;
  if (hadFile) mode = old.st_mode & 07777;

  std::string tmp = (dir / tempTemplate(target)).string();
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // O_EXCL, mode 0600
  if (!fd) return Fail(utils::SystemError("create temporary file for", target.string(), errno));

  auto fail = [&](Error e) -> Status {
    fd.Reset();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (hadFile && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // Best effort: keep the owner where we may; the mode below matters more.
    [[maybe_unused]] int ignored = ::fchown(fd.Get(), old.st_uid, old.st_gid);
  }
  if (::fchmod(fd.Get(), mode) != 0) return fail(utils::SystemError("chmod", tmp, errno));
  if (Status s = writeAll(fd.Get(), data, tmp); !s) return fail(s.error());
  if (::fsync(fd.Get()) != 0) return fail(utils::SystemError("sync", tmp, errno));
  if (fd.Close() != 0) return fail(utils::SystemError("close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(utils::SystemError("rename", tmp, errno));

  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return Fail(utils::SystemError("open", dir.string(), errno));
  int synced = ::fsync(dfd.Get());
  int err = errno;
  dfd.Reset();
  // Some file systems cannot sync a folder; the rename has happened either way.
  if (synced != 0 && err != EINVAL) return Fail(utils::SystemError("sync", dir.string(), err));
  return {};
}

// The entries of the key file at `path`, whose mode a stat gave: only a
// regular file is read (a FIFO or a device would block or read endlessly).
Result<std::map<std::string, std::string, std::less<>>> readKeyFile(const std::string& path, mode_t mode) {
  if (!S_ISREG(mode)) return Fail(Error(path + ": not a regular file"));
  std::string text = TRY(utils::ReadFile(path));
  return decodeKeyFile(text);
}

// The key file of a single server: the whole store in memory, each change
// saved by rewriting the file, under a lock that keeps other processes out.
class FileKeyStorage final : public KeyStorage {
 public:
  static Result<std::unique_ptr<FileKeyStorage>> Open(std::string filePath) {
    std::unique_ptr<FileKeyStorage> storage(new FileKeyStorage(std::move(filePath)));
    const fs::path target = resolveKeyFile(storage->filePath_);
    storage->lockFd_ = TRY(lockKeyFile(target));
    removeLeftoverTempFiles(target);
    struct stat st {};
    if (::stat(storage->filePath_.c_str(), &st) == 0) {
      auto keys = TRY_WRAP(readKeyFile(storage->filePath_, st.st_mode), "failed to load keys");
      MutexLock lock(storage->mu_);
      for (auto& [name, value] : keys) storage->keys_[name] = std::move(value);
    }
    return storage;
  }

  Result<std::string> Get(std::string_view pubkey) const override EXCLUDES(mu_) {
    ReaderLock lock(mu_);
    auto it = keys_.find(pubkey);
    if (it == keys_.end()) return Fail(kKeyNotFound);
    return it->second;
  }

  Status Put(std::string_view pubkey, std::string sealed) override EXCLUDES(saveMu_, mu_) {
    {
      MutexLock lock(mu_);
      keys_.insert_or_assign(std::string(pubkey), std::move(sealed));
    }
    return saveKeys();
  }

  Status Remove(std::string_view pubkey) override EXCLUDES(saveMu_, mu_) {
    {
      MutexLock lock(mu_);
      auto it = keys_.find(pubkey);
      if (it == keys_.end()) return {};
      keys_.erase(it);
    }
    return saveKeys();
  }

 private:
  explicit FileKeyStorage(std::string filePath) : filePath_(std::move(filePath)) {}

  Status saveKeys() EXCLUDES(saveMu_, mu_) {
    MutexLock save(saveMu_);
    std::string text;
    {
      ReaderLock lock(mu_);
      text = encodeKeyFile(keys_);
    }
    return replaceFile(filePath_, text);
  }

  // Constant after construction.
  const std::string filePath_;
  UniqueFd lockFd_;  // holds the flock on the lock file; closed on destruction

  // Held for a whole save so that two saves never write the file at once.
  // Taken before mu_, never while holding it.
  Mutex saveMu_;

  // State below is protected by mu_.
  mutable SharedMutex mu_;
  std::map<std::string, std::string, std::less<>> keys_ GUARDED_BY(mu_);  // public key -> sealed text
};

// Wipes the password a factory was given on every way out.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { wipe(s); }
};

}  // namespace

KeyStore::KeyStore(std::unique_ptr<KeyStorage> storage, std::string_view password) : storage_(std::move(storage)) {
  std::memcpy(secretKey_.data(), password.data(), std::min(password.size(), secretKey_.size()));
}

KeyStore::~KeyStore() {
  sodium_memzero(secretKey_.data(), secretKey_.size());
}

Result<std::unique_ptr<KeyStore>> KeyStore::NewKeyStore(std::string filePath, std::string password) {
  WipeOnExit wipePassword{password};
  if (sodium_init() < 0) return Fail("failed to initialize libsodium");
  std::unique_ptr<KeyStorage> storage = TRY(FileKeyStorage::Open(std::move(filePath)));
  return std::unique_ptr<KeyStore>(new KeyStore(std::move(storage), password));
}

Result<std::unique_ptr<KeyStore>> KeyStore::NewDatabaseKeyStore(db::DB& db, std::string password) {
  WipeOnExit wipePassword{password};
  if (sodium_init() < 0) return Fail("failed to initialize libsodium");
  return std::unique_ptr<KeyStore>(new KeyStore(NewKeyTableStorage(db), password));
}

Result<int64_t> ImportKeyFile(db::DB& db, const std::string& filePath) {
  struct stat st {};
  if (::stat(filePath.c_str(), &st) != 0) {
    if (errno == ENOENT) return int64_t{0};
    return Fail(utils::SystemError("stat", filePath, errno).wrap("failed to import keys"));
  }
  auto keys = TRY_WRAP(readKeyFile(filePath, st.st_mode), "failed to import keys");
  return TRY_WRAP(ImportSealedKeys(db, keys), "failed to import keys");
}

Result<std::pair<std::string, std::string>> KeyStore::GenerateKey() {
  std::string seed = TRY_WRAP(RandomBytes(32), "failed to generate random bytes");
  std::string privkey = HexEncode(seed);
  wipe(seed);
  auto pubkey = nostr::PublicKeyFromPrivate(privkey);
  if (!pubkey) {
    wipe(privkey);
    return Fail(pubkey.error().wrap("failed to derive public key"));
  }
  if (Status s = AddKey(*pubkey, privkey); !s) {
    wipe(privkey);
    return Fail(s.error());
  }
  return std::pair{std::move(*pubkey), std::move(privkey)};
}

Status KeyStore::AddKey(std::string_view pubkey, std::string_view privkey) {
  std::string decoded;  // an nsec's hex form; wiped on every way out
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe(s); }
  } wipeDecoded{decoded};

  if (privkey.size() > 4 && privkey.starts_with("nsec")) {
    auto r = decodePrivateKey(privkey);
    if (!r) return Fail(r.error().wrap("failed to decode nsec key"));
    decoded = std::move(*r);
    privkey = decoded;
  }
  auto derived = nostr::PublicKeyFromPrivate(privkey);
  if (!derived) return Fail(kInvalidKey);
  if (*derived != pubkey) return Fail("public key does not match private key");

  std::string sealed = TRY(encryptKey(privkey));
  return storage_->Put(pubkey, std::move(sealed));
}

Status KeyStore::RemoveKey(std::string_view pubkey) { return storage_->Remove(pubkey); }

Result<std::string> KeyStore::GetPrivateKey(std::string_view pubkey) const {
  std::string sealed = TRY(GetEncryptedKey(pubkey));
  return decryptKey(sealed);  // outside the lock: decryption reads no shared state
}

Result<std::string> KeyStore::GetEncryptedKey(std::string_view pubkey) const { return storage_->Get(pubkey); }

Result<std::string> KeyStore::DecodeNsecKey(std::string_view text) { return decodePrivateKey(text); }

Result<std::string> KeyStore::encryptKey(std::string_view privkey) const {
  std::string nonce = TRY_WRAP(RandomBytes(kNonceSize), "failed to generate nonce");
  std::string out(kNonceSize + kTagSize + privkey.size(), '\0');
  std::memcpy(out.data(), nonce.data(), kNonceSize);
  auto* box = reinterpret_cast<unsigned char*>(out.data() + kNonceSize);
  crypto_secretbox_easy(box, reinterpret_cast<const unsigned char*>(privkey.data()), privkey.size(),
                        reinterpret_cast<const unsigned char*>(nonce.data()), secretKey_.data());
  return HexEncode(out);
}

Result<std::string> KeyStore::decryptKey(std::string_view sealed) const {
  std::string raw = TRY_WRAP(HexDecode(sealed), "invalid encrypted key format");
  if (raw.size() < kNonceSize + kTagSize) return Fail(kDecryptionFailed);
  const auto* nonce = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* box = nonce + kNonceSize;
  const size_t boxSize = raw.size() - kNonceSize;
  std::string plain(boxSize - kTagSize, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), box, boxSize, nonce,
                                 secretKey_.data()) != 0) {
    wipe(plain);
    return Fail(kDecryptionFailed);
  }
  return plain;
}

Result<std::string> KeyStore::decodePrivateKey(std::string_view text) {
  if (!text.starts_with("nsec")) return Fail("invalid nsec key");
  return TRY_WRAP(nostr::DecodeNsec(text), "failed to decode nsec key");
}

}  // namespace orvanta::crypto
