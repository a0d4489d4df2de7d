#include "models/bot_folders.h"

#include <filesystem>

#include <fmt/format.h>

namespace orvanta::models {
namespace {

std::string under(std::string_view root, const std::string& name) {
  return (std::filesystem::path(root) / name).string();
}

}  // namespace

BotFolders BotFolders::Of(std::string_view contentRoot, std::string_view archiveRoot, int64_t botID) {
  const std::string name = fmt::format("bot_{}", botID);
  return BotFolders{under(contentRoot, name), under(archiveRoot, name)};
}

}  // namespace orvanta::models
