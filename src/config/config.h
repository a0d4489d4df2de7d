// The server's settings: built-in defaults, then a YAML file, then
// environment variables "ORVANTA_<KEY.PATH>". Loaded once by start-up, which
// hands single values on to the components. LoadConfig reads the working
// folder, HOME and the environment; call it before other threads start.
#pragma once

#include <chrono>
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
  // bot.max_concurrent_runs: timed posting runs at once (at least 1); not in
  // the default file.
  int64_t MaxConcurrentRuns = 32;

  bool operator==(const BotConfig&) const = default;
};

struct DBConfig {
  std::string Path;  // db.path
  // db.driver: "sqlite" (the file at Path) or "postgres" (the server at URL);
  // db.url: a libpq connection string or URI, best given through the
  // environment (ORVANTA_DB.URL) so that its password stays out of the file.
  // Neither is in the default file.
  std::string Driver = "sqlite";
  std::string URL;

  // The PostgreSQL server, which other servers may share (with its keys,
  // login record, firings and content folders).
  bool Shared() const { return Driver == "postgres"; }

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
  // media.allow_private_addresses: media-server URLs chosen by owners may
  // reach loopback, link-local and private addresses; not in the default
  // file. The configured server URLs above are trusted either way.
  bool AllowPrivateAddresses = false;

  bool operator==(const MediaConfig&) const = default;
};

struct RelayConfig {
  std::string URL;     // url
  bool Read = false;   // read
  bool Write = false;  // write

  bool operator==(const RelayConfig&) const = default;
};

// Limits of the HTTP engine; optional keys, not written into the default
// file. Times are given in seconds (fractions allowed).
struct ServerConfig {
  std::chrono::milliseconds HeaderTimeout{60000};  // server.header_timeout: whole request head
  std::chrono::milliseconds BodyTimeout{60000};    // server.body_timeout: between two reads of a body
  int64_t MaxConnections = 10000;                  // server.max_connections: open at once
  int64_t MaxUploadBytes = int64_t{4} << 30;       // server.max_upload_bytes: one uploaded content file
  // server.shutdown_timeout: on SIGTERM/SIGINT, how long requests in flight
  // and posting runs under way may take to finish.
  std::chrono::milliseconds ShutdownTimeout{30000};
  // server.resync_interval: with a store shared by several servers
  // (db.driver postgres), how often the bots are read again so that changes
  // made on another server reach this one's timer (above 0).
  std::chrono::milliseconds ResyncInterval{5000};
  // server.metrics: GET /metrics answers the Prometheus text format, to
  // anyone who reaches the port (bind it to loopback or the proxy's network).
  bool Metrics = false;

  bool operator==(const ServerConfig&) const = default;
};

// The post history; an optional key, not written into the default file.
struct HistoryConfig {
  int64_t KeepDays = 90;  // history.keep_days: posts older than this are deleted daily; 0 keeps all

  bool operator==(const HistoryConfig&) const = default;
};

// Bounds of the relays; optional keys, not written into the default file.
struct RelayLimitsConfig {
  int64_t MaxPerBot = 32;          // relay.max_per_bot: relays one bot may list
  int64_t MaxConnections = 1024;   // relay.max_connections: relay connections open at once, all bots together
  int64_t MaxMessageBytes = 512;   // relay.max_message_bytes: a relay's answer kept in the history

  bool operator==(const RelayLimitsConfig&) const = default;
};

// What one owner may take of the server; optional keys, not written into
// the default file.
struct LimitsConfig {
  int64_t BotsPerOwner = 100;        // limits.bots_per_owner: bots of one owner; 0: no limit
  int64_t ContentBytesPerOwner = 0;  // limits.content_bytes_per_owner: bytes of one owner's content folders; 0: no limit
  // limits.outbound_per_owner: one owner's requests waiting on a media
  // server or relays at once (at least 1).
  int64_t OutboundPerOwner = 8;
  // limits.outbound_total: everyone's such requests at once (at least 1;
  // the API keeps it below its worker count).
  int64_t OutboundTotal = 128;

  bool operator==(const LimitsConfig&) const = default;
};

// Bots' posting schedules; an optional key, not written into the default file.
struct ScheduleConfig {
  // schedule.zoneinfo_dir: the folder of the system's time zone files
  std::string ZoneInfoDir = "/usr/share/zoneinfo";

  bool operator==(const ScheduleConfig&) const = default;
};

struct Config {
  std::string AppName;     // app_name
  int64_t ServerPort = 0;  // server_port
  ServerConfig Server;     // server
  std::string LogLevel;    // log_level
  BotConfig Bot;
  DBConfig DB;
  MediaConfig Media;
  std::vector<RelayConfig> Relays;  // relays
  std::string AllowedNpub;          // allowed_npub
  // public_url: the origins ("https://bots.example.org") under which browsers
  // reach this server; optional, not in the default file. A list, or one text
  // with the origins separated by commas or spaces.
  std::vector<std::string> PublicURL;
  HistoryConfig History;  // history
  RelayLimitsConfig Relay;  // relay
  LimitsConfig Limits;      // limits
  ScheduleConfig Schedule;  // schedule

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
