// The real server under load and faults, on 127.0.0.1 only:
//   load_bench <orvanta binary> [--seconds 60] [--bots 500] [--clients 200]
//              [--files N] [--faults] [--hostile <hostile_bench binary>]
// starts the binary in a temporary folder with a configuration that points at
// a test relay and a test NIP-96 server run in this process, creates the bots
// through the API (each enabled, every minute, with small images of its own in
// its content folder), then runs that many clients at once for the given time,
// each mixing sign-in, bot list/get/update, settings and relay updates,
// content listings, uploads and deletes, while the scheduler posts and a probe
// asks /health every 10 ms. Printed: requests per second, p50/p99 per route,
// the 5xx count, /health's p99, the server's peak resident memory, and one
// PASS/FAIL line per check made afterwards: the database passes
// integrity_check, every file is in a content or an archive folder exactly
// once (the clients' uploads and deletes accounted for), no file was posted
// twice (the relay's events and the posts table).
//
// --faults: kills the server with SIGKILL at random moments of the load
// (every other one in the first seconds of a minute, while that minute's
// runs are posting) and starts it again, checking after each crash that the database passes
// integrity_check, that the key file holds the key of every bot row, that
// the bots' keyed operations (a manual post) work and that listings show only
// complete files; then drops the relay across a minute's firing and brings it
// back (the bots post to it again), and makes the media server hang on a few
// uploads (each costs its bot one upload timeout, and the bot posts again at
// a later firing).
//
// --hostile: runs hostile_bench's attacks against the server during the load.
// (Not a Google Benchmark program: it has a main of its own. Bounded: every
// wait has a deadline; a fault run lasts about seven minutes.)
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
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
#include "nostr/event.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/test_images.h"
#include "support/test_media_server.h"
#include "support/test_relay.h"

