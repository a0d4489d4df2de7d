// Scheduled posting through the real binary: a bot stored in the database
// and the key file, enabled with an interval of one minute, posts a file of
// its content folder through a local NIP-96 server to a local relay at the
// next minute, and the file moves to its archive folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "crypto/keys.h"
#include "db/db.h"
#include "db/rows.h"
#include "nostr/event.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/test_images.h"
#include "support/test_media_server.h"
#include "support/test_relay.h"
#include "support/test_server.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

constexpr const char* kPassword = "end to end password";

struct Server {
  TempDir dir;
  int port = testing::FreePort();

  // `blossomURL` is the configured Blossom server ("" for none).
  void writeConfig(const std::string& nip96URL, const std::string& blossomURL = "") {
    const std::string blossom = blossomURL.empty() ? "" : "  blossom:\n    server_url: " + blossomURL + "\n";
    testing::WriteFile(dir / "config.yaml", fmt::format("server_port: {}\n"
                                                        "bot:\n"
                                                        "  keys_file: {}\n"
                                                        "  content_dir: {}\n"
                                                        "  archive_dir: {}\n"
                                                        "db:\n"
                                                        "  path: {}\n"
                                                        "media:\n"
                                                        "  nip94:\n"
                                                        "    server_url: {}\n"
                                                        "{}"
                                                        "relays: []\n",
                                                        port, (dir / "keys.json").string(),
                                                        (dir / "content").string(), (dir / "archive").string(),
                                                        (dir / "orvanta.db").string(), nip96URL, blossom));
  }

  // A bot as the bot endpoints store it, enabled with an interval of one
  // minute: its key sealed in the key file, its rows in the database. Its
  // public key and id.
  // `nip94URL` is the bot's own NIP-96 server ("" for none); `primary` its
  // primary media service, with no fallback.
  std::pair<std::string, int64_t> addBot(const std::string& name, const std::string& relayURL,
                                         const std::string& nip94URL = "", const std::string& primary = "nip94") {
    auto keys = std::move(*crypto::KeyStore::NewKeyStore((dir / "keys.json").string(), kPassword));
    auto pair = keys->GenerateKey();
    EXPECT_TRUE(pair.has_value());
    if (!pair) return {};
    auto database = std::move(*db::DB::New((dir / "orvanta.db").string()));
    EXPECT_TRUE(database->Initialize().has_value());
    auto tx = std::move(*database->Begin());
    auto bot = tx.Exec(
        "INSERT INTO bots (pubkey, encrypted_privkey, name, display_name, bio, nip05, zap_address, "
        "profile_picture, banner, owner_pubkey) VALUES (?, ?, ?, '', '', '', '', '', '', ?)",
        {pair->first, *keys->GetEncryptedKey(pair->first), name, std::string(64, 'a')});
    EXPECT_TRUE(bot.has_value()) << bot.error().text();
    if (!bot) return {};
    const int64_t botID = bot->LastInsertID;
    EXPECT_TRUE(tx.Exec("INSERT INTO post_config (bot_id, hashtags, interval_minutes, post_template, enabled) "
                        "VALUES (?, '[\"e2e\"]', 1, '', 1)",
                        {botID})
                    .has_value());
    EXPECT_TRUE(tx.Exec("INSERT INTO media_config (bot_id, primary_service, fallback_service, nip94_server_url, "
                        "blossom_server_url) VALUES (?, ?, '', ?, '')",
                        {botID, primary, nip94URL})
                    .has_value());
    EXPECT_TRUE(tx.Exec("INSERT INTO relays (bot_id, url, read, write) VALUES (?, ?, 1, 1)", {botID, relayURL})
                    .has_value());
    EXPECT_TRUE(tx.Commit().has_value());
    return {pair->first, botID};
  }

  std::unique_ptr<ChildProcess> start(std::vector<std::pair<std::string, std::string>> env = {}) {
    testing::ProcessOptions opts;
    opts.cwd = dir.path();
    opts.env = {{"ORVANTA_PASSWORD", kPassword}, {"HOME", dir.path().string()}};
    opts.env.insert(opts.env.end(), env.begin(), env.end());
    opts.unset_env = {"ORVANTA_SERVER_PORT", "ORVANTA_DB.PATH", "ORVANTA_MEDIA.ALLOW_PRIVATE_ADDRESSES"};
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{testing::ServerBinary(), "-config", (dir / "config.yaml").string()}, opts);
  }
};

