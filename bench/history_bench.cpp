// The post history at scale: 1,000,000 posts (two receipts each) over 1,000
// bots of 10 owners, spread over 90 days. Prints the database size per post,
// and the latency (p50, p99) of the history queries called directly and of
// GET /api/stats/:botId, GET /api/bots/:id/posts (the first page),
// GET /api/stats and GET /api/bots/:id/posts?before= over HTTP on one
// keep-alive connection, next to GET /health on the same connection.
//
//   build/test/history_bench [posts] [bots] [requests]   (1000000, 1000 and 2000 by default)
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/bot_service.h"
#include "api/routes.h"
#include "auth/auth.h"
#include "common/log.h"
#include "crypto/keys.h"
#include "db/db.h"
#include "history/history.h"
#include "history/queries.h"
#include "media/upload/blossom/uploader.h"
#include "media/upload/nip96/uploader.h"
#include "media/upload/uploaders.h"
#include "nostr/event.h"
#include "nostr/events/event_manager.h"
#include "nostr/relay/manager.h"
#include "posting/publisher.h"
#include "scheduler/scheduler.h"

namespace {

using namespace orvanta;
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kSecret = "history bench secret";
constexpr int kOwners = 10;
constexpr int kDays = 90;

struct Percentiles {
  double p50 = 0, p99 = 0;
};

Percentiles percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  return {at(0.50), at(0.99)};
}

