// Orvanta's entry point: start-up, the wiring of the long-lived components
// and the orderly end. Every component is built once, in dependency order,
// and lives until the process ends; on SIGTERM or SIGINT the work in hand is
// finished (within server.shutdown_timeout), the database checkpointed, and
// the process ends without tearing the components down.

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/bot_leftovers.h"
#include "api/bot_service.h"
#include "api/routes.h"
#include "auth/auth.h"
#include "common/flags.h"
#include "common/log.h"
#include "config/config.h"
#include "crypto/keys.h"
#include "db/db.h"
#include "history/history.h"
#include "media/prepare/manager.h"
#include "media/upload/blossom/uploader.h"
#include "media/upload/nip96/uploader.h"
#include "media/upload/uploaders.h"
#include "nostr/events/event_manager.h"
#include "nostr/relay/manager.h"
#include "notify/notifier.h"
#include "posting/poster.h"
#include "posting/publisher.h"
#include "scheduler/posting_job.h"
#include "timer/time_zone.h"
#include "utils/files.h"

namespace {

using namespace orvanta;

constexpr auto kTokenLifetime = std::chrono::hours(24);

struct Options {
  std::string configPath;
  std::string dbPath;
  int64_t port = 0;
  std::string password;
};

// Parses the command line; exits 0 after -h and 2 on a bad option.
Options parseOptions(int argc, char** argv) {
  Options o;
  FlagSet flags("orvanta");
  flags.String("config", "", "Path to config file", &o.configPath);
  flags.String("db", "", "Path to database file", &o.dbPath);
  flags.Int("port", 0, "Port to listen on", &o.port);
  flags.String("password", "", "Password for encrypting private keys", &o.password);
  auto parsed = flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  switch (parsed.outcome) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      std::cerr << flags.Usage();
      std::exit(0);
    case FlagSet::Outcome::kError:
      std::cerr << parsed.error << "\n" << flags.Usage();
      std::exit(2);
  }
  // The environment keeps the password out of the process list; the option
  // wins when both are given. Child processes do not inherit it.
  if (const char* env = std::getenv("ORVANTA_PASSWORD")) {
    if (o.password.empty()) o.password = env;
    unsetenv("ORVANTA_PASSWORD");
  }
  return o;
}

// The long-lived components, in wiring order: each is built from those above
// it, and members are destroyed in reverse order, dependents first.
struct Components {
  std::unique_ptr<db::DB> database;
  std::unique_ptr<crypto::KeyStore> keys;
  std::unique_ptr<nostr::events::EventManager> events;
  std::unique_ptr<nostr::relay::Manager> relays;
  std::unique_ptr<media::prepare::Manager> mediaPrep;
  std::unique_ptr<media::upload::MediaUploader> nip94Uploader;
  std::unique_ptr<media::upload::MediaUploader> blossomUploader;
  std::unique_ptr<media::upload::Uploaders> uploaders;
  std::unique_ptr<auth::Service> auth;
  std::unique_ptr<posting::Publisher> publisher;
  std::unique_ptr<api::BotService> botService;
  std::unique_ptr<posting::Poster> poster;
  std::unique_ptr<history::History> history;
  std::unique_ptr<notify::Notifier> notifier;
  std::unique_ptr<scheduler::Scheduler> scheduler;
  std::unique_ptr<api::API> api;
  // Hears the bot changes other servers on the shared database make.
  std::unique_ptr<db::Listener> changes;
};

// Opens the database (schema and lookup indexes): the SQLite file, or the
// PostgreSQL server that several servers share. A failure is fatal, a failed
// index a warning.
std::unique_ptr<db::DB> openDatabase(const config::DBConfig& cfg, Logger& logger) {
  auto database = cfg.Shared() ? db::DB::NewPostgres(cfg.URL) : db::DB::New(cfg.Path);
  if (!database) logger.Fatal("Failed to connect to database", {ErrorField(database.error())});
  if (auto st = (*database)->Initialize(); !st) {
    logger.Fatal("Failed to initialize database", {ErrorField(st.error())});
  }
  if (auto st = (*database)->CreateLookupIndexes(); !st) {
    logger.Warn("Failed to create lookup indexes", {ErrorField(st.error())});
  }
  if (cfg.Shared()) logger.Info("Using the shared PostgreSQL database");
  return std::move(*database);
}

// Servers that share a database share the content and archive folders too,
// on a file system every one of them mounts at the same path. A folder this
// server may not write would fail every run it claims, so it does not start.
Status checkWritable(const std::string& dir) {
  std::string probe = (std::filesystem::path(dir) / ".orvanta-write-check-XXXXXX").string();
  int fd = mkstemp(probe.data());
  if (fd < 0) return Fail(fmt::format("{} is not writable: {}", dir, std::strerror(errno)));
  close(fd);
  unlink(probe.c_str());
  return {};
}