namespace {

using namespace orvanta;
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
};

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The JSON lines of a log from byte `from` on; a line cut short is skipped.
std::vector<Json> logLines(const std::string& text, size_t from = 0) {
  std::vector<Json> out;
  std::istringstream in(text.substr(std::min(from, text.size())));
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

std::string randomHex(size_t bytes) { return HexEncode(*RandomBytes(bytes)); }

// One distinct small PNG per call: its size follows a counter.
std::atomic<int> g_images{0};
std::string uniqueImage() {
  int n = g_images++;
  return testing::EncodePNG(1 + n % 128, 1 + (n / 128) % 128, (n / 16384) % 2 == 1);
}

// ---- the server process ----

class Server {
 public:
  Server(fs::path dir, fs::path config, int port) : dir_(std::move(dir)), config_(std::move(config)), port_(port) {}

  void Start() {
    testing::ProcessOptions opts;
    opts.cwd = dir_;
    opts.env = {{"ORVANTA_PASSWORD", kPassword}, {"HOME", dir_.string()}};
    opts.unset_env = {"ORVANTA_SERVER_PORT", "ORVANTA_DB.PATH"};
    opts.stdout_fd = devNull_;  // the request log
    child_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{binary, "-config", config_.string()}, opts);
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
    child_.reset();
  }
  void Stop() {
    peakKiB_ = std::max(peakKiB_, PeakKiB());
    logs_ += child_->Stderr();
    child_->Kill(SIGTERM);
    auto r = child_->Wait(30s);
    exitSignal = r.signal;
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
  int starts = 0;
  int exitSignal = 0;

 private:
  fs::path dir_, config_;
  int port_;
  int devNull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::unique_ptr<testing::ChildProcess> child_;
  std::string logs_;
  long peakKiB_ = 0;
};

// ---- owners, bots, files ----

const SteadyClock::time_point g_start = SteadyClock::now();
double sinceStart() { return std::chrono::duration<double>(SteadyClock::now() - g_start).count(); }

struct Owner {
  std::string priv, pub;
};

struct Bot {
  int64_t id = 0;
  int owner = 0;
  std::string pubkey;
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

// ---- HTTP helpers ----

std::string loginBody(const Owner& owner) {
  nostr::Event ev;
  ev.kind = 27235;
  ev.created_at = unixNow();
  ev.content = randomHex(8);  // every sign-in a distinct event
  ev.tags = {{"u", "http://127.0.0.1/api/auth/login"}, {"method", "POST"}};
  CHECK(nostr::Sign(ev, owner.priv));
  return Json{{"pubkey", ev.pubkey}, {"signature", ev.sig}, {"event", nostr::ToJSON(ev)}}.dump();
}

std::string uploadBody(const std::string& boundary, const std::string& name, const std::string& bytes) {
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

double percentile(std::vector<double>& v, double q) {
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
    port_ = testing::FreePort();
    config_ = dir_ / "config.yaml";
    testing::WriteFile(config_, fmt::format("server_port: {}\n"
                                            "bot: {{keys_file: {}, content_dir: {}, archive_dir: {}}}\n"
                                            "db: {{path: {}}}\n"
                                            "media:\n"
                                            "  nip94: {{server_url: {}}}\n"
                                            "relays: []\n",
                                            port_, keysFile().string(), contentRoot().string(),
                                            archiveRoot().string(), dbFile().string(), media_.URL("/upload")));
    server_ = std::make_unique<Server>(dir_.path(), config_, port_);
    server_->binary = opts_.binary;
    for (int i = 0; i < opts_.owners; ++i) {
      Owner o;
      o.priv = randomHex(32);
      o.pub = *nostr::PublicKeyFromPrivate(o.priv);
      owners_.push_back(o);
    }
  }

  int Run();

 private:
  fs::path keysFile() const { return dir_ / "keys.json"; }
  fs::path dbFile() const { return dir_ / "orvanta.db"; }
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
  void healthProbe();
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
  int port_ = 0;
  fs::path config_;
  testing::TestRelay relay_;
  testing::TestRelay relay2_;
  testing::TestMediaServer media_{testing::NIP96Handler()};
  std::unique_ptr<Server> server_;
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

void Bench::setup() {
  ownerBots_.resize(owners_.size());
  std::vector<std::thread> threads;
  std::atomic<int> made{0};
  for (size_t o = 0; o < owners_.size(); ++o) {
    threads.emplace_back([&, o] {
      Conn conn(port_);
      std::string tok = token(conn, static_cast<int>(o), nullptr);
      for (int i = static_cast<int>(o); i < opts_.bots; i += static_cast<int>(owners_.size())) {
        auto res = conn.Do(nullptr, "", "POST", "/api/bots", tok, Json{{"name", fmt::format("load bot {}", i)}}.dump());
        CHECK(res.status == 201);
        Json j = Json::parse(res.body);
        Bot b{j["id"].get<int64_t>(), static_cast<int>(o), j["pubkey"].get<std::string>()};
        const std::string path = fmt::format("/api/bots/{}", b.id);
        CHECK(conn.Do(nullptr, "", "PUT", path + "/relays", tok, relayList(false).dump()).status == 200);
        fs::create_directories(contentDir(b.id));
        for (int f = 0; f < opts_.files; ++f) {
          std::string bytes = uniqueImage();
          std::string name = fmt::format("setup-{}.png", f);
          testing::WriteFile(contentDir(b.id) / name, bytes);
          ledger_.Add(b.id, name, bytes, FileState::kPresent);
        }
        CHECK(conn.Do(nullptr, "", "PUT", path + "/config", tok, settings(true, i).dump()).status == 200);
        {
          std::lock_guard lock(botsMu_);
          bots_.push_back(b);
          ownerBots_[o].push_back(b.id);
        }
        ++made;
      }
    });
  }
  for (auto& t : threads) t.join();
  CHECK(made == opts_.bots);
}

void Bench::client(int index, std::map<std::string, RouteStats>* stats) {
  std::mt19937_64 rng(static_cast<uint64_t>(index) * 7919 + static_cast<uint64_t>(unixNow()));
  const int owner = index % static_cast<int>(owners_.size());
  const std::vector<int64_t>& mine = ownerBots_[owner];
  Conn conn(port_);
  std::string tok = token(conn, owner, stats);
  int uploads = 0;
  auto pick = [&] { return mine[rng() % mine.size()]; };
  while (!stop_) {
    // While the server is down, requests fail at once: wait for it instead.
    if (serverDown_) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    const int64_t bot = pick();
    const std::string path = fmt::format("/api/bots/{}", bot);
    const unsigned roll = static_cast<unsigned>(rng() % 1000);
    HttpResponse res;
    if (roll < 40) {
      tok = token(conn, owner, stats);
      continue;
    } else if (roll < 180) {
      res = conn.Do(stats, "GET /api/bots", "GET", "/api/bots", tok);
    } else if (roll < 360) {
      res = conn.Do(stats, "GET /api/bots/:id", "GET", path, tok);
    } else if (roll < 450) {
      Json body = {{"name", fmt::format("load bot {}", bot)},
                   {"display_name", fmt::format("Load Bot {} ({})", bot, rng() % 100)},
                   {"bio", "under load"}};
      res = conn.Do(stats, "PUT /api/bots/:id", "PUT", path, tok, body.dump());
    } else if (roll < 500) {
      res = conn.Do(stats, "GET /api/bots/:id/config", "GET", path + "/config", tok);
    } else if (roll < 590) {
      res = conn.Do(stats, "PUT /api/bots/:id/config", "PUT", path + "/config", tok,
                    settings(true, static_cast<int>(rng() % 2)).dump());
    } else if (roll < 630) {
      res = conn.Do(stats, "GET /api/bots/:id/relays", "GET", path + "/relays", tok);
    } else if (roll < 700) {
      res = conn.Do(stats, "PUT /api/bots/:id/relays", "PUT", path + "/relays", tok, relayList(rng() % 2).dump());
    } else if (roll < 820) {
      res = conn.Do(stats, "GET /api/content/:botId", "GET", fmt::format("/api/content/{}", bot), tok);
    } else if (roll < 940) {
      std::string bytes = uniqueImage();
      std::string name = fmt::format("c{}-{}.png", index, uploads++);
      std::string boundary = "----load" + randomHex(8);
      ledger_.Add(bot, name, bytes, FileState::kMaybe);  // before the request: a crash may store it
      ledger_.Note(bot, name, "upload sent");
      res = conn.Do(stats, "POST /api/content/:botId/upload", "POST", fmt::format("/api/content/{}/upload", bot), tok,
                    uploadBody(boundary, name, bytes), "multipart/form-data; boundary=" + boundary);
      ledger_.Note(bot, name, fmt::format("upload answered {}", res.status));
      if (res.status == 200) ledger_.Resolve(bot, name, FileState::kPresent);
      if (res.status >= 400) ledger_.Resolve(bot, name, FileState::kDeleted);
    } else if (roll < 998) {
      // Deletes one file of the bot's listing.
      auto list = conn.Do(stats, "GET /api/content/:botId", "GET", fmt::format("/api/content/{}", bot), tok);
      Json names = list.status == 200 ? Json::parse(list.body, nullptr, false) : Json();
      if (!names.is_array() || names.empty()) continue;
      std::string name = names[rng() % names.size()];
      auto before = ledger_.Find(bot, name);
      ledger_.Note(bot, name, fmt::format("delete sent by client {}", index));
      res = conn.Do(stats, "DELETE /api/content/:botId/:filename", "DELETE",
                    fmt::format("/api/content/{}/{}", bot, name), tok);
      ledger_.Note(bot, name, fmt::format("delete answered {} to client {}", res.status, index));
      if (res.status == 200) ledger_.Set(bot, name, FileState::kDeleted);
      if (res.status == 0 && before) ledger_.Set(bot, name, FileState::kMaybe);
    } else {
      // A new bot: disabled, with the test relay as its only relay.
      res = conn.Do(stats, "POST /api/bots", "POST", "/api/bots", tok,
                    Json{{"name", fmt::format("made by client {}", index)}}.dump());
      Json j = res.status == 201 ? Json::parse(res.body, nullptr, false) : Json();
      if (j.is_object() && j.contains("id")) {
        Bot b{j["id"].get<int64_t>(), owner, j["pubkey"].get<std::string>()};
        {
          std::lock_guard lock(botsMu_);
          bots_.push_back(b);
        }
        conn.Do(stats, "PUT /api/bots/:id/relays", "PUT", fmt::format("/api/bots/{}/relays", b.id), tok,
                relayList(false).dump());
      }
    }
    if (res.status == 0 && opts_.faults) ++lostInKills_;
    if (res.status == 401) tok = token(conn, owner, stats);
  }
}

void Bench::healthProbe() {
  Conn conn(port_);
  std::map<std::string, RouteStats> stats;
  auto next = SteadyClock::now();
  while (!stop_) {
    next += 10ms;
    std::this_thread::sleep_until(next);
    if (serverDown_) continue;
    conn.Do(&stats, "health", "GET", "/health", "");
  }
  healthMs_ = stats["health"].ms;
  healthFailures_ = stats["health"].failed + stats["health"].s5xx;
}

// ---- checks ----

// PRAGMA integrity_check on the database file, opened as the server opens it.
std::string integrityCheck(const fs::path& db) {
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string why = conn ? sqlite3_errmsg(conn) : "cannot open";
    sqlite3_close(conn);
    return "open: " + why;
  }
  sqlite3_busy_timeout(conn, 5000);
  std::string result;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (!result.empty()) result += "; ";
      result += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
  } else {
    result = sqlite3_errmsg(conn);
  }
  sqlite3_finalize(st);
  sqlite3_close(conn);
  return result;
}

// Rows of a query, every column as text.
std::vector<std::vector<std::string>> query(const fs::path& db, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* conn = nullptr;
  CHECK(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK);
  sqlite3_busy_timeout(conn, 5000);
  sqlite3_stmt* st = nullptr;
  CHECK(sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  sqlite3_close(conn);
  return rows;
}

bool Bench::keyFileHoldsEveryBot(std::string* why) {
  Json keys = Json::parse(testing::ReadFile(keysFile()), nullptr, false);
  if (!keys.is_object()) {
    *why = "the key file is not a JSON object";
    return false;
  }
  auto rows = query(dbFile(), "SELECT id, pubkey FROM bots");
  size_t missing = 0;
  for (const auto& r : rows) missing += keys.contains(r[1]) ? 0 : 1;
  *why = fmt::format("{} bot rows, {} keys, {} rows without a key", rows.size(), keys.size(), missing);
  return missing == 0 && !rows.empty();
}

// Every listed name is a complete file the bench made; no temporary name shows.
bool Bench::checkListings(Conn& conn, const std::vector<Bot>& bots, std::string* why) {
  std::vector<std::string> tokens;
  for (size_t o = 0; o < owners_.size(); ++o) tokens.push_back(token(conn, static_cast<int>(o), nullptr));
  size_t listed = 0, temp = 0, partial = 0, unknown = 0, failed = 0;
  for (const Bot& b : bots) {
    auto res = conn.Do(nullptr, "", "GET", fmt::format("/api/content/{}", b.id), tokens[b.owner]);
    Json names = res.status == 200 ? Json::parse(res.body, nullptr, false) : Json();
    if (res.status != 200 || !names.is_array()) {
      ++failed;
      continue;
    }
    for (const auto& n : names) {
      std::string name = n;
      ++listed;
      if (name.starts_with(".orvanta-upload-") || name.ends_with(".part")) ++temp;
      auto entry = ledger_.Find(b.id, name);
      if (!entry) {
        ++unknown;
        continue;
      }
      std::string bytes = testing::ReadFile(contentDir(b.id) / name);
      // The file may have been posted (moved) since the listing.
      if (!bytes.empty() && testing::Sha256Hex(bytes) != entry->sha) ++partial;
    }
  }
  *why = fmt::format("{} bots, {} names listed, {} temporary, {} not whole, {} unknown, {} listings failed",
                     bots.size(), listed, temp, partial, unknown, failed);
  return temp == 0 && partial == 0 && unknown == 0 && failed == 0;
}

// A manual post of each bot (it signs with the bot's key); a bot whose relays
// are not the test relays (one made just before a crash) gets them first.
bool Bench::manualPosts(const std::vector<Bot>& bots, std::string* why) {
  constexpr size_t kThreads = 16;
  std::atomic<size_t> ok{0}, gone{0}, next{0};
  std::mutex errMu;
  std::string firstError;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      Conn conn(port_);
      std::vector<std::string> tokens;
      for (size_t o = 0; o < owners_.size(); ++o) tokens.push_back(token(conn, static_cast<int>(o), nullptr));
      for (size_t i = next++; i < bots.size(); i = next++) {
        const Bot& b = bots[i];
        const std::string path = fmt::format("/api/bots/{}", b.id);
        auto relays = conn.Do(nullptr, "", "GET", path + "/relays", tokens[b.owner]);
        if (relays.status == 404) {
          ++gone;  // created, but its row did not survive the crash
          continue;
        }
        if (relays.body.find("wss://") != std::string::npos || relays.body == "null") {
          conn.Do(nullptr, "", "PUT", path + "/relays", tokens[b.owner], relayList(false).dump());
        }
        auto res = conn.Do(nullptr, "", "POST", path + "/post", tokens[b.owner],
                           Json{{"kind", 1}, {"content", "check " + randomHex(4)}}.dump());
        if (res.status == 200) {
          ++ok;
        } else {
          std::lock_guard lock(errMu);
          if (firstError.empty()) firstError = fmt::format("bot {}: {} {}", b.id, res.status, res.body);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  *why = fmt::format("{} of {} bots posted by hand ({} have no row){}", ok.load(), bots.size() - gone, gone.load(),
                     firstError.empty() ? "" : "; first failure: " + firstError);
  return ok + gone == bots.size();
}

bool Bench::checkAfterRestart(int round) {
  std::string integrity = integrityCheck(dbFile());
  pass(integrity == "ok", fmt::format("crash {}: database integrity_check: {}", round, integrity));
  std::string why;
  {
    bool ok = keyFileHoldsEveryBot(&why);
    pass(ok, fmt::format("crash {}: key file holds the key of every bot row ({})", round, why));
  }
  auto started = SteadyClock::now();
  server_->Start();
  std::printf("      restarted in %.0f ms (up at %.3f s)\n",
              std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count(), sinceStart());
  serverDown_ = false;

  // A sample of the bots, with the last ones clients made (those a crash
  // most likely cut short).
  std::vector<Bot> sample, all;
  {
    std::lock_guard lock(botsMu_);
    all = bots_;
  }
  std::mt19937 rng(static_cast<unsigned>(round));
  for (size_t i = 0; i < all.size(); ++i) {
    bool recent = i >= static_cast<size_t>(opts_.bots) && i + 20 >= all.size();
    if (recent || rng() % 50 == 0) sample.push_back(all[i]);
  }
  {
    bool ok = manualPosts(sample, &why);
    pass(ok, fmt::format("crash {}: keyed operations after the restart: {}", round, why));
  }
  Conn conn(port_);
  std::vector<Bot> setupBots(all.begin(), all.begin() + opts_.bots);
  {
    bool ok = checkListings(conn, setupBots, &why);
    pass(ok, fmt::format("crash {}: listings show only whole files: {}", round, why));
  }
  return true;
}

// Seconds until the next minute of the local clock begins.
double secondsToNextMinute() {
  auto now = std::chrono::system_clock::now();
  double s = std::chrono::duration<double>(now.time_since_epoch()).count();
  return 60.0 - std::fmod(s, 60.0);
}

void Bench::faultPhaseKills(SteadyClock::time_point end) {
  std::mt19937 rng(static_cast<unsigned>(unixNow()));
  int round = 0;
  while (SteadyClock::now() + 30s < end) {
    // Every other crash falls in the first seconds of a minute, while that
    // minute's runs upload, send and archive; the others anywhere.
    double wait = secondsToNextMinute() + 0.2 + static_cast<double>(rng() % 2000) / 1000;
    if (round % 2 == 1 || SteadyClock::now() + std::chrono::duration<double>(wait) + 30s > end) {
      wait = static_cast<double>(4000 + rng() % 12000) / 1000;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    ++round;
    serverDown_ = true;
    server_->Kill9();
    std::printf("crash %d: SIGKILL at %s (%.3f s)\n", round,
                fmt::format("{:%H:%M:%S}", fmt::localtime(std::time(nullptr))).c_str(), sinceStart());
    checkAfterRestart(round);
  }
}

void Bench::faultPhaseRelayAndMedia() {
  // Both faults start just before a minute's firing.
  double wait = secondsToNextMinute() - 6;
  if (wait < 0) wait += 60;
  std::this_thread::sleep_for(std::chrono::duration<double>(wait));
  const size_t kHung = 3;
  media_.HangNext(kHung);
  relay_.Stop();
  const int64_t downAt = unixNow();
  const size_t logFrom = server_->Logs().size();
  std::printf("relay stopped and the media server hangs on the next %zu uploads at %s\n", kHung,
              fmt::format("{:%H:%M:%S}", fmt::localtime(std::time(nullptr))).c_str());
  std::this_thread::sleep_for(std::chrono::duration<double>(secondsToNextMinute() > 50 ? 20 : secondsToNextMinute() + 20));
  size_t before = relay_.Events().size();
  relay_.Start();
  const int64_t backAt = unixNow();
  std::printf("relay back at %s\n", fmt::format("{:%H:%M:%S}", fmt::localtime(std::time(nullptr))).c_str());

  // The bots whose runs failed on the stopped relay, from the server's log.
  std::map<int64_t, std::string> pubkeyOf;
  {
    std::lock_guard lock(botsMu_);
    for (const Bot& b : bots_) pubkeyOf[b.id] = b.pubkey;
  }
  std::set<std::string> failedOnRelay;
  for (const Json& line : logLines(server_->Logs(), logFrom)) {
    if (line.value("msg", "") != "Failed to post content") continue;
    if (!line.contains("bot_id")) continue;
    failedOnRelay.insert(pubkeyOf[line["bot_id"].get<int64_t>()]);
  }
  // Waits for the next firing with the relay back.
  std::this_thread::sleep_for(std::chrono::duration<double>(secondsToNextMinute() + 25));
  std::set<std::string> postedAfter;
  auto events = relay_.Events();
  for (size_t i = before; i < events.size(); ++i) postedAfter.insert(events[i].pubkey);
  size_t again = 0;
  for (const auto& p : failedOnRelay) again += postedAfter.contains(p) ? 1 : 0;
  // The pool publishes to every relay in it, so while the second test relay
  // is up a run rarely fails; what counts is that the relay is used again.
  pass(postedAfter.size() > 0 && again == failedOnRelay.size(),
       fmt::format("relay down {} s: {} events from {} bots reached it after its return; {} bots failed to post "
                   "meanwhile, {} of them posted again",
                   backAt - downAt, events.size() - before, postedAfter.size(), failedOnRelay.size(), again));

  // The hung uploads: each bot loses that run (one upload timeout) and posts again later.
  auto hung = media_.HungRequests();
  std::set<std::string> hungBots;
  for (const auto& r : hung) hungBots.insert(testing::DecodeAuthEvent(r.Header("Authorization")).pubkey);
  auto deadline = SteadyClock::now() + 240s;
  size_t recovered = 0;
  while (SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(5s);
    recovered = 0;
    for (const auto& p : hungBots) {
      bool posted = false;
      for (const auto& ev : relay_.Events()) posted |= ev.pubkey == p && ev.created_at > downAt + 60;
      recovered += posted ? 1 : 0;
    }
    if (hung.size() == kHung && recovered == hungBots.size()) break;
  }
  // What the runs of a hung bot that did not post again did since.
  for (const auto& p : hungBots) {
    bool posted = false;
    for (const auto& ev : relay_.Events()) posted |= ev.pubkey == p && ev.created_at > downAt + 60;
    if (posted) continue;
    int64_t id = 0;
    for (const auto& [botID, key] : pubkeyOf) id = key == p ? botID : id;
    std::printf("      bot %lld did not post again; its log since the hang:\n", static_cast<long long>(id));
    for (const Json& line : logLines(server_->Logs(), logFrom)) {
      if (line.value("bot_id", int64_t{0}) != id) continue;
      std::printf("        %s %s %s\n", line.value("ts", "").c_str(), line.value("msg", "").c_str(),
                  line.value("error", "").c_str());
    }
  }
  std::map<int64_t, int> timeouts;
  for (const Json& line : logLines(server_->Logs(), logFrom)) {
    if (line.value("msg", "") != "File upload failed") continue;
    int64_t id = line.value("bot_id", int64_t{0});
    if (hungBots.contains(pubkeyOf[id])) ++timeouts[id];
  }
  int most = 0;
  for (const auto& [id, n] : timeouts) most = std::max(most, n);
  // Meanwhile the other bots kept posting at every firing.
  std::set<int64_t> minutes;
  for (const auto& ev : relay_.Events()) {
    if (ev.created_at > downAt + 60) minutes.insert(ev.created_at / 60);
  }
  pass(hung.size() == kHung && recovered == hungBots.size() && timeouts.size() == hungBots.size() && most == 1,
       fmt::format("media server hung on {} uploads of {} bots: {} failed uploads logged for them (at most {} each), "
                   "{} posted again at a later firing; posts arrived in {} later minutes",
                   hung.size(), hungBots.size(), timeouts.size(), most, recovered, minutes.size()));
  media_.ReleaseHung();
}

void Bench::finalChecks() {
  std::printf("\nchecks\n");
  std::string integrity = integrityCheck(dbFile());
  pass(integrity == "ok", "database integrity_check: " + integrity);

  // Files: each one the bench made is in its bot's content or archive folder
  // exactly once, or nowhere once deleted; nothing else is there.
  std::map<std::string, int> seen;
  size_t tempFiles = 0;
  for (const fs::path& root : {contentRoot(), archiveRoot()}) {
    if (!fs::exists(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::string name = e.path().filename().string();
      if (name.starts_with(".orvanta-upload-")) {
        ++tempFiles;
        continue;
      }
      ++seen[e.path().parent_path().filename().string() + "/" + name];
    }
  }
  size_t present = 0, deleted = 0, maybe = 0, lost = 0, twice = 0, resurrected = 0, unknown = 0;
  auto all = ledger_.All();
  std::vector<std::string> examples;
  for (const auto& [key, f] : all) {
    int n = seen.contains(key) ? seen[key] : 0;
    bool bad = (f.state == FileState::kPresent && n != 1) || (f.state == FileState::kDeleted && n > 0) || n > 1;
    if (bad && examples.size() < 5) {
      std::string text = fmt::format("{} ({} copies)", key, n);
      for (const auto& h : ledger_.History(key)) text += "\n        " + h;
      std::istringstream logs(server_->Logs());
      for (std::string line; std::getline(logs, line);) {
        if (line.find("/" + f.name) != std::string::npos) text += "\n        log: " + line;
      }
      examples.push_back(text);
    }
    switch (f.state) {
      case FileState::kPresent:
        ++present;
        lost += n == 0;
        twice += n > 1;
        break;
      case FileState::kDeleted:
        ++deleted;
        resurrected += n > 0;
        break;
      case FileState::kMaybe:
        ++maybe;
        twice += n > 1;
        break;
    }
  }
  for (const auto& [key, n] : seen) {
    if (all.contains(key)) continue;
    ++unknown;
    if (examples.size() < 5) examples.push_back(key + " (unknown)");
  }
  for (const auto& e : examples) std::printf("      %s\n", e.c_str());
  pass(lost == 0 && twice == 0 && resurrected == 0 && unknown == 0,
       fmt::format("files: {} kept, {} deleted, {} unsure (answer lost in a crash): {} lost, {} twice, {} deleted yet "
                   "present, {} unknown; {} upload temporaries left by crashes",
                   present, deleted, maybe, lost, twice, resurrected, unknown, tempFiles));

  // Posts: no file went out in two events. A post names its file in its
  // first line (the caption: the file's name without extension), and names
  // are unique per bot; images may repeat (their bytes follow a counter that
  // wraps). One event may arrive more than once: a run cut short by a crash
  // after sending is finished with the same event.
  std::map<std::string, std::set<std::string>> perFile;
  std::map<std::string, int> perEvent;
  size_t scheduled = 0;
  const std::string marker = "/media/";
  // The media URL is in the NIP-92 imeta tag ("url http://…/media/<sha256>").
  auto mediaHash = [&](const nostr::Event& ev) -> std::string {
    for (const auto& tag : ev.tags) {
      for (const auto& item : tag) {
        if (size_t at = item.find(marker); item.starts_with("url ") && at != std::string::npos) {
          return item.substr(at + marker.size(), 64);
        }
      }
    }
    return "";
  };
  for (const auto& ev : relay_.Events()) {
    std::string hash = mediaHash(ev);
    if (hash.empty()) continue;
    ++scheduled;
    perFile[ev.pubkey + "/" + ev.content.substr(0, ev.content.find('\n'))].insert(ev.id);
    ++perEvent[ev.id];
  }
  size_t dupEvents = 0, resent = 0;
  for (const auto& [file, ids] : perFile) {
    if (ids.size() < 2) continue;
    if (++dupEvents <= 5) std::printf("      %s in %zu events\n", file.c_str(), ids.size());
  }
  for (const auto& [id, n] : perEvent) resent += n > 1;
  auto dupRows = query(dbFile(),
                       "SELECT bot_id, content_filename, COUNT(*) FROM posts WHERE status = 'published' AND "
                       "content_filename <> '' GROUP BY bot_id, content_filename HAVING COUNT(*) > 1");
  auto published = query(dbFile(), "SELECT COUNT(*) FROM posts WHERE status = 'published' AND content_filename <> ''");
  size_t resends = 0;
  for (const Json& line : logLines(server_->Logs())) resends += line.value("msg", "") == "Resending pending post";
  pass(dupEvents == 0 && dupRows.empty(),
       fmt::format("posts: {} events with media at the relay ({} arrived twice: {} pending posts sent again after a "
                   "crash), {} files posted in two events there; {} published rows, {} files with two published rows",
                   scheduled, resent, resends, dupEvents, published.empty() ? "?" : published[0][0], dupRows.size()));
}

int Bench::Run() {
  std::printf("load_bench: %d bots (every minute, %d files each), %d clients, %d owners, %d s%s%s\n", opts_.bots,
              opts_.files, opts_.clients, opts_.owners, opts_.seconds, opts_.faults ? ", with faults" : "",
              opts_.hostile.empty() ? "" : ", with hostile clients");
  server_->Start();
  auto setupStart = SteadyClock::now();
  setup();
  std::printf("setup: %d bots made and enabled through the API in %.1f s\n", opts_.bots,
              std::chrono::duration<double>(SteadyClock::now() - setupStart).count());

  std::unique_ptr<testing::ChildProcess> hostile;
  if (!opts_.hostile.empty()) {
    hostile = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{opts_.hostile, std::to_string(port_), std::to_string(std::max(5, opts_.seconds - 5))});
  }
  std::vector<std::map<std::string, RouteStats>> stats(static_cast<size_t>(opts_.clients));
  std::vector<std::thread> threads;
  size_t eventsBefore = relay_.Events().size();
  auto start = SteadyClock::now();
  auto end = start + std::chrono::seconds(opts_.seconds);
  for (int i = 0; i < opts_.clients; ++i) threads.emplace_back([this, i, &stats] { client(i, &stats[static_cast<size_t>(i)]); });
  std::thread probe([this] { healthProbe(); });
  if (opts_.faults) {
    faultPhaseKills(end);
    faultPhaseRelayAndMedia();
  } else {
    std::this_thread::sleep_until(end);
  }
  stop_ = true;
  for (auto& t : threads) t.join();
  probe.join();
  double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();

  std::map<std::string, RouteStats> merged;
  for (const auto& s : stats) {
    for (const auto& [route, r] : s) merged[route].Merge(r);
  }
  uint64_t total = 0, s5xx = 0, failed = 0;
  std::printf("\n%-40s %9s %9s %9s %6s %6s %6s\n", "route", "requests", "p50 ms", "p99 ms", "4xx", "5xx", "lost");
  for (auto& [route, r] : merged) {
    total += r.count;
    s5xx += r.s5xx;
    failed += r.failed;
    std::printf("%-40s %9llu %9.2f %9.2f %6llu %6llu %6llu\n", route.c_str(), static_cast<unsigned long long>(r.count),
                percentile(r.ms, 0.50), percentile(r.ms, 0.99), static_cast<unsigned long long>(r.s4xx),
                static_cast<unsigned long long>(r.s5xx), static_cast<unsigned long long>(r.failed));
  }
  std::printf("total: %llu requests in %.1f s, %.0f requests/s; 5xx: %llu (goal 0); answers lost: %llu\n",
              static_cast<unsigned long long>(total), seconds, static_cast<double>(total) / seconds,
              static_cast<unsigned long long>(s5xx), static_cast<unsigned long long>(failed));
  std::printf("/health every 10 ms: %zu answers, p50 %.2f ms, p99 %.2f ms, max %.2f ms, %llu failed\n",
              healthMs_.size(), percentile(healthMs_, 0.50), percentile(healthMs_, 0.99),
              healthMs_.empty() ? 0.0 : *std::max_element(healthMs_.begin(), healthMs_.end()),
              static_cast<unsigned long long>(healthFailures_));
  size_t posted = relay_.Events().size() - eventsBefore;
  std::printf("scheduled and manual posts at the relay during the run: %zu (%.1f/s)\n", posted,
              static_cast<double>(posted) / seconds);
  if (hostile) {
    auto r = hostile->Wait(120s);
    std::printf("\nhostile clients during the load:\n%s", r.out.c_str());
  }

  // The last firing's runs end, then a manual post by every bot in fault runs.
  std::this_thread::sleep_for(3s);
  for (int i = 0; i < 60 && server_->Logs().rfind("Running scheduled post") != std::string::npos; ++i) {
    auto logs = server_->Logs();
    size_t runs = 0, ends = 0;
    for (size_t p = 0; (p = logs.find("\"msg\":\"Running scheduled post\"", p)) != std::string::npos; ++p) ++runs;
    for (const char* m : {"Successfully posted content", "Failed to post content", "File upload failed",
                          "Failed to get random file", "Failed to archive file", "Failed to determine content type",
                          "Failed to load relays"}) {
      std::string needle = fmt::format("\"msg\":\"{}\"", m);
      for (size_t p = 0; (p = logs.find(needle, p)) != std::string::npos; ++p) ++ends;
    }
    if (ends >= runs) break;
    std::this_thread::sleep_for(1s);
  }
  std::printf("server peak resident memory: %ld MiB\n", server_->PeakKiB() / 1024);
  pass(server_->Running(), "server alive at the end");
  pass(s5xx == 0, fmt::format("no 5xx answers ({})", s5xx));
  if (!opts_.faults) pass(failed == 0, fmt::format("no answer lost ({})", failed));
  if (opts_.faults) {
    std::vector<Bot> all;
    {
      std::lock_guard lock(botsMu_);
      all = bots_;
    }
    std::string why;
    {
    bool ok = manualPosts(all, &why);
    pass(ok, "every bot's key works: " + why);
  }
  }
  server_->Stop();
  if (const char* keep = std::getenv("LOAD_BENCH_LOG"); keep != nullptr && *keep != '\0') {
    testing::WriteFile(keep, server_->Logs());
    std::printf("server log written to %s\n", keep);
  }
  finalChecks();
  if (opts_.faults) {
    std::string why;
    {
    bool ok = keyFileHoldsEveryBot(&why);
    pass(ok, "key file holds the key of every bot row: " + why);
  }
  }
  std::printf("%s: %d check(s) failed\n", failures_ == 0 ? "ALL PASS" : "FAILED", failures_);
  return failures_ == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: load_bench <orvanta binary> [--seconds N] [--bots N] [--clients N] [--files N] [--faults] "
                 "[--hostile <hostile_bench>]\n");
    return 2;
  }
  Options opts;
  opts.binary = fs::absolute(argv[1]).string();
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      CHECK(i + 1 < argc);
      return argv[++i];
    };
    if (a == "--seconds") {
      opts.seconds = std::stoi(next());
    } else if (a == "--bots") {
      opts.bots = std::stoi(next());
    } else if (a == "--clients") {
      opts.clients = std::stoi(next());
    } else if (a == "--files") {
      opts.files = std::stoi(next());
    } else if (a == "--faults") {
      opts.faults = true;
    } else if (a == "--hostile") {
      opts.hostile = fs::absolute(next()).string();
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  opts.owners = std::max(1, std::min(opts.owners, opts.bots));
  Bench bench(std::move(opts));
  return bench.Run();
}
