// BotLeftovers: what a deleted bot leaves outside its database row — its key
// in the key store and its content and archive folders — and their removal:
// right after a deletion, and at start-up for every deletion that a crash or
// a failed step cut short (the deleted_bots records of db::Bots) and for
// folders of bots that no longer exist. Keeps no state of its own beyond
// constants; safe to call from many threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "db/bots.h"

namespace orvanta::crypto {
class KeyStore;
}

namespace orvanta::api {

// The two folder trees that hold the bots' folders (models::BotFolders).
struct FolderRoots {
  std::string content;
  std::string archive;
};

// What RemoveAll removed: the folders, and the ids of the bots they and the
// keys were of (ascending, each once).
struct RemovedLeftovers {
  int64_t Folders = 0;
  std::vector<int64_t> FolderBots;
  std::vector<int64_t> KeyBots;
};

class BotLeftovers {
 public:
  // All borrowed; they must outlive this.
  BotLeftovers(db::DB& db, crypto::KeyStore& keys, FolderRoots roots, Logger& logger);
  BotLeftovers(const BotLeftovers&) = delete;
  BotLeftovers& operator=(const BotLeftovers&) = delete;

  // Removes the key of a bot whose row is gone (unless a bot that exists has
  // the same public key) and both of its folders, then its deletion record.
  // Each step that fails is logged as a warning ("Failed to remove key of
  // deleted bot", "Failed to remove folder of deleted bot", "Failed to
  // forget deleted bot") and the record stays for the next RemoveAll.
  // Returns whether everything is gone.
  bool Remove(const db::DeletedBot& bot);

  // For the start-up, before anything else uses the folders or the keys:
  // finishes every recorded deletion as Remove does (the folders stay when a
  // bot exists with that id), then removes each directory named "bot_<id>"
  // (exactly as models::BotFolders spells it) directly under either root
  // whose id the bots table gave out and no existing bot has. Anything else
  // in the roots stays: other names, files and symbolic links, the folders
  // of existing bots and of ids never given out (another database's). Keys
  // go only for recorded deletions: a key that no bot has may be one the
  // operator keeps. Fails only when the records or the ids cannot be read,
  // with the error unwrapped; a folder or key that cannot be removed is a
  // warning, as in Remove, and its record stays.
  Result<RemovedLeftovers> RemoveAll();

 private:
  // Remove, adding what went to `removed`; the folders stay when `idInUse`.
  bool finish(const db::DeletedBot& bot, bool idInUse, RemovedLeftovers& removed);
  // Whether the key was there and went; the error unlogged.
  Result<bool> removeKey(const db::DeletedBot& bot);
  // Whether the folder was there and went; a failure is logged.
  Result<bool> removeFolder(int64_t botID, const std::string& path);

  // Constant after construction.
  db::Bots bots_;
  crypto::KeyStore& keys_;
  const FolderRoots roots_;
  Logger& logger_;
};

}  // namespace orvanta::api