// The key file, or with a shared store the database's keys table, into which
// the entries of an existing key file are copied once (the file stays). A
// failure is fatal.
std::unique_ptr<crypto::KeyStore> openKeyStore(const config::Config& cfg, db::DB& database,
                                               const std::string& password, Logger& logger) {
  if (!cfg.DB.Shared()) {
    auto keys = crypto::KeyStore::NewKeyStore(cfg.Bot.KeysFile, password);
    if (!keys) logger.Fatal("Failed to initialize key store", {ErrorField(keys.error())});
    return std::move(*keys);
  }
  auto imported = crypto::ImportKeyFile(database, cfg.Bot.KeysFile);
  if (!imported) logger.Fatal("Failed to initialize key store", {ErrorField(imported.error())});
  if (*imported > 0) logger.Info("Imported keys from key file", {{"keys", *imported}, {"file", cfg.Bot.KeysFile}});
  auto keys = crypto::KeyStore::NewDatabaseKeyStore(database, password);
  if (!keys) logger.Fatal("Failed to initialize key store", {ErrorField(keys.error())});
  return std::move(*keys);
}

// Once a day, in a quiet hour, posts older than history.keep_days go.
void scheduleHistoryCleanup(scheduler::Scheduler& botScheduler, history::History& postHistory, int64_t keepDays,
                            Logger& logger) {
  if (keepDays <= 0) return;
  auto cleanup = [&postHistory, &logger, keepDays] {
    auto deleted = postHistory.DeleteOlderThan(keepDays);
    if (!deleted) {
      logger.Warn("Failed to delete old post history", {ErrorField(deleted.error())});
    } else if (*deleted > 0) {
      logger.Info("Deleted old post history", {{"posts", *deleted}, {"keep_days", keepDays}});
    }
  };
  if (auto entry = botScheduler.AddTask(history::kRetentionSchedule, cleanup); !entry) {
    logger.Warn("Failed to schedule post history clean-up", {ErrorField(entry.error())});
  }
}

// Every minute, connections that no bot lists any more close, whatever left
// them open (a publish that read a bot's relays just before they changed).
void scheduleRelaySweep(scheduler::Scheduler& botScheduler, api::BotService& botService, Logger& logger) {
  if (auto entry = botScheduler.AddTask("0 * * * * *", [&botService] { botService.CloseUnlistedRelays(); });
      !entry) {
    logger.Warn("Failed to schedule relay clean-up", {ErrorField(entry.error())});
  }
}