TEST(PostingEndToEnd, EnabledBotPostsAtTheNextMinuteAndArchivesTheFile) {
  testing::TestRelay relay;
  testing::TestMediaServer nip96(testing::NIP96Handler());
  Server server;
  server.writeConfig(nip96.URL("/upload"));

  auto [pubkey, botID] = server.addBot("minutely", relay.URL());
  const fs::path content = server.dir / fmt::format("content/bot_{}", botID);
  const fs::path archive = server.dir / fmt::format("archive/bot_{}", botID);
  fs::create_directories(content);
  testing::WriteFile(content / "sunrise.png", testing::EncodePNG(32, 16));

  auto child = server.start();
  ASSERT_TRUE(child->WaitForOutput("\"msg\":\"Starting server\"", 30s)) << child->Stderr();
  EXPECT_NE(child->Stderr().find("\"msg\":\"Bot scheduled successfully\""), std::string::npos) << child->Stderr();
  EXPECT_TRUE(testing::WaitFor([&] { return testing::HttpGet(server.port, "/health").status == 200; }, 10s));

  // An interval of one minute fires at the next second 0.
  ASSERT_TRUE(relay.WaitForEvents(1, 65s)) << child->Stderr();
  auto ev = relay.Events()[0];
  EXPECT_EQ(ev.pubkey, pubkey);
  EXPECT_EQ(ev.kind, 1);
  std::string mediaURL;
  for (const auto& tag : ev.tags) {
    if (tag.size() > 1 && tag[0] == "imeta") mediaURL = tag[1].substr(4);  // "url <url>"
  }
  EXPECT_TRUE(mediaURL.starts_with(nip96.URL("/media/"))) << mediaURL;
  EXPECT_EQ(ev.content, "sunrise\n" + mediaURL + "\n\n#e2e");
  auto sigOK = nostr::CheckSignature(ev);
  EXPECT_TRUE(sigOK.has_value() && *sigOK);
  ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(archive / "sunrise.png"); }, 10s)) << child->Stderr();
  EXPECT_FALSE(fs::exists(content / "sunrise.png"));
  EXPECT_TRUE(child->WaitForOutput("\"msg\":\"Successfully posted content\"", 10s));

  // The upload was signed by the bot itself (NIP-98).
  auto uploads = nip96.Requests();
  ASSERT_EQ(uploads.size(), 1u);
  std::string auth = uploads[0].Header("Authorization");
  ASSERT_TRUE(auth.starts_with("Nostr ")) << auth;
  EXPECT_EQ(relay.Events().size(), 1u);
}

// A media server whose answer holds a number no double can take fails the
// run that got it, and only that run: the process goes on, the other bot due
// in the same minute posts, and the history has the failure.
TEST(PostingEndToEnd, AHostileMediaAnswerFailsOnlyItsRun) {
  testing::TestRelay relay;
  testing::TestMediaServer nip96(testing::NIP96Handler());
  nip96.Enqueue({200, R"({"status":"success","message":"ok","processing_url":"","n":1e999})"});
  Server server;
  server.writeConfig(nip96.URL("/upload"));
  std::vector<int64_t> bots;
  for (const char* name : {"first", "second"}) {
    auto [pubkey, botID] = server.addBot(name, relay.URL());
    ASSERT_NE(botID, 0);
    bots.push_back(botID);
    fs::create_directories(server.dir / fmt::format("content/bot_{}", botID));
    testing::WriteFile(server.dir / fmt::format("content/bot_{}/{}.png", botID, name), testing::EncodePNG(8, 8));
  }

  auto child = server.start();
  ASSERT_TRUE(child->WaitForOutput("\"msg\":\"Starting server\"", 30s)) << child->Stderr();
  ASSERT_TRUE(relay.WaitForEvents(1, 65s)) << child->Stderr();
  ASSERT_TRUE(child->WaitForOutput("\"msg\":\"File upload failed\"", 10s)) << child->Stderr();
  ASSERT_TRUE(child->WaitForOutput("\"msg\":\"Successfully posted content\"", 10s)) << child->Stderr();
  EXPECT_TRUE(testing::WaitFor([&] { return testing::HttpGet(server.port, "/health").status == 200; }, 10s));
  EXPECT_TRUE(child->Running()) << child->Stderr();
  EXPECT_EQ(relay.Events().size(), 1u);

  auto database = std::move(*db::DB::New((server.dir / "orvanta.db").string()));
  db::Rows rows;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto r = database->Query("SELECT status, error FROM posts ORDER BY status");
        if (r && r->size() == 2) rows = std::move(*r);
        return rows.size() == 2;
      },
      10s));
  std::string status, error;
  ASSERT_TRUE(db::ScanCell(rows[0], 0, &status).has_value());
  ASSERT_TRUE(db::ScanCell(rows[0], 1, &error).has_value());
  EXPECT_EQ(status, "failed");
  EXPECT_NE(error.find("failed to parse response: "), std::string::npos) << error;
  ASSERT_TRUE(db::ScanCell(rows[1], 0, &status).has_value());
  EXPECT_EQ(status, "published");
}

