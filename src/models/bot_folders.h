// BotFolders: where one bot's files live — its folder "bot_<id>" under the
// content root (files waiting to be posted) and under the archive root (files
// posted). Every component that names a bot's folder builds it here. A plain
// value; computing it touches no file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::models {

struct BotFolders {
  std::string content;
  std::string archive;

  // "<root>/bot_<id>" for both roots; an empty root gives the bare name.
  static BotFolders Of(std::string_view contentRoot, std::string_view archiveRoot, int64_t botID);

  // The bot id of a folder name exactly as Of writes it ("bot_" and the id
  // in decimal, above zero, without sign or leading zeros); none for any
  // other name.
  static std::optional<int64_t> IDOf(std::string_view name);
};

}  // namespace orvanta::models
