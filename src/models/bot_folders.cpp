/*
 * Builds a bot's two folder paths from one shared name, and turns such a name back into its id,
 * accepting it only if formatting the id gives the same name again.
 */
#include "models/bot_folders.h"

#include <charconv>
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

std::optional<int64_t> BotFolders::IDOf(std::string_view name) {
  constexpr std::string_view kPrefix = "bot_";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = name.substr(kPrefix.size());
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Parsing stops at the first character that is not a digit, so "bot_12a" yields 12 but leaves
  // end short of the text. Empty digits or a number beyond int64_t set ec.
  if (ec != std::errc() || end != digits.data() + digits.size() || id <= 0) return std::nullopt;
  // Only the spelling Of gives: "bot_007" or "bot_+7" is some other folder.
  if (fmt::format("bot_{}", id) != name) return std::nullopt;
  return id;
}

}  // namespace orvanta::models
