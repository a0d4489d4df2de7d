// The server's settings: built-in defaults, then a YAML file, then
// environment variables "ORVANTA_<KEY.PATH>". Loaded once by start-up, which
// hands single values on to the components. LoadConfig reads the working
// folder, HOME and the environment; call it before other threads start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace orvanta::config {

struct BotConfig {
  std::string KeysFile;         // bot.keys_file
  std::string ContentDir;       // bot.content_dir
  std::string ArchiveDir;       // bot.archive_dir
  int64_t DefaultInterval = 0;  // bot.default_interval

  bool operator==(const BotConfig&) const = default;
};

struct DBConfig {
  std::string Path;  // db.path

  bool operator==(const DBConfig&) const = default;
};

struct NIP94Config {
  std::string ServerURL;     // media.nip94.server_url
  bool RequireAuth = false;  // media.nip94.require_auth

  bool operator==(const NIP94Config&) const = default;
};

struct BlossomConfig {
  std::string ServerURL;  // media.blossom.server_url

  bool operator==(const BlossomConfig&) const = default;
};

struct MediaConfig {
  std::string DefaultService;  // media.default_service
  NIP94Config NIP94;
  BlossomConfig Blossom;

  bool operator==(const MediaConfig&) const = default;
};

struct ServerConfig {
  int64_t MaxUploadBytes = int64_t{4} << 30;  // server.max_upload_bytes: one uploaded content file

  bool operator==(const ServerConfig&) const = default;
};

struct RelayConfig {
  std::string URL;     // url
  bool Read = false;   // read
  bool Write = false;  // write

  bool operator==(const RelayConfig&) const = default;
};

struct Config {
  std::string AppName;     // app_name
  int64_t ServerPort = 0;  // server_port
  std::string LogLevel;    // log_level
  ServerConfig Server;
  BotConfig Bot;
  DBConfig DB;
  MediaConfig Media;
  std::vector<RelayConfig> Relays;  // relays
  std::string AllowedNpub;          // allowed_npub

  bool operator==(const Config&) const = default;
};

// The exact text of the default file that LoadConfig writes as "config.yaml".
extern const char* const kDefaultConfigFile;

// Loads the settings. A non-empty `path` names the file; otherwise the first
// of "config.json", "config.toml", "config.yaml", ..., "config" in ".",
// "./config" and "$HOME/.orvanta" is used. Any file is read as YAML, keys
// match without regard to case. When the search finds nothing, the default
// file is written to "./config.yaml" and loading goes on from the defaults.
// Errors: "error reading config file: ...", "failed to write default config:
// ...", "failed to parse config: ...".
Result<Config> LoadConfig(const std::string& path);

}  // namespace orvanta::config
