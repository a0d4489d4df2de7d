// The load bench's shared parts, internal to bench/load_bench*.cpp: its
// options, the server processes it drives, the PostgreSQL cluster of a run,
// the ledger of files, the timed client connection, the Bench itself and the
// database checks. The load and the final checks are in load_bench.cpp, the
// fault phases and the checks after each crash in load_bench_faults.cpp.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "db/db.h"
#include "nostr/event.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/test_images.h"
#include "support/test_media_server.h"
#include "support/test_relay.h"


namespace orvanta::load_bench {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using testing::HttpClient;
using testing::HttpResponse;

#define CHECK(cond)                                                         \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "load_bench:%d: %s failed\n", __LINE__, #cond); \
      std::exit(1);                                                         \
    }                                                                       \
  } while (0)

constexpr const char* kPassword = "load bench password";

struct Options {
  std::string binary;
  int seconds = 60;
  int bots = 500;
  int clients = 200;
  int owners = 10;
  int files = 0;  // per bot; 0: 3, or 10 with --faults
  bool faults = false;
  std::string hostile;
  std::string engine = "sqlite";  // or "postgres"
  int servers = 1;                // on postgres: servers sharing its database and the content folders
  std::string postgresScript;     // scripts/test-postgres: starts the run's cluster
  fs::path postgresDir;           // the clusters' parent folder (one the postgres user may enter)
};

// What one run measured, for the comparison of engines (--engines).
struct Summary {
  std::string name;
  double requestsPerSecond = 0;
  double writeP50 = 0, writeP99 = 0;  // PUT /api/bots/:id/config, ms
  double postsPerMinute = 0;
  int failures = 0;
};

// The route whose latency stands for the writes: a settings save.
inline constexpr const char* kWriteRoute = "PUT /api/bots/:id/config";