template <class F>
Percentiles measure(int n, F&& call) {
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    call(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return percentiles(std::move(us));
}

std::string ownerKey(int owner) { return fmt::format("{:064x}", owner + 1); }

// Fills the tables in one transaction: bots with their settings, then posts
// in time order (as a running server writes them), round robin over the bots.
void fill(db::DB& db, int64_t posts, int bots) {
  auto tx = std::move(*db.Begin());
  std::vector<std::string> owners;
  for (int o = 0; o < kOwners; ++o) owners.push_back(*nostr::PublicKeyFromPrivate(ownerKey(o)));
  for (int b = 0; b < bots; ++b) {
    auto id = tx.Exec(
        "INSERT INTO bots (pubkey, encrypted_privkey, name, display_name, bio, nip05, zap_address, profile_picture, "
        "banner, owner_pubkey) VALUES (?, 'sealed', ?, '', '', '', '', '', '', ?)",
        {fmt::format("{:064x}", b + 1000), fmt::format("bot {}", b), owners[b % kOwners]});
    int64_t botID = id->LastInsertID;
    (void)tx.Exec("INSERT INTO post_config (bot_id, hashtags, interval_minutes, post_template, enabled) "
                  "VALUES (?, '[]', 60, '', ?)",
                  {botID, b % 2 == 0});
    (void)tx.Exec("INSERT INTO media_config (bot_id, primary_service, fallback_service, nip94_server_url, "
                  "blossom_server_url) VALUES (?, 'nip94', '', '', '')",
                  {botID});
  }
  const auto now = std::chrono::system_clock::now();
  const auto span = std::chrono::hours(24 * kDays);
  std::mt19937_64 rng(42);
  for (int64_t i = 0; i < posts; ++i) {
    const int64_t botID = 1 + i % bots;
    const auto at = now - span + span * (i + 1) / posts;
    const bool published = rng() % 10 != 0;
    const std::string eventID = fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng());
    auto id = tx.Exec(history::sql::kInsertPost,
                      {botID, fmt::format("photo_{}.jpg", i), fmt::format("https://media.example/{}.jpg", eventID.substr(0, 16)),
                       eventID, published ? history::kPublished : history::kFailed, history::StoredTime(at),
                       published ? "" : "failed to publish event: failed to publish event to any relay"});
    const int64_t postID = id->LastInsertID;
    (void)tx.Exec(history::sql::kInsertKind, {postID, 1});
    (void)tx.Exec(history::sql::kInsertReceipt, {postID, "wss://relay.one.example", published, published ? "" : "msg: rate-limited"});
    (void)tx.Exec(history::sql::kInsertReceipt, {postID, "wss://relay.two.example", false, "msg: blocked: not on the list"});
  }
  (void)tx.Commit();
  (void)db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

uint64_t fileSize(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// One keep-alive HTTP/1.1 connection.
class Client {
 public:
  explicit Client(uint16_t port) : stream_(io_) {
    stream_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    stream_.socket().set_option(tcp::no_delay(true));
  }
  int Get(const std::string& target, const std::string& token) {
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    if (!token.empty()) req.set(bhttp::field::authorization, "Bearer " + token);
    bhttp::write(stream_, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream_, buffer_, res);
    body_ = std::move(res.body());
    return res.result_int();
  }
  const std::string& Body() const { return body_; }

 private:
  boost::asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string body_;
};

}  // namespace

int main(int argc, char** argv) {
  const int64_t posts = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int bots = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int requests = argc > 3 ? std::atoi(argv[3]) : 2000;

  fs::path dir = fs::temp_directory_path() / fmt::format("orvanta-history-bench-{}", ::getpid());
  fs::create_directories(dir);
  std::ofstream logFile(dir / "server.log");
  Logger logger(logFile);

  auto database = std::move(*db::DB::New((dir / "orvanta.db").string()));
  (void)database->Initialize();
  const uint64_t emptySize = fileSize(dir / "orvanta.db");
  auto fillStart = Clock::now();
  fill(*database, posts, bots);
  const double fillSeconds = std::chrono::duration<double>(Clock::now() - fillStart).count();
  const uint64_t size = fileSize(dir / "orvanta.db");
  (void)database->Exec("ANALYZE");  // as a long-running server's "PRAGMA optimize" would leave it
  std::printf("filled %lld posts (2 receipts each) over %d bots of %d owners in %.1f s\n",
              static_cast<long long>(posts), bots, kOwners, fillSeconds);
  std::printf("database: %.1f MiB, %.0f bytes per post with its receipts and kind\n", size / 1048576.0,
              static_cast<double>(size - emptySize) / static_cast<double>(posts));

  auto history = history::History::New(*database);
  std::mt19937 rng(7);
  std::vector<int64_t> botOrder(requests);
  for (auto& b : botOrder) b = 1 + static_cast<int64_t>(rng() % bots);

  auto direct = [&](const char* name, auto&& call) {
    auto p = measure(requests, call);
    std::printf("  %-34s p50 %8.1f us   p99 %8.1f us\n", name, p.p50, p.p99);
  };
  std::printf("direct calls (%d each, random bots):\n", requests);
  direct("GetBotStats", [&](int i) { (void)history->GetBotStats(botOrder[i]); });
  direct("ListPosts first page (50)", [&](int i) { (void)history->ListPosts(botOrder[i], 50, std::nullopt); });
  direct("GetOwnerStats (100 bots)", [&](int i) { (void)history->GetOwnerStats(*nostr::PublicKeyFromPrivate(ownerKey(i % kOwners))); });

  // The server as the wiring builds it, on a free port, without request log.
  auto keys = std::move(*crypto::NewKeyStore((dir / "keys.json").string(), kSecret));
  auto events = nostr::events::NewEventManager([&](const std::string& pk) { return keys->GetPrivateKey(pk); });
  auto relays = nostr::relay::NewManager(logger);
  posting::Publisher publisher(*relays, logger);
  auto botService = api::NewBotService(*database, *keys, *events, publisher, logger,
                                       {(dir / "content").string(), (dir / "archive").string()});
  auto authService = auth::Service::NewService(database.get(), logger, kSecret, std::chrono::hours(1), "");
  auto sched = scheduler::Scheduler::New(*database, logger, (dir / "content").string(), (dir / "archive").string(),
                                         [](const scheduler::BotJob&) {});
  http::ServerOptions opts;
  opts.log_fd = -1;
  auto nip94 = media::upload::nip96::NewUploader("", logger, {});
  auto blossom = media::upload::blossom::NewUploader("", logger, {});
  media::upload::Uploaders uploaders(*nip94, *blossom, logger);
  auto httpAPI = api::API::NewAPI(logger, *botService, *authService, *sched, *history, uploaders,
                                  (dir / "web").string(), api::kDefaultMaxUploadBytes, opts);
  auto port = httpAPI->Server().Listen("127.0.0.1:0");
  if (!port) {
    std::fprintf(stderr, "listen: %s\n", port.error().text().c_str());
    return 1;
  }
  httpAPI->Server().Start();

  // A token per owner, by the login route's own check.
  std::vector<std::string> tokens;
  for (int o = 0; o < kOwners; ++o) {
    nostr::Event ev;
    ev.kind = 27235;
    ev.created_at = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ev.tags = {{"u", "http://127.0.0.1/api/auth/login"}, {"method", "POST"}};
    (void)nostr::Sign(ev, ownerKey(o));
    auto token = authService->Login(ev.pubkey, ev.sig, nostr::ToJSON(ev), {"127.0.0.1", "/api/auth/login"});
    if (!token) {
      std::fprintf(stderr, "login: %s\n", token.error().text().c_str());
      return 1;
    }
    tokens.push_back(*token);
  }
  // Bot b belongs to owner (b - 1) % kOwners.
  auto tokenOf = [&](int64_t bot) { return tokens[(bot - 1) % kOwners]; };

  Client client(*port);
  int failures = 0;
  auto route = [&](const char* name, auto&& target, auto&& token) {
    auto p = measure(requests, [&](int i) { failures += client.Get(target(i), token(i)) != 200; });
    std::printf("  %-34s p50 %8.1f us   p99 %8.1f us\n", name, p.p50, p.p99);
    return p;
  };
  std::printf("over HTTP, one keep-alive connection (%d requests each):\n", requests);
  auto health = route("GET /health (reference)", [](int) { return std::string("/health"); }, [](int) { return std::string(); });
  auto stats = route("GET /api/stats/:botId", [&](int i) { return fmt::format("/api/stats/{}", botOrder[i]); },
                     [&](int i) { return tokenOf(botOrder[i]); });
  auto page = route("GET /api/bots/:id/posts", [&](int i) { return fmt::format("/api/bots/{}/posts", botOrder[i]); },
                    [&](int i) { return tokenOf(botOrder[i]); });
  route("GET /api/stats (100 bots)", [](int) { return std::string("/api/stats"); },
        [&](int i) { return tokens[i % kOwners]; });
  // A deep page: before the 500th newest post of the bot.
  std::vector<std::string> deep(requests);
  for (int i = 0; i < requests; ++i) {
    auto items = history->ListPosts(botOrder[i], 200, std::nullopt);
    auto more = items && !items->empty() ? history->ListPosts(botOrder[i], 200, items->back().ID) : items;
    int64_t anchor = more && !more->empty() ? more->back().ID : 1;
    deep[i] = fmt::format("/api/bots/{}/posts?before={}", botOrder[i], anchor);
  }
  route("GET /api/bots/:id/posts?before=", [&](int i) { return deep[i]; }, [&](int i) { return tokenOf(botOrder[i]); });

  std::printf("p99 next to /health: stats %.1fx, first page %.1fx (goal: each under 5 ms: %s, %s)\n",
              stats.p99 / health.p99, page.p99 / health.p99, stats.p99 < 5000 ? "met" : "missed",
              page.p99 < 5000 ? "met" : "missed");
  if (failures > 0) std::printf("%d requests did not answer 200\n", failures);

  httpAPI->Server().Shutdown();
  sched->Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return failures > 0 ? 1 : 0;
}
