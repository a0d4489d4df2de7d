#include "api/bot_leftovers.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "crypto/keys.h"
#include "models/bot_folders.h"
#include "utils/files.h"

namespace orvanta::api {
namespace {

// Removes `path` with everything in it when it is a directory; a missing
// entry, a file or a symbolic link of that name is none of the server's
// making and stays. Symbolic links inside are removed, never followed.
Result<bool> removeTree(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(utils::SystemError("stat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(utils::SystemError("remove", path, ec.value()));
  return true;
}

// The names directly under `root`; none when it does not exist.
Result<std::vector<std::string>> entryNames(const std::string& root) {
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>();
    return Fail(utils::SystemError("open", root, errno));
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

}  // namespace

BotLeftovers::BotLeftovers(db::DB& db, crypto::KeyStore& keys, FolderRoots roots, Logger& logger)
    : bots_(db), keys_(keys), roots_(std::move(roots)), logger_(logger) {}

Result<bool> BotLeftovers::removeKey(const db::DeletedBot& bot) {
  // A bot created since with the same key owns it now.
  if (TRY(bots_.PubkeyInUse(bot.Pubkey))) return false;
  if (!keys_.GetEncryptedKey(bot.Pubkey)) return false;
  TRY(keys_.RemoveKey(bot.Pubkey));
  return true;
}

Result<bool> BotLeftovers::removeFolder(int64_t botID, const std::string& path) {
  auto removed = removeTree(path);
  if (!removed) logger_.Warn("Failed to remove folder of deleted bot", {{"bot_id", botID}, ErrorField(removed.error())});
  return removed;
}

bool BotLeftovers::finish(const db::DeletedBot& bot, bool idInUse, RemovedLeftovers& removed) {
  bool done = true;
  if (auto key = removeKey(bot); !key) {
    logger_.Warn("Failed to remove key of deleted bot", {{"bot_id", bot.ID}, ErrorField(key.error())});
    done = false;
  } else if (*key) {
    removed.KeyBots.push_back(bot.ID);
  }
  // An id in use again is that bot's, folders and all. (The bots table
  // never hands an id out twice; one made without AUTOINCREMENT would.)
  if (!idInUse) {
    const auto folders = models::BotFolders::Of(roots_.content, roots_.archive, bot.ID);
    for (const std::string& path : {folders.content, folders.archive}) {
      auto gone = removeFolder(bot.ID, path);
      if (!gone) {
        done = false;
      } else if (*gone) {
        ++removed.Folders;
        removed.FolderBots.push_back(bot.ID);
      }
    }
  }
  if (!done) return false;
  if (auto st = bots_.ForgetDeleted(bot.ID); !st) {
    logger_.Warn("Failed to forget deleted bot", {{"bot_id", bot.ID}, ErrorField(st.error())});
    return false;
  }
  return true;
}

bool BotLeftovers::Remove(const db::DeletedBot& bot) {
  RemovedLeftovers removed;
  return finish(bot, false, removed);
}

Result<RemovedLeftovers> BotLeftovers::RemoveAll() {
  RemovedLeftovers removed;
  const db::BotIDs ids = TRY(bots_.IDs());
  const std::vector<db::DeletedBot> deleted = TRY(bots_.Deleted());
  for (const db::DeletedBot& bot : deleted) (void)finish(bot, ids.Exists(bot.ID), removed);

  for (const std::string& root : {roots_.content, roots_.archive}) {
    auto names = entryNames(root);
    if (!names) {
      logger_.Warn("Failed to list bot folders", {ErrorField(names.error())});
      continue;
    }
    for (const std::string& name : *names) {
      auto id = models::BotFolders::IDOf(name);
      // Only ids this database gave out and no bot holds now: a folder of a
      // higher id belongs to no bot of this database.
      if (!id || ids.Exists(*id) || *id > ids.Highest) continue;
      auto gone = removeFolder(*id, (std::filesystem::path(root) / name).string());
      if (gone && *gone) {
        ++removed.Folders;
        removed.FolderBots.push_back(*id);
      }
    }
  }
  std::sort(removed.FolderBots.begin(), removed.FolderBots.end());
  removed.FolderBots.erase(std::unique(removed.FolderBots.begin(), removed.FolderBots.end()), removed.FolderBots.end());
  return removed;
}

}  // namespace orvanta::api