inline int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The JSON lines of a log from byte `from` on; a line cut short is skipped.
inline std::vector<Json> logLines(const std::string& text, size_t from = 0) {
  std::vector<Json> out;
  std::istringstream in(text.substr(std::min(from, text.size())));
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

inline std::string randomHex(size_t bytes) { return HexEncode(*RandomBytes(bytes)); }

// The CPU list of server `i` from LOAD_SERVER_CPUS ("0-3 4-7": one list per
// server, separated by spaces; a run with fewer servers uses the first), or
// "" when unset: pinned, each server has cores of its own as it would have a
// machine of its own, and one server on SQLite gets what each of two gets.
inline std::string serverCPUs(int i) {
  const char* all = std::getenv("LOAD_SERVER_CPUS");
  if (all == nullptr) return "";
  std::vector<std::string> lists;
  std::istringstream in(all);
  for (std::string list; in >> list;) lists.push_back(list);
  return static_cast<size_t>(i) < lists.size() ? lists[static_cast<size_t>(i)] : "";
}

// One distinct small PNG per call: its size follows a counter.
inline std::atomic<int> g_images{0};
inline std::string uniqueImage() {
  int n = g_images++;
  return testing::EncodePNG(1 + n % 128, 1 + (n / 128) % 128, (n / 16384) % 2 == 1);
}

// ---- the server process ----

// The servers and PostgreSQL clusters running now, ended when the bench
// exits early (std::exit from a failed check skips the destructors of its
// runs): no server or cluster outlives the bench. Thread-safe.
class Leftovers {
 public:
  ~Leftovers() {
    std::lock_guard lock(mu_);
    for (pid_t pid : servers_) ::kill(pid, SIGKILL);
    for (const auto& [script, dir] : clusters_) testing::RunProcess({script, "stop", dir});
  }
  void AddServer(pid_t pid) {
    std::lock_guard lock(mu_);
    servers_.insert(pid);
  }
  void RemoveServer(pid_t pid) {
    std::lock_guard lock(mu_);
    servers_.erase(pid);
  }
  void AddCluster(const std::string& script, const std::string& dir) {
    std::lock_guard lock(mu_);
    clusters_.insert({script, dir});
  }
  void RemoveCluster(const std::string& script, const std::string& dir) {
    std::lock_guard lock(mu_);
    clusters_.erase({script, dir});
  }

 private:
  std::mutex mu_;
  std::set<pid_t> servers_;
  std::set<std::pair<std::string, std::string>> clusters_;
};
inline Leftovers g_leftovers;

class Server {
 public:
  // `dbURL`: the PostgreSQL database's URL, passed in the environment; empty on SQLite.
  Server(fs::path dir, fs::path config, int port, std::string dbURL = "")
      : dir_(std::move(dir)), config_(std::move(config)), port_(port), dbURL_(std::move(dbURL)) {}

  void Start() {
    testing::ProcessOptions opts;
    opts.cwd = dir_;
    opts.env = {{"ORVANTA_PASSWORD", kPassword}, {"HOME", dir_.string()}};
    if (!dbURL_.empty()) opts.env.emplace_back("ORVANTA_DB.URL", dbURL_);
    opts.unset_env = {"ORVANTA_SERVER_PORT", "ORVANTA_DB.PATH", "ORVANTA_DB.DRIVER"};
    if (dbURL_.empty()) opts.unset_env.push_back("ORVANTA_DB.URL");
    opts.stdout_fd = devNull_;  // the request log
    std::vector<std::string> argv{binary, "-config", config_.string()};
    // On cores of its own, as on a machine of its own (LOAD_SERVER_CPUS).
    if (!cpus.empty()) argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", cpus});
    child_ = std::make_unique<testing::ChildProcess>(argv, opts);
    g_leftovers.AddServer(child_->pid());
    // The start-up line goes to the request log, which is not kept: ask /health.
    bool up = false;
    for (auto end = SteadyClock::now() + 60s; !up && child_->Running() && SteadyClock::now() < end;) {
      up = testing::HttpGet(static_cast<uint16_t>(port_), "/health").status == 200;
      if (!up) std::this_thread::sleep_for(10ms);
    }
    if (!up) {
      std::fprintf(stderr, "server did not start:\n%s\n", child_->Stderr().c_str());
      std::exit(1);
    }
    ++starts;
  }
  // SIGKILL, then waits for the process to end; keeps its log.
  void Kill9() {
    peakKiB_ = std::max(peakKiB_, PeakKiB());
    logs_ += child_->Stderr();
    child_->Kill(SIGKILL);
    child_->Wait(30s);
    g_leftovers.RemoveServer(child_->pid());
    child_.reset();
  }
  void Stop() {
    peakKiB_ = std::max(peakKiB_, PeakKiB());
    logs_ += child_->Stderr();
    child_->Kill(SIGTERM);
    auto r = child_->Wait(30s);
    exitSignal = r.signal;
    g_leftovers.RemoveServer(child_->pid());
    child_.reset();
  }
  // Every log line so far, of every start.
  std::string Logs() const { return logs_ + (child_ ? child_->Stderr() : ""); }
  pid_t Pid() const { return child_ ? child_->pid() : -1; }
  bool Running() { return child_ && child_->Running(); }
  // The process's peak resident memory (VmHWM) in KiB; the highest of every start.
  long PeakKiB() const {
    long kib = 0;
    if (child_) {
      std::ifstream status(fmt::format("/proc/{}/status", child_->pid()));
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) kib = std::atol(line.c_str() + 6);
      }
    }
    return std::max(kib, peakKiB_);
  }
  int port() const { return port_; }

  std::string binary;
  std::string cpus;  // taskset's CPU list, empty: wherever the system runs it
  int starts = 0;
  int exitSignal = 0;

 private:
  fs::path dir_, config_;
  int port_;
  std::string dbURL_;
  int devNull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::unique_ptr<testing::ChildProcess> child_;
  std::string logs_;
  long peakKiB_ = 0;
};