// The post rows of the database at `path` once there are `n`: bot id,
// status and error, by bot id.
std::vector<std::tuple<int64_t, std::string, std::string>> postRows(const fs::path& path, size_t n) {
  auto database = std::move(*db::DB::New(path.string()));
  std::vector<std::tuple<int64_t, std::string, std::string>> out;
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        auto rows = database->Query("SELECT bot_id, status, IFNULL(error, '') FROM posts ORDER BY bot_id");
        if (!rows || rows->size() != n) return false;
        out.clear();
        for (const auto& r : *rows) {
          auto& [bot, status, error] = out.emplace_back();
          EXPECT_TRUE(db::ScanCell(r, 0, &bot).has_value());
          EXPECT_TRUE(db::ScanCell(r, 1, &status).has_value());
          EXPECT_TRUE(db::ScanCell(r, 2, &error).has_value());
        }
        return true;
      },
      10s));
  return out;
}

// Two bots due at the next minute, each with a picture: one with a NIP-96
// server of its own (`ownPath` on `own`), one without, whose uploads go to
// the configured server.
struct OwnAndConfigured {
  testing::TestRelay relay;
  testing::TestMediaServer configured{testing::NIP96Handler()}, own{testing::NIP96Handler()};
  Server server;
  std::string ownPubkey;
  int64_t ownBot = 0;
  std::string plainPubkey;
  int64_t plainBot = 0;

  explicit OwnAndConfigured(const std::string& ownPath) {
    server.writeConfig(configured.URL("/upload"));
    std::tie(ownPubkey, ownBot) = server.addBot("own server", relay.URL(), own.URL(ownPath));
    std::tie(plainPubkey, plainBot) = server.addBot("configured server", relay.URL());
    for (int64_t id : {ownBot, plainBot}) {
      fs::create_directories(server.dir / fmt::format("content/bot_{}", id));
      testing::WriteFile(server.dir / fmt::format("content/bot_{}/pic.png", id), testing::EncodePNG(8, 8));
    }
  }
};

// A bot whose primary service is Blossom posts through a server that
// answers as public ones do (a bare blob descriptor, 201) and checks the
// token: the post carries the server's URL and nothing goes to NIP-96.
TEST(PostingEndToEnd, APrimaryBlossomBotPostsThroughAStrictServer) {
  testing::TestRelay relay;
  testing::TestMediaServer nip96(testing::NIP96Handler()), blossom(testing::BlossomHandler());
  Server server;
  server.writeConfig(nip96.URL("/upload"), blossom.URL("/upload"));
  auto [pubkey, botID] = server.addBot("blossom", relay.URL(), "", "blossom");
  const std::string png = testing::EncodePNG(16, 8);
  fs::create_directories(server.dir / fmt::format("content/bot_{}", botID));
  testing::WriteFile(server.dir / fmt::format("content/bot_{}/dawn.png", botID), png);

  auto child = server.start();
  ASSERT_TRUE(child->WaitForOutput("\"msg\":\"Starting server\"", 30s)) << child->Stderr();
  ASSERT_TRUE(relay.WaitForEvents(1, 65s)) << child->Stderr();
  auto rows = postRows(server.dir / "orvanta.db", 1);
  ASSERT_EQ(rows.size(), 1u) << child->Stderr();
  EXPECT_EQ(std::get<1>(rows[0]), "published") << std::get<2>(rows[0]);

  auto uploads = blossom.Requests();
  ASSERT_EQ(uploads.size(), 1u);
  const std::string hash = testing::Sha256Hex(png);
  EXPECT_EQ(uploads[0].Header("X-SHA-256"), hash);
  nostr::Event token = testing::DecodeBlossomAuthEvent(uploads[0].Header("Authorization"));
  EXPECT_EQ(token.pubkey, pubkey);
  EXPECT_EQ(token.content, "Upload dawn.png");
  EXPECT_TRUE(nip96.Requests().empty()) << "no silent fallback";

  auto ev = relay.Events()[0];
  EXPECT_EQ(ev.pubkey, pubkey);
  bool imeta = false;
  for (const auto& tag : ev.tags) {
    if (tag.empty() || tag[0] != "imeta") continue;
    imeta = std::find(tag.begin(), tag.end(), "url " + blossom.URL("/" + hash + ".png")) != tag.end();
  }
  EXPECT_TRUE(imeta) << nostr::ToAuthJSON(ev);
}