// Builds every long-lived component once, in dependency order; a failure
// that leaves the server unable to run is fatal.
Components wire(const config::Config& cfg, const std::string& password, Logger& logger) {
  Components c;
  c.database = openDatabase(cfg.DB, logger);
  // Several servers on one PostgreSQL database share its keys table and its
  // record of used login events; a single server keeps both to itself.
  const bool sharedStore = cfg.DB.Shared();
  c.keys = openKeyStore(cfg, *c.database, password, logger);

  crypto::KeyStore& keyStore = *c.keys;
  c.events = nostr::events::NewEventManager(
      [&keyStore](const std::string& pubkey) { return keyStore.GetPrivateKey(pubkey); });
  nostr::relay::ManagerOptions relayOptions;
  relayOptions.maxConnections = static_cast<size_t>(cfg.Relay.MaxConnections);
  relayOptions.maxMessageBytes = static_cast<size_t>(cfg.Relay.MaxMessageBytes);
  c.relays = nostr::relay::NewManager(logger, relayOptions);
  c.mediaPrep = media::prepare::NewManager(logger);
  // Both upload clients sign each upload with the key of the bot it is made
  // for; a key-store failure ("key not found") is passed on and no header made.
  c.nip94Uploader = media::upload::nip96::NewUploader(
      cfg.Media.NIP94.ServerURL, logger,
      [&keyStore](const std::string& url, const std::string& method, const std::string& payloadHash,
                  const std::string& pubkey) -> Result<std::string> {
        std::string privkey = TRY(keyStore.GetPrivateKey(pubkey));
        return media::upload::nip96::CreateNIP98AuthHeaderForHash(url, method, payloadHash, privkey);
      });
  c.blossomUploader = media::upload::blossom::NewUploader(
      cfg.Media.Blossom.ServerURL, logger,
      [&keyStore](const std::string& url, const std::string& method, const std::string& blobHash,
                  const std::string& pubkey, const std::string& description) -> Result<std::string> {
        std::string privkey = TRY(keyStore.GetPrivateKey(pubkey));
        return media::upload::blossom::CreateBlossomAuthHeader(url, method, privkey, blobHash, description);
      });
  // Runs and the media-server route reach bots' own servers through these.
  c.uploaders = std::make_unique<media::upload::Uploaders>(
      *c.nip94Uploader, *c.blossomUploader, logger,
      media::upload::Uploaders::Options{.allowPrivateAddresses = cfg.Media.AllowPrivateAddresses});
  c.auth = auth::Service::NewService(c.database.get(), logger, password, kTokenLifetime, cfg.AllowedNpub,
                                     {.publicURLs = cfg.PublicURL, .sharedUsedEvents = sharedStore});
  c.publisher = std::make_unique<posting::Publisher>(*c.relays, logger);
  c.botService = api::NewBotService(*c.database, keyStore, *c.events, *c.publisher, logger,
                                    {cfg.Bot.ContentDir, cfg.Bot.ArchiveDir},
                                    {.maxRelaysPerBot = static_cast<size_t>(cfg.Relay.MaxPerBot),
                                     .configuredBlossomURL = cfg.Media.Blossom.ServerURL});
  c.poster = std::make_unique<posting::Poster>(*c.events, *c.publisher, logger);
  c.history = history::History::New(*c.database);
  // Before the scheduler reads any bot's schedule.
  timer::SetZoneInfoDir(cfg.Schedule.ZoneInfoDir);
  c.notifier = std::make_unique<notify::Notifier>(
      *c.publisher, [&keyStore](const std::string& pubkey) { return keyStore.GetPrivateKey(pubkey); }, logger,
      notify::NotifierOptions{.publicURL = cfg.PublicURL.empty() ? "" : cfg.PublicURL.front()});
  c.scheduler = scheduler::NewScheduler(
      {*c.database, logger, *c.uploaders, *c.mediaPrep, *c.poster, *c.history, c.notifier.get()},
      cfg.Bot.ContentDir, cfg.Bot.ArchiveDir,
      {.MaxConcurrentRuns = static_cast<size_t>(cfg.Bot.MaxConcurrentRuns),
       .Shared = sharedStore,
       .ResyncEvery = cfg.Server.ResyncInterval});
  scheduleHistoryCleanup(*c.scheduler, *c.history, cfg.History.KeepDays, logger);
  scheduleRelaySweep(*c.scheduler, *c.botService, logger);

  // A limit below one byte is no limit worth having: the default applies.
  uint64_t maxUpload = cfg.Server.MaxUploadBytes > 0 ? static_cast<uint64_t>(cfg.Server.MaxUploadBytes)
                                                     : api::kDefaultMaxUploadBytes;
  http::ServerOptions serverOptions;
  serverOptions.header_timeout = cfg.Server.HeaderTimeout;
  serverOptions.body_timeout = cfg.Server.BodyTimeout;
  serverOptions.max_connections = static_cast<size_t>(cfg.Server.MaxConnections);
  api::OwnerLimits limits{.OutboundPerOwner = static_cast<size_t>(cfg.Limits.OutboundPerOwner),
                          .OutboundTotal = static_cast<size_t>(cfg.Limits.OutboundTotal),
                          .BotsPerOwner = cfg.Limits.BotsPerOwner,
                          .ContentBytesPerOwner = static_cast<uint64_t>(cfg.Limits.ContentBytesPerOwner)};
  c.api = api::API::NewAPI(logger, *c.botService, *c.auth, *c.scheduler, *c.history, *c.uploaders, "./web",
                           maxUpload, serverOptions, limits, cfg.Server.Metrics);
  return c;
}

// What deleted bots left behind goes before anything uses the folders or the
// keys: the deletions a crash or a failed step cut short, the folders of
// bots that no longer exist, and posts of bots deleted without their
// history. Each failure is a warning; the server starts all the same.
void removeDeletedBotLeftovers(Components& c, const config::Config& cfg, Logger& logger) {
  api::BotLeftovers leftovers(*c.database, *c.keys, {cfg.Bot.ContentDir, cfg.Bot.ArchiveDir}, logger);
  if (auto removed = leftovers.RemoveAll(); !removed) {
    logger.Warn("Failed to remove leftovers of deleted bots", {ErrorField(removed.error())});
  } else {
    if (removed->Folders > 0) {
      logger.Info("Removed folders of deleted bots", {{"folders", removed->Folders}, {"bot_ids", removed->FolderBots}});
    }
    if (!removed->KeyBots.empty()) {
      logger.Info("Removed keys of deleted bots",
                  {{"keys", removed->KeyBots.size()}, {"bot_ids", removed->KeyBots}});
    }
  }
  if (auto orphans = c.history->DeleteOrphans(); !orphans) {
    logger.Warn("Failed to remove history of deleted bots", {ErrorField(orphans.error())});
  } else if (orphans->Posts > 0) {
    logger.Info("Removed history of deleted bots", {{"posts", orphans->Posts}, {"bot_ids", orphans->BotIDs}});
  }
}