// A PostgreSQL cluster of one run, started by scripts/test-postgres with its
// syncs on (each commit durable, as SQLite's are) and removed at the end.
class Cluster {
 public:
  Cluster(std::string script, fs::path dir) : script_(std::move(script)), dir_(std::move(dir)) {
    g_leftovers.AddCluster(script_, dir_.string());
    testing::ProcessOptions opts;
    opts.timeout = 120s;
    // The cluster on cores of its own (LOAD_POSTGRES_CPUS): its processes
    // inherit them from the script.
    std::vector<std::string> argv{script_, "start", dir_.string(), "--durable"};
    if (const char* cpus = std::getenv("LOAD_POSTGRES_CPUS"); cpus != nullptr && *cpus != '\0') {
      argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", cpus});
    }
    auto r = testing::RunProcess(argv, opts);
    if (r.exit_code != 0) {
      std::fprintf(stderr, "PostgreSQL did not start:\n%s%s\n", r.out.c_str(), r.err.c_str());
      std::exit(1);
    }
    url_ = testing::ReadFile(dir_ / "url");
    while (!url_.empty() && std::isspace(static_cast<unsigned char>(url_.back()))) url_.pop_back();
  }
  ~Cluster() {
    testing::RunProcess({script_, "stop", dir_.string()});
    g_leftovers.RemoveCluster(script_, dir_.string());
  }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  const std::string& url() const { return url_; }

 private:
  std::string script_;
  fs::path dir_;
  std::string url_;
};

// ---- owners, bots, files ----

inline const SteadyClock::time_point g_start = SteadyClock::now();
inline double sinceStart() { return std::chrono::duration<double>(SteadyClock::now() - g_start).count(); }

struct Owner {
  std::string priv, pub;
};

struct Bot {
  int64_t id = 0;
  int owner = 0;
  std::string pubkey;
  size_t server = 0;  // the server that made it
};

// What the bench knows of every content file it made: the bytes' hash, and
// whether the file should exist.
enum class FileState { kPresent, kDeleted, kMaybe /* an upload or delete whose answer a crash cut off */ };
struct FileEntry {
  int64_t bot = 0;
  std::string name, sha;
  FileState state = FileState::kPresent;
};