// A bot's own media server, which its owner set, is where its scheduled run
// uploads; a bot without one uses the configured server. The servers here
// are on loopback, which the operator allows from the environment.
TEST(PostingEndToEnd, ABotsOwnMediaServerIsUsedByItsScheduledRun) {
  OwnAndConfigured f("/api/v2/media");
  auto& [relay, configured, own, server, ownPubkey, ownBot, plainPubkey, plainBot] = f;
  auto child = server.start({{"ORVANTA_MEDIA.ALLOW_PRIVATE_ADDRESSES", "true"}});
  ASSERT_TRUE(child->WaitForOutput("\"msg\":\"Starting server\"", 30s)) << child->Stderr();
  ASSERT_TRUE(relay.WaitForEvents(2, 65s)) << child->Stderr();
  auto rows = postRows(server.dir / "orvanta.db", 2);
  ASSERT_EQ(rows.size(), 2u) << child->Stderr();
  for (const auto& [bot, status, error] : rows) {
    SCOPED_TRACE(bot);
    EXPECT_EQ(status, "published");
    EXPECT_EQ(error, "");
  }
  ASSERT_EQ(own.Requests().size(), 1u);
  EXPECT_EQ(own.Requests()[0].target, "/api/v2/media");
  EXPECT_EQ(testing::DecodeAuthEvent(own.Requests()[0].Header("Authorization")).pubkey, ownPubkey);
  ASSERT_EQ(configured.Requests().size(), 1u);
  EXPECT_EQ(testing::DecodeAuthEvent(configured.Requests()[0].Header("Authorization")).pubkey, plainPubkey);
}

// Without the operator's leave, a bot's own media server on loopback is
// refused: its run fails with the reason in the history and sends nothing
// there, while the configured server (the operator's, trusted wherever it
// is) serves the other bot.
TEST(PostingEndToEnd, AnOwnersLoopbackMediaServerIsRefused) {
  OwnAndConfigured f("/upload");
  auto& [relay, configured, own, server, ownPubkey, ownBot, plainPubkey, plainBot] = f;
  auto child = server.start();
  ASSERT_TRUE(child->WaitForOutput("\"msg\":\"Starting server\"", 30s)) << child->Stderr();
  ASSERT_TRUE(relay.WaitForEvents(1, 65s)) << child->Stderr();
  auto rows = postRows(server.dir / "orvanta.db", 2);
  ASSERT_EQ(rows.size(), 2u) << child->Stderr();
  EXPECT_EQ(std::get<0>(rows[0]), ownBot);
  EXPECT_EQ(std::get<1>(rows[0]), "failed");
  EXPECT_EQ(std::get<2>(rows[0]), "upload failed: failed to send request: POST " + own.URL("/upload") +
                                      ": refused to connect to 127.0.0.1, a loopback, link-local or private address");
  EXPECT_EQ(std::get<1>(rows[1]), "published");
  EXPECT_TRUE(own.Requests().empty());
  ASSERT_EQ(configured.Requests().size(), 1u);
  EXPECT_EQ(relay.Events().size(), 1u);
  EXPECT_EQ(relay.Events()[0].pubkey, plainPubkey);
}

// A scheduler that cannot start is logged and the server serves anyway.
TEST(PostingEndToEnd, SchedulerThatCannotStartIsNotFatal) {
  Server server;
  server.writeConfig("");
  {
    auto database = std::move(*db::DB::New((server.dir / "orvanta.db").string()));
    // A media_config table without the column the start-up query joins on.
    ASSERT_TRUE(database->Exec("CREATE TABLE media_config (id INTEGER PRIMARY KEY)").has_value());
  }
  auto child = server.start();
  ASSERT_TRUE(child->WaitForOutput("\"msg\":\"Starting server\"", 30s)) << child->Stderr();
  std::string err = child->Stderr();
  EXPECT_NE(err.find("\"msg\":\"Failed to start scheduler\""), std::string::npos) << err;
  EXPECT_NE(err.find("failed to load bots: "), std::string::npos) << err;
  // The indexes of that table cannot be made either; that costs only speed.
  EXPECT_NE(err.find("\"msg\":\"Failed to create lookup indexes\""), std::string::npos) << err;
  EXPECT_TRUE(testing::WaitFor([&] { return testing::HttpGet(server.port, "/health").status == 200; }, 10s));
  EXPECT_TRUE(child->Running());
}

}  // namespace
}  // namespace orvanta