// The signals that end the server in order. They are blocked in every
// thread (main blocks them before any thread starts, and threads inherit
// the mask), so that only sigwait in stopOnSignal takes them.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// What the orderly end left unfinished.
struct StopOutcome {
  size_t requestsCut = 0;
  size_t runsCut = 0;
};

// Waits for SIGTERM or SIGINT, then ends the server in order: from that
// moment no connection is accepted and no firing starts; requests in flight
// and posting runs under way get `bound` to finish, side by side; then the
// HTTP engine stops, so that Run returns on the main thread. A second signal
// meanwhile ends the process at once, by that signal.
std::thread stopOnSignal(Components& c, Logger& logger, std::chrono::milliseconds bound, StopOutcome& out) {
  return std::thread([&c, &logger, bound, &out] {
    const sigset_t set = stopSignals();
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    logger.Info("Shutting down", {{"signal", sigabbrev_np(sig) ? std::string("SIG") + sigabbrev_np(sig) : ""},
                                  {"timeout_seconds", std::chrono::duration<double>(bound).count()}});
    std::thread([set, &logger] {
      int again = 0;
      if (sigwait(&set, &again) != 0) return;
      logger.Flush();
      std::signal(again, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, again);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      std::raise(again);
    }).detach();
    auto runs = std::async(std::launch::async, [&] { return c.scheduler->Drain(bound); });
    out.requestsCut = c.api->Drain(bound);
    out.runsCut = runs.get();
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe or socket is an error result, never the end of the process
  const sigset_t ending = stopSignals();
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  Options opts = parseOptions(argc, argv);
  if (opts.password.empty()) {
    std::cerr << "orvanta: a key password is required: pass -password or set ORVANTA_PASSWORD\n";
    return 2;
  }

  Logger logger(std::cerr);
  struct FlushOnExit {
    Logger& l;
    ~FlushOnExit() { l.Flush(); }
  } flushOnExit{logger};

  auto loaded = config::LoadConfig(opts.configPath);
  if (!loaded) logger.Fatal("Failed to load config", {ErrorField(loaded.error())});
  config::Config cfg = std::move(*loaded);
  if (!opts.dbPath.empty()) cfg.DB.Path = opts.dbPath;
  if (opts.port != 0) cfg.ServerPort = opts.port;

  if (auto st = utils::EnsureDir(cfg.Bot.ContentDir); !st) {
    logger.Fatal("Failed to create content directory", {ErrorField(st.error())});
  }
  if (auto st = utils::EnsureDir(cfg.Bot.ArchiveDir); !st) {
    logger.Fatal("Failed to create archive directory", {ErrorField(st.error())});
  }
  if (cfg.DB.Shared()) {
    for (const std::string* dir : {&cfg.Bot.ContentDir, &cfg.Bot.ArchiveDir}) {
      if (auto st = checkWritable(*dir); !st) logger.Fatal("Content folder is not writable", {ErrorField(st.error())});
    }
  }

  Components c = wire(cfg, opts.password, logger);
  removeDeletedBotLeftovers(c, cfg, logger);
  if (auto st = c.scheduler->Start(); !st) logger.Error("Failed to start scheduler", {ErrorField(st.error())});
  // Another server's change reaches this one's timers at once; the periodic
  // re-read covers what a lost connection missed.
  if (auto heard = c.database->Listen(std::string(db::kBotsChannel), [&c] { c.scheduler->RequestResync(); }); heard) {
    c.changes = std::move(*heard);
  } else {
    logger.Warn("Failed to listen for changes", {ErrorField(heard.error())});
  }

  StopOutcome stopped;
  std::thread stopper = stopOnSignal(c, logger, cfg.Server.ShutdownTimeout, stopped);

  std::string address = ":" + std::to_string(cfg.ServerPort);
  logger.Info("Starting server", {{"address", address}});
  std::string openURL = cfg.PublicURL.empty() ? "" : cfg.PublicURL.front();
  if (!openURL.empty() && !openURL.ends_with('/')) openURL += "/";
  if (auto st = c.api->Run(address, openURL); !st) logger.Fatal("Failed to start server", {ErrorField(st.error())});
  stopper.join();  // Run returns only once the stopper has drained the engine
  if (auto st = c.database->Checkpoint(); !st) {
    logger.Warn("Failed to checkpoint database", {ErrorField(st.error())});
  }
  logger.Info("Stopped", {{"requests_cut_short", stopped.requestsCut}, {"runs_cut_short", stopped.runsCut}});
  logger.Flush();
  // Every record is in the database; runs that outlasted the bound still
  // hold their threads, so nothing is torn down under them.
  std::_Exit(0);
}