class Ledger {
 public:
  void Add(int64_t bot, const std::string& name, const std::string& bytes, FileState state) {
    std::lock_guard lock(mu_);
    files_[key(bot, name)] = {bot, name, testing::Sha256Hex(bytes), state};
  }
  void Set(int64_t bot, const std::string& name, FileState state) {
    std::lock_guard lock(mu_);
    auto it = files_.find(key(bot, name));
    if (it != files_.end()) it->second.state = state;
  }
  // The answer to an upload: the file is kept or gone, unless another
  // client has deleted it since (its answer may arrive first).
  void Resolve(int64_t bot, const std::string& name, FileState state) {
    std::lock_guard lock(mu_);
    auto it = files_.find(key(bot, name));
    if (it != files_.end() && it->second.state == FileState::kMaybe) it->second.state = state;
  }
  std::optional<FileEntry> Find(int64_t bot, const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = files_.find(key(bot, name));
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, FileEntry> All() const {
    std::lock_guard lock(mu_);
    return files_;
  }
  static std::string key(int64_t bot, const std::string& name) { return fmt::format("bot_{}/{}", bot, name); }
  // What happened to a file, for the report of one the checks find wrong.
  void Note(int64_t bot, const std::string& name, std::string what) {
    std::lock_guard lock(mu_);
    history_[key(bot, name)].push_back(fmt::format("{:.3f} s {}", sinceStart(), what));
  }
  std::vector<std::string> History(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = history_.find(key);
    return it == history_.end() ? std::vector<std::string>{} : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, FileEntry> files_;
  std::map<std::string, std::vector<std::string>> history_;
};

// The hash of a post's media file (its URL is in the NIP-92 imeta tag,
// "url http://…/media/<sha256>"); "" for a post without one.
inline std::string mediaHash(const nostr::Event& ev) {
  const std::string marker = "/media/";
  for (const auto& tag : ev.tags) {
    for (const auto& item : tag) {
      if (size_t at = item.find(marker); item.starts_with("url ") && at != std::string::npos) {
        return item.substr(at + marker.size(), 64);
      }
    }
  }
  return "";
}

// Seconds until the next minute of the local clock begins.
inline double secondsToNextMinute() {
  auto now = std::chrono::system_clock::now();
  double s = std::chrono::duration<double>(now.time_since_epoch()).count();
  return 60.0 - std::fmod(s, 60.0);
}

// ---- HTTP helpers ----

inline std::string loginBody(const Owner& owner) {
  nostr::Event ev;
  ev.kind = 27235;
  ev.created_at = unixNow();
  ev.content = randomHex(8);  // every sign-in a distinct event
  ev.tags = {{"u", "http://127.0.0.1/api/auth/login"}, {"method", "POST"}};
  CHECK(nostr::Sign(ev, owner.priv));
  return Json{{"pubkey", ev.pubkey}, {"signature", ev.sig}, {"event", nostr::ToJSON(ev)}}.dump();
}

inline std::string uploadBody(const std::string& boundary, const std::string& name, const std::string& bytes) {
  return fmt::format(
      "--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{1}\"\r\nContent-Type: image/png\r\n\r\n{2}"
      "\r\n--{0}--\r\n",
      boundary, name, bytes);
}

// Latencies and answers of one route, per client, merged at the end.
struct RouteStats {
  std::vector<double> ms;
  uint64_t count = 0, s5xx = 0, s4xx = 0, failed = 0;
  void Merge(const RouteStats& o) {
    ms.insert(ms.end(), o.ms.begin(), o.ms.end());
    count += o.count;
    s5xx += o.s5xx;
    s4xx += o.s4xx;
    failed += o.failed;
  }
};

inline double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// A client's connection that reconnects when an answer is lost (the server
// may have been killed); requests are timed per route.
class Conn {
 public:
  explicit Conn(int port) : port_(port) {}
  HttpResponse Do(std::map<std::string, RouteStats>* stats, const std::string& route, std::string_view method,
                  std::string_view target, const std::string& token, std::string_view body = {},
                  const std::string& contentType = "application/json") {
    if (!client_ || !client_->Connected()) client_ = std::make_unique<HttpClient>(port_, 30s);
    testing::HeaderList headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) headers.emplace_back("Content-Type", contentType);
    auto start = SteadyClock::now();
    HttpResponse res = client_->Request(method, target, headers, body);
    double took = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    if (res.status == 0 || res.Header("Connection") == "close") client_.reset();
    if (stats != nullptr) {
      RouteStats& s = (*stats)[route];
      ++s.count;
      if (res.status == 0) {
        ++s.failed;
      } else {
        s.ms.push_back(took);
        if (res.status >= 500) ++s.s5xx;
        if (res.status >= 400 && res.status < 500) ++s.s4xx;
      }
    }
    return res;
  }

 private:
  int port_;
  std::unique_ptr<HttpClient> client_;
};

// ---- the bench ----

class Bench {
 public:
  explicit Bench(Options opts) : opts_(std::move(opts)) {
    if (opts_.files == 0) opts_.files = opts_.faults ? 10 : 3;
    CHECK(opts_.engine == "sqlite" || opts_.engine == "postgres");
    CHECK(opts_.servers == 1 || (opts_.engine == "postgres" && !opts_.faults));
    if (postgres()) {
      static std::atomic<int> runs{0};
      cluster_ = std::make_unique<Cluster>(opts_.postgresScript,
                                           opts_.postgresDir / fmt::format("load-{}-{}", ::getpid(), runs++));
    }
    // One database, one content and one archive folder; a key file and a
    // port of each server's own (a key file is one server's: it locks it).
    for (int i = 0; i < opts_.servers; ++i) {
      int port = testing::FreePort();
      fs::path config = dir_ / fmt::format("config-{}.yaml", i);
      testing::WriteFile(config, fmt::format("server_port: {}\n"
                                             "bot: {{keys_file: {}, content_dir: {}, archive_dir: {}}}\n"
                                             "db: {}\n"
                                             "media:\n"
                                             "  nip94: {{server_url: {}}}\n"
                                             "relays: []\n",
                                             port, keysFile(i).string(), contentRoot().string(),
                                             archiveRoot().string(),
                                             postgres() ? "{driver: postgres}"
                                                        : fmt::format("{{path: {}}}", dbFile().string()),
                                             media_.URL("/upload")));
      ports_.push_back(port);
      servers_.push_back(std::make_unique<Server>(dir_.path(), config, port, postgres() ? cluster_->url() : ""));
      servers_.back()->binary = opts_.binary;
      servers_.back()->cpus = serverCPUs(i);
    }
    for (int i = 0; i < opts_.owners; ++i) {
      Owner o;
      o.priv = randomHex(32);
      o.pub = *nostr::PublicKeyFromPrivate(o.priv);
      owners_.push_back(o);
    }
  }

  int Run();
  const Summary& summary() const { return summary_; }

 private:
  bool postgres() const { return opts_.engine == "postgres"; }
  fs::path keysFile(int server = 0) const {
    return dir_ / (server == 0 ? std::string("keys.json") : fmt::format("keys-{}.json", server));
  }
  fs::path dbFile() const { return dir_ / "orvanta.db"; }
  // The servers' database, opened through the store as they open it.
  std::unique_ptr<db::DB> database() const {
    auto opened = postgres() ? db::DB::NewPostgres(cluster_->url()) : db::DB::New(dbFile().string());
    if (!opened) {
      std::fprintf(stderr, "load_bench: cannot open the database: %s\n", opened.error().text().c_str());
      std::exit(1);
    }
    return std::move(*opened);
  }
  // Every log line of every server, one server's after the other's.
  std::string logs() const {
    std::string all;
    for (const auto& s : servers_) all += s->Logs();
    return all;
  }
  fs::path contentRoot() const { return dir_ / "content"; }
  fs::path archiveRoot() const { return dir_ / "archive"; }
  fs::path contentDir(int64_t bot) const { return contentRoot() / fmt::format("bot_{}", bot); }

  std::string token(Conn& conn, int owner, std::map<std::string, RouteStats>* stats) {
    for (int attempt = 0; attempt < 600; ++attempt) {
      auto res = conn.Do(stats, "POST /api/auth/login", "POST", "/api/auth/login", "", loginBody(owners_[owner]));
      Json j = res.status == 200 ? Json::parse(res.body, nullptr, false) : Json();
      if (j.is_object() && j.contains("token")) return j["token"];
      std::this_thread::sleep_for(100ms);  // the server is starting again
    }
    CHECK(!"sign-in failed for a minute");
    return "";
  }
  Json relayList(bool both) const {
    Json list = Json::array({{{"url", relay_.URL()}, {"read", true}, {"write", true}}});
    if (both) list.push_back({{"url", relay2_.URL()}, {"read", false}, {"write", true}});
    return list;
  }
  static Json settings(bool enabled, int n) {
    return {{"post_config",
             {{"interval_minutes", 1}, {"hashtags", n % 2 ? "[\"load\"]" : "[\"load\",\"bench\"]"}, {"enabled", enabled}}},
            {"media_config", {{"primary_service", "nip94"}, {"fallback_service", ""}}}};
  }

  void setup();
  void client(int index, std::map<std::string, RouteStats>* stats);
  void healthProbe(int port, std::vector<double>* ms, uint64_t* failures);
  void waitForMinute();
  bool checkDatabase(const std::string& when);
  void faultPhaseKills(SteadyClock::time_point end);
  void faultPhaseRelayAndMedia();
  bool checkAfterRestart(int round);
  bool checkListings(Conn& conn, const std::vector<Bot>& bots, std::string* why);
  bool keyFileHoldsEveryBot(std::string* why);
  bool manualPosts(const std::vector<Bot>& bots, std::string* why);
  void finalChecks();
  void pass(bool ok, const std::string& what) {
    std::printf("%s  %s\n", ok ? "PASS" : "FAIL", what.c_str());
    failures_ += ok ? 0 : 1;
  }

  Options opts_;
  testing::TempDir dir_;
  std::unique_ptr<Cluster> cluster_;  // on postgres
  testing::TestRelay relay_;
  testing::TestRelay relay2_;
  testing::TestMediaServer media_{testing::NIP96Handler()};
  std::vector<int> ports_;  // one per server; client i talks to server i % servers
  std::vector<std::unique_ptr<Server>> servers_;
  Summary summary_;
  std::vector<Owner> owners_;

  std::mutex botsMu_;
  std::vector<Bot> bots_;     // Guarded by botsMu_: every bot, made at setup or by clients.
  std::vector<std::vector<int64_t>> ownerBots_;  // the setup bots per owner; constant during the load
  Ledger ledger_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> serverDown_{false};
  std::atomic<uint64_t> lostInKills_{0};
  std::vector<double> healthMs_;
  uint64_t healthFailures_ = 0;
  int failures_ = 0;
};

// ---- checks ----

// Rows of a query, every column as text (NULL as "").
inline std::vector<std::vector<std::string>> query(db::DB& db, const std::string& sql) {
  auto rows = db.Query(sql);
  if (!rows) {
    std::fprintf(stderr, "load_bench: %s: %s\n", sql.c_str(), rows.error().text().c_str());
    std::exit(1);
  }
  std::vector<std::vector<std::string>> out;
  for (const db::Row& row : *rows) {
    std::vector<std::string> cells;
    for (size_t i = 0; i < row.size(); ++i) {
      std::string text;
      if (!row.IsNull(i)) CHECK(db::ScanCell(row, i, &text));
      cells.push_back(std::move(text));
    }
    out.push_back(std::move(cells));
  }
  return out;
}

// What the database holds that it should not: on SQLite, what
// integrity_check finds in the file; on both engines, rows whose bot or
// post is gone and bots without their settings rows. "ok" when nothing.
inline std::string databaseFaults(db::DB& db) {
  std::vector<std::string> faults;
  if (db.driver() == db::Driver::kSQLite) {
    std::string integrity;
    for (const auto& row : query(db, "PRAGMA integrity_check")) integrity += (integrity.empty() ? "" : "; ") + row[0];
    if (integrity != "ok") faults.push_back("integrity_check: " + integrity);
  }
  const std::pair<const char*, const char*> owned[] = {
      {"post_config", "bot_id IN (SELECT id FROM bots)"},   {"media_config", "bot_id IN (SELECT id FROM bots)"},
      {"relays", "bot_id IN (SELECT id FROM bots)"},        {"posts", "bot_id IN (SELECT id FROM bots)"},
      {"pending_posts", "bot_id IN (SELECT id FROM bots)"}, {"captions", "bot_id IN (SELECT id FROM bots)"},
      {"queue_pins", "bot_id IN (SELECT id FROM bots)"},    {"post_relays", "post_id IN (SELECT id FROM posts)"},
      {"post_kinds", "post_id IN (SELECT id FROM posts)"},
      {"bots", "id IN (SELECT bot_id FROM post_config) AND id IN (SELECT bot_id FROM media_config)"},
  };
  for (const auto& [table, holds] : owned) {
    auto n = query(db, fmt::format("SELECT COUNT(*) FROM {} WHERE NOT ({})", table, holds));
    if (n[0][0] != "0") faults.push_back(fmt::format("{} {} rows where not {}", n[0][0], table, holds));
  }
  if (faults.empty()) return "ok";
  std::string text;
  for (const auto& f : faults) text += (text.empty() ? "" : "; ") + f;
  return text;
}

}  // namespace orvanta::load_bench
