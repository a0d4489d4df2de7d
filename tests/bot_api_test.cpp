// The bot routes over real HTTP against an in-process server: every
// handler's success body and failure rows, ownership (another owner's bot
// answers exactly like a missing one, never 403 and never its data), the
// schedule changes of enable, disable, settings, run and delete, and that no
// answer carries "encrypted_privkey".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "nostr/event.h"
#include "nostr/nip19.h"
#include "support/api_server.h"
#include "support/test_relay.h"
#include "support/zone_files.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Private key of the user whose token the tests send by default. The public key that the answers
// show as owner is worked out from it.
constexpr const char* kOwnerKey = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";
constexpr const char* kOtherKey = "c90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b14e5c7";
// The private key that the import tests send. It is kept as one constant so that answers and logs
// can be searched for it.
constexpr const char* kBotKey = "0000000000000000000000000000000000000000000000000000000000000003";

// Starts a new server for each test and signs in the owner, so bots, schedules and logs never
// carry over from one test to the next. Jobs do not post anything: the run callback counts them
// and notes the bot, and it throws when a test asks for that.
class BotAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ApiServerOptions opts;
    // Counts before it may throw, so a failed run is counted too. The counters are atomic because
    // the server may call this from another thread than the one the test reads them on.
    opts.run = [this](const scheduler::BotJob& job) {
      runs_++;
      lastRun_ = job.bot.ID;
      if (throwInRun_) throw std::out_of_range("number out of range");
    };
    server_ = std::make_unique<testing::ApiServer>(opts);
    token_ = server_->Token(kOwnerKey);
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on having a
    // token.
    ASSERT_FALSE(token_.empty());
  }

  // Sends a request with the owner's token. Tests that act as someone else call Request on the
  // server themselves.
  testing::HttpResponse req(std::string_view method, std::string_view target, std::string_view body = {}) {
    return server_->Request(method, target, token_, body);
  }
  // The last argument turns exceptions off: a body that is not JSON gives a discarded value, and
  // the checks that follow fail instead of the parse call throwing. The ordered type keeps the
  // members as the server wrote them, which the comparisons of dumped text need.
  static OJson parse(const testing::HttpResponse& res) { return OJson::parse(res.body, nullptr, false); }
  std::string path(int64_t id, std::string_view suffix = "") {
    return "/api/bots/" + std::to_string(id) + std::string(suffix);
  }
  // Asks the scheduler itself and not the API, because a bot can be stored as enabled and still
  // have no job, as with an interval of 0.
  bool scheduled(int64_t id) { return server_->Scheduler().JobOf(id).has_value(); }

  std::unique_ptr<testing::ApiServer> server_;
  std::string token_;
  std::atomic<int> runs_{0};
  std::atomic<int64_t> lastRun_{0};
  std::atomic<bool> throwInRun_{false};
};

// Every route with an :id, and what a body for it looks like.
struct IdRoute {
  std::string_view method, suffix, body;
};
// The bodies are valid for their routes, so in the tests that walk this table the id is the only
// thing that can be wrong. The order is tied to the answers in
// AnotherOwnersBotAnswersLikeAMissingOne, which are matched by position.
const IdRoute kIdRoutes[] = {
    {"GET", "", ""},
    {"PUT", "", R"({"name":"x"})"},
    {"DELETE", "", ""},
    {"GET", "/config", ""},
    {"PUT", "/config", R"({"post_config":{"enabled":true,"interval_minutes":5}})"},
    {"GET", "/relays", ""},
    {"PUT", "/relays", R"([{"url":"wss://x.example","read":true,"write":true}])"},
    {"POST", "/profile/publish", ""},
    {"POST", "/run", ""},
    {"POST", "/enable", ""},
    {"POST", "/disable", ""},
    {"POST", "/post", R"({"kind":1,"content":"hello"})"},
};

TEST_F(BotAPI, InvalidIDsAnswer400) {
  // Covers the ways a lenient number parser might accept part of a text or another notation: a
  // fraction, hex, an exponent and doubled signs. The value of twenty nines is beyond the largest
  // int64_t, which has 19 digits, and %20 is a space once decoded.
  for (std::string_view id : {"abc", "1.5", "0x10", "1e3", "++1", "+-1", "99999999999999999999", "%20"}) {
    for (const auto& r : kIdRoutes) {
      SCOPED_TRACE(std::string(r.method) + " " + std::string(id) + std::string(r.suffix));
      auto res = req(r.method, "/api/bots/" + std::string(id) + std::string(r.suffix), r.body);
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, R"({"error":"Invalid bot ID"})");
    }
  }
  // A bad id is the client's mistake, so it must not show up as an error of the server.
  EXPECT_THAT(server_->Log(), Not(HasSubstr("\"level\":\"error\"")));
}

TEST_F(BotAPI, AnotherOwnersBotAnswersLikeAMissingOne) {
  const int64_t id = server_->CreateBot(token_, "mine");
  ASSERT_GT(id, 0);
  // Gives the bot a job, so that a disable or delete that wrongly got through would be seen in the
  // scheduler and not just in the stored settings.
  ASSERT_EQ(req("POST", path(id, "/enable")).status, 200);
  const std::string other = server_->Token(kOtherKey);
  // The bot as its owner sees it. It is compared again at the end to show that none of the refused
  // writes went through.
  const std::string before = req("GET", path(id)).body;

  // One answer per row of kIdRoutes, in the same order. A new route needs its answer at the same
  // position; the assertion below catches a differing length but not a swapped order.
  const std::string_view kAnswers[] = {
      R"({"error":"Bot not found"})",          R"({"error":"Failed to update bot"})",
      R"({"error":"Failed to delete bot"})",   R"({"error":"Bot not found"})",
      R"({"error":"Failed to update config"})", R"({"error":"Failed to get relays"})",
      R"({"error":"Failed to update relays"})", R"({"error":"Failed to publish profile"})",
      R"({"error":"Bot not found"})",          R"({"error":"Bot not found"})",
      R"({"error":"Bot not found"})",          R"({"error":"Bot not found"})",
  };
  static_assert(std::size(kAnswers) == std::size(kIdRoutes));
  for (size_t i = 0; i < std::size(kIdRoutes); ++i) {
    const auto& r = kIdRoutes[i];
    // Three ways to ask for a bot one cannot have: another user asks for the real id, the owner
    // asks for an id that does not exist, and the owner asks for a negative id, which is a valid
    // number but belongs to no bot. All three must give the same status and the same bytes, or the
    // answer would tell whether the bot exists.
    for (auto [who, target] : {std::pair{other, id}, std::pair{token_, id + 1000}, std::pair{token_, -id}}) {
      SCOPED_TRACE(std::string(r.method) + " " + std::string(r.suffix) + " bot " + std::to_string(target));
      auto res = server_->Request(r.method, path(target, r.suffix), who, r.body);
      // The status follows from the text: routes that say "Bot not found" answer 404, and those
      // that report a failed action answer 500.
      EXPECT_EQ(res.status, kAnswers[i].find("Bot not found") != std::string_view::npos ? 404 : 500);
      EXPECT_EQ(res.body, kAnswers[i]);
    }
  }
  // Nothing changed, nothing ran, and the other owner sees no bots at all.
  EXPECT_EQ(req("GET", path(id)).body, before);
  EXPECT_TRUE(scheduled(id));
  EXPECT_EQ(runs_, 0);
  // A list without entries is written as null and not as an empty array.
  EXPECT_EQ(server_->Request("GET", "/api/bots", other).body, "null");
}

TEST_F(BotAPI, CreateBot) {
  auto res = req("POST", "/api/bots", "{}");
  ASSERT_EQ(res.status, 201) << res.body;
  OJson bot = parse(res);
  EXPECT_FALSE(bot.contains("encrypted_privkey"));
  EXPECT_EQ(bot["pubkey"].get<std::string>().size(), 64u);
  EXPECT_EQ(bot["name"], "");
  EXPECT_EQ(bot["owner_pubkey"], *nostr::PublicKeyFromPrivate(kOwnerKey));
  // The settings and the relays come back with id 0 in the answer to a creation. Compared as text,
  // so the order of the members is checked along with the defaults.
  EXPECT_EQ(bot["post_config"].dump(),
            R"({"id":0,"hashtags":"[]","interval_minutes":60,"post_template":"","enabled":false})");
  EXPECT_EQ(bot["media_config"].dump(),
            R"({"id":0,"primary_service":"nip94","fallback_service":"blossom","nip94_server_url":"","blossom_server_url":""})");
  ASSERT_EQ(bot["relays"].size(), 3u);
  for (const auto& r : bot["relays"]) {
    EXPECT_EQ(r["id"], 0);
    EXPECT_EQ(r["read"], true);
    EXPECT_EQ(r["write"], true);
  }
  EXPECT_FALSE(scheduled(bot["id"].get<int64_t>()));  // a new bot is disabled and unscheduled

  // An imported nsec; the body cannot choose the owner, the id or the settings.
  const std::string pub = *nostr::PublicKeyFromPrivate(kBotKey);
  // The private key travels in the member named encrypted_privkey although it is sent in the
  // clear, here in nsec form and in the failure rows as hex. The other members are attempts to set
  // what the server decides: the id, the owner, the enabled flag and the creation time.
  Json imported{{"name", "imported"},   {"encrypted_privkey", *nostr::EncodeNsec(kBotKey)},
                {"id", 77},             {"owner_pubkey", std::string(64, 'e')},
                {"post_config", {{"enabled", true}}}, {"created_at", "2001-02-03T04:05:06Z"}};
  res = req("POST", "/api/bots", imported.dump());
  ASSERT_EQ(res.status, 201) << res.body;
  bot = parse(res);
  EXPECT_EQ(bot["pubkey"], pub);
  EXPECT_NE(bot["id"], 77);
  EXPECT_EQ(bot["owner_pubkey"], *nostr::PublicKeyFromPrivate(kOwnerKey));
  EXPECT_EQ(bot["post_config"]["enabled"], false);
  EXPECT_FALSE(bot.contains("encrypted_privkey"));
  EXPECT_THAT(res.body, Not(HasSubstr(kBotKey)));

  // The rows run against the two bots made above. "same key pair again" depends on the import
  // having stored kBotKey, so it would succeed if the table were moved up. In the two rows that
  // break off or go wrong after the key, the message may name a position in the text but must not
  // repeat the text.
  struct Case {
    std::string_view name;
    std::string body;  // owned: some rows build theirs
    int status;
    std::string_view error;  // the answer's "error" begins with this
  } const kFailures[] = {
      {"public key alone", R"({"pubkey":"aa"})", 500,
       "either provide both pubkey and privkey or none for auto-generation"},
      {"same key pair again", R"({"encrypted_privkey":"0000000000000000000000000000000000000000000000000000000000000003"})",
       500, "failed to insert bot: a bot with this key already exists"},
      {"mismatched pair", R"({"pubkey":"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798","encrypted_privkey":"0000000000000000000000000000000000000000000000000000000000000003"})",
       500, "failed to import keypair: public key does not match private key"},
      {"npub as private key", R"({"encrypted_privkey":"npub1qqqqqqqq"})", 500, "invalid private key: "},
      {"not JSON", "name=x", 400, "Invalid bot data: invalid JSON"},
      {"empty body", "", 400, "Invalid bot data: invalid JSON"},
      {"wrong type", R"({"name":5})", 400, "Invalid bot data: json: cannot unmarshal number into field Bot.name"},
      {"bad created_at", R"({"created_at":"yesterday"})", 400, "Invalid bot data: "},
      {"nested too deep", std::string(100, '[') + std::string(100, ']'), 400, "Invalid bot data: "},
      // The parser's message would quote the unfinished key text.
      {"cut after the key", R"({"encrypted_privkey":"0000000000000000000000000000000000000000000000000000000000000003)",
       400, "Invalid bot data: invalid JSON: parse error at line 1, column"},
      {"garbage after the key", R"({"encrypted_privkey":"0000000000000000000000000000000000000000000000000000000000000003" x})",
       400, "Invalid bot data: invalid JSON: "},
  };
  for (const auto& c : kFailures) {
    SCOPED_TRACE(c.name);
    res = req("POST", "/api/bots", c.body);
    EXPECT_EQ(res.status, c.status);
    OJson j = parse(res);
    // The answer must be an object with exactly one member, so nothing else can slip out beside
    // the error text.
    ASSERT_TRUE(j.is_object() && j.size() == 1 && j["error"].is_string()) << res.body;
    EXPECT_THAT(j["error"].get<std::string>(), StartsWith(std::string(c.error)));
    EXPECT_THAT(res.body, Not(HasSubstr(kBotKey)));
  }
  // Still just the generated and the imported bot: no failed row left a bot behind.
  EXPECT_EQ(parse(req("GET", "/api/bots")).size(), 2u);

  std::string log = server_->Log();
  EXPECT_THAT(log, HasSubstr(R"("msg":"Bot creation request received","owner_pubkey":")"));
  // The log says whether a key was sent, not what it was. The two checks at the end of the test
  // make sure of that for both spellings, hex and nsec.
  EXPECT_THAT(log, HasSubstr(R"("msg":"Received bot creation data","name":"imported","display_name":"","has_privkey":true,"has_pubkey":false)"));
  EXPECT_THAT(log, HasSubstr(R"("msg":"Bot created successfully","bot_id":)"));
  EXPECT_THAT(log, HasSubstr(R"("msg":"Failed to create bot")"));
  EXPECT_THAT(log, HasSubstr(R"("msg":"Invalid bot data")"));
  EXPECT_THAT(log, Not(HasSubstr(kBotKey)));
  // The import was sent in this form, so looking for the hex digits alone would miss a log line
  // that repeats the request.
  EXPECT_THAT(log, Not(HasSubstr(*nostr::EncodeNsec(kBotKey))));
}

// Creation answers with the service's chain of phrases, but a cause from
// the key file or the database shows as a fixed text: paths and SQL stay in
// the log.
TEST_F(BotAPI, CreateBotAnswersKeepPathsAndSQLOut) {
  // The path that must not appear in an answer and, further down, must appear in the log.
  const std::string dir = server_->Dir().string();
  // A folder where the key file goes: every save of the key store fails.
  std::filesystem::create_directory(server_->Dir() / "keys.json");
  struct Case {
    std::string_view name, body, error;
  } const kKeyFileFails[] = {
      {"generated key", "{}", "failed to generate keypair: file system error"},
      {"imported key", R"({"encrypted_privkey":"0000000000000000000000000000000000000000000000000000000000000003"})",
       "failed to import keypair: file system error"},
  };
  for (const auto& c : kKeyFileFails) {
    SCOPED_TRACE(c.name);
    auto res = req("POST", "/api/bots", c.body);
    EXPECT_EQ(res.status, 500);
    // Built with the JSON library and compared as a whole, so no detail can follow the fixed text.
    EXPECT_EQ(res.body, OJson({{"error", c.error}}).dump());
    EXPECT_THAT(res.body, Not(HasSubstr(dir)));
  }
  // The full path is kept for whoever runs the server. The name in the log begins with .keys.json,
  // in the same folder as the key file.
  EXPECT_THAT(server_->Log(), HasSubstr(dir + "/.keys.json"));
  // Takes the obstacle away again, since the creation that follows has to store its key.
  std::filesystem::remove(server_->Dir() / "keys.json");

  // The same key twice.
  const std::string body = R"({"encrypted_privkey":")" + std::string(kBotKey) + R"("})";
  ASSERT_EQ(req("POST", "/api/bots", body).status, 201);
  auto res = req("POST", "/api/bots", body);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"failed to insert bot: a bot with this key already exists"})");
  // Pick chooses between the SQLite wording and the PostgreSQL wording according to the database
  // in use. The log is JSON, so a quote inside the message is written there as a backslash and a
  // quote, which is why the second text has both.
  EXPECT_THAT(server_->Log(), HasSubstr(server_->Database().Pick(
                                  "UNIQUE constraint failed: bots.pubkey",
                                  "duplicate key value violates unique constraint \\\"bots_pubkey_key\\\"")));

  // Any other database failure.
  server_->Database().Exec("DROP TABLE media_config").value();
  // The bot row goes in before its media settings, so this request gets past the key and the bot
  // and fails at the missing table. The answer names the step and hides the cause.
  res = req("POST", "/api/bots", "{}");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"failed to insert media config: database error"})");
  EXPECT_THAT(server_->Log(), HasSubstr(server_->Database().Pick("no such table: media_config",
                                                                 "relation \\\"media_config\\\" does not exist")));
}

TEST_F(BotAPI, ListGetUpdate) {
  EXPECT_EQ(req("GET", "/api/bots").body, "null");
  const int64_t first = server_->CreateBot(token_, "first");
  const int64_t second = server_->CreateBot(token_, "second");
  // Sets the first bot far back in time, because two bots made one right after the other could
  // carry times too close to tell the order. It also gives a known value for the check of the time
  // format below.
  server_->Database().Exec("UPDATE bots SET created_at = '2001-01-01 00:00:00+00:00' WHERE id = ?", {first}).value();

  auto list = req("GET", "/api/bots");
  ASSERT_EQ(list.status, 200);
  OJson bots = parse(list);
  ASSERT_EQ(bots.size(), 2u);
  EXPECT_EQ(bots[0]["id"], second);  // newest first
  EXPECT_EQ(bots[1]["id"], first);
  // Stored with a space and the offset +00:00, answered with a T and a Z.
  EXPECT_EQ(bots[1]["created_at"], "2001-01-01T00:00:00Z");
  EXPECT_THAT(list.body, Not(HasSubstr("encrypted_privkey")));

  auto got = req("GET", path(first));
  ASSERT_EQ(got.status, 200);
  // A bot read alone and the same bot in the list must have the same members and values, so
  // neither route may add or drop a field by itself.
  EXPECT_EQ(parse(got), bots[1]);
  EXPECT_THAT(got.body, Not(HasSubstr("encrypted_privkey")));
  // Keys in record order.
  EXPECT_THAT(got.body, StartsWith(R"({"id":)" + std::to_string(first) + R"(,"pubkey":")"));

  // Gives the bio a value first. Without it, the empty bio after the update would prove nothing.
  server_->Database().Exec("UPDATE bots SET bio = 'old' WHERE id = ?", {first}).value();
  // Shows three rules at once: member names match in any letter case, a field left out is emptied,
  // and the keys in the body are ignored. A client that wants to change one field therefore has to
  // send the others along.
  auto updated = req("PUT", path(first), R"({"NAME":"renamed","banner":"b.png","pubkey":"ff","encrypted_privkey":"x"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  OJson u = parse(updated);
  EXPECT_EQ(u["name"], "renamed");
  EXPECT_EQ(u["banner"], "b.png");
  EXPECT_EQ(u["bio"], "");  // a missing key stores the empty text
  EXPECT_EQ(u["pubkey"], bots[1]["pubkey"]);
  EXPECT_EQ(u["relays"].size(), 3u);
  EXPECT_THAT(updated.body, Not(HasSubstr("encrypted_privkey")));

  // The second and third bodies are valid JSON with a wrong type in a single field. The whole
  // update must be refused for it, which the name read at the end confirms.
  for (std::string_view body : {"{", R"({"name":[]})", R"({"created_at":1})"}) {
    SCOPED_TRACE(body);
    auto res = req("PUT", path(first), body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, R"({"error":"Invalid bot data"})");
  }
  EXPECT_EQ(parse(req("GET", path(first)))["name"], "renamed");
}

TEST_F(BotAPI, DeleteAlsoUnschedules) {
  const int64_t id = server_->CreateBot(token_);
  ASSERT_EQ(req("POST", path(id, "/enable")).status, 200);
  ASSERT_TRUE(scheduled(id));
  auto res = req("DELETE", path(id));
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  // The job has to go together with the bot, or the scheduler would go on firing for a bot that no
  // longer exists.
  EXPECT_FALSE(scheduled(id));
  EXPECT_EQ(req("GET", path(id)).status, 404);
  // Deleting twice is not treated as success: the second request gives the same 500 as the
  // deletion of a bot that never existed.
  res = req("DELETE", path(id));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"Failed to delete bot"})");
  EXPECT_THAT(server_->Log(), HasSubstr(R"("msg":"Failed to delete bot")"));
}

TEST_F(BotAPI, DeleteRemovesKeyFoldersAndHistory) {
  const int64_t gone = server_->CreateBot(token_, "gone");
  // The counterpart that must survive. It gets the same files and records as the deleted bot, so a
  // deletion that reaches too far shows up in the checks below.
  const int64_t kept = server_->CreateBot(token_, "kept");
  std::map<int64_t, std::string> pubkeys;
  for (int64_t id : {gone, kept}) {
    ASSERT_EQ(req("POST", path(id, "/enable")).status, 200);  // makes its folders
    pubkeys[id] = parse(req("GET", path(id)))["pubkey"].get<std::string>();
    testing::WriteFile(server_->ContentDir(id) / "waiting.jpg", "jpeg");
    const auto archive = server_->Dir() / "archive" / ("bot_" + std::to_string(id));
    testing::WriteFile(archive / "posted.jpg", "jpeg");
    history::PostRecord post;
    post.BotID = id;
    post.Status = history::kPublished;
    post.Kind = 1;
    // One relay result per post, so that the rows hanging from a post can be counted as well as
    // the post itself.
    post.Relays = {{"wss://a.example", true, ""}};
    ASSERT_TRUE(server_->History().RecordPost(post));
  }
  auto count = [&](const std::string& sql) {
    // Reads the first column of the first row as an integer, which fits the COUNT queries it is
    // used for.
    return std::get<int64_t>(server_->Database().Query(sql).value()[0][0]);
  };
  // One row for each of the two bots. Checked before the deletion so that the count of 1
  // afterwards means that exactly one row went.
  ASSERT_EQ(count("SELECT COUNT(*) FROM post_relays"), 2);

  auto res = req("DELETE", path(gone));
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");

  EXPECT_TRUE(server_->Keys().GetEncryptedKey(pubkeys[gone]).error().is(crypto::kKeyNotFound));
  // Reads the file from the disk as well, because a key could be gone from the memory of the key
  // store and still stand in its file.
  const std::string keyFile = testing::ReadFile(server_->Dir() / "keys.json");
  EXPECT_THAT(keyFile, Not(HasSubstr(pubkeys[gone])));
  EXPECT_THAT(keyFile, HasSubstr(pubkeys[kept]));
  for (std::string_view root : {"content", "archive"}) {
    SCOPED_TRACE(root);
    EXPECT_FALSE(std::filesystem::exists(server_->Dir() / root / ("bot_" + std::to_string(gone))));
    EXPECT_EQ(std::filesystem::directory_iterator(server_->Dir() / root / ("bot_" + std::to_string(kept)))->path().filename(),
              root == "content" ? "waiting.jpg" : "posted.jpg");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM posts WHERE bot_id = " + std::to_string(gone)), 0);
  // These tables are counted without naming a bot: the 1 that remains belongs to the kept bot, so
  // rows left over from the deleted one would raise the count.
  EXPECT_EQ(count("SELECT COUNT(*) FROM post_relays"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM post_kinds"), 1);
  EXPECT_EQ(server_->History().ListPosts(kept, 10, std::nullopt)->size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM deleted_bots"), 0) << "nothing is left for the next start";
  EXPECT_THAT(server_->Log(), Not(HasSubstr("Failed")));
}

TEST_F(BotAPI, ConfigAndSchedule) {
  const int64_t id = server_->CreateBot(token_);
  auto got = req("GET", path(id, "/config"));
  ASSERT_EQ(got.status, 200);
  // The ids are whatever the database assigned, so they are taken from the answer itself.
  // Everything else, the order included, is compared byte for byte.
  EXPECT_EQ(got.body,
            R"({"media_config":{"id":)" + parse(got)["media_config"]["id"].dump() +
                R"(,"primary_service":"nip94","fallback_service":"blossom","nip94_server_url":"","blossom_server_url":""},)"
                R"("post_config":{"id":)" + parse(got)["post_config"]["id"].dump() +
                R"(,"hashtags":"[]","interval_minutes":60,"post_template":"","enabled":false}})");

  // The steps run in order on one bot, and each starts from what the one before left. A section
  // that is sent replaces the whole section, so the fourth step switches the bot off simply by not
  // naming `enabled`, and the second empties the fallback service. A section that is left out or
  // null stays as it is.
  struct Step {
    std::string_view name, body;
    bool scheduledAfter;
    std::string_view check;  // a piece of the answer
  } const kSteps[] = {
      {"enabled post settings schedule", R"({"post_config":{"hashtags":"[\"a\"]","interval_minutes":5,"enabled":true}})",
       true, R"("hashtags":"[\"a\"]","interval_minutes":5,"post_template":"","enabled":true)"},
      {"media only leaves the schedule", R"({"media_config":{"primary_service":"blossom","blossom_server_url":"https://b.example"}})",
       true, R"("primary_service":"blossom","fallback_service":"","nip94_server_url":"","blossom_server_url":"https://b.example")"},
      {"null members are not given", R"({"post_config":null,"media_config":null})", true, R"("interval_minutes":5)"},
      {"disabled post settings unschedule", R"({"post_config":{"interval_minutes":5}})", false, R"("enabled":false)"},
      {"interval 0 stores but cannot schedule", R"({"post_config":{"interval_minutes":0,"enabled":true}})", false,
       R"("interval_minutes":0,"post_template":"","enabled":true)"},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    auto res = req("PUT", path(id, "/config"), s.body);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_THAT(res.body, HasSubstr(std::string(s.check)));
    // The answer to the update is the stored state, so a client need not ask again after saving.
    EXPECT_EQ(res.body, req("GET", path(id, "/config")).body);
    EXPECT_EQ(scheduled(id), s.scheduledAfter);
  }
  // Written by the last step, where an interval of 0 is stored and answered with 200 although no
  // job could be made from it. The log is the only place that tells of the failure.
  EXPECT_THAT(server_->Log(), HasSubstr(R"("msg":"Failed to update bot schedule","botID":)" + std::to_string(id)));

  const std::string stored = req("GET", path(id, "/config")).body;
  // In the first body the hashtags are a list, but the field holds a text that itself contains
  // JSON, as in the first step above.
  for (std::string_view body : {R"({"post_config":{"hashtags":["a"]}})", "[1]", R"({"media_config":"x"})", "{"}) {
    SCOPED_TRACE(body);
    auto res = req("PUT", path(id, "/config"), body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, R"({"error":"Invalid config data"})");
  }
  EXPECT_EQ(req("GET", path(id, "/config")).body, stored);
}

// A schedule and a jitter: stored as given (times sorted and once, days
// sorted, the zone defaulting to UTC), answered only when set, each bad value
// refused with its reason and nothing stored; a bot back at the defaults
// answers byte for byte as one that never set them.
TEST_F(BotAPI, ScheduleAndJitterRoundTripAndRefuseBadValues) {
  testing::ZoneFolder zones;
  const int64_t id = server_->CreateBot(token_);
  // The answers of a bot that never had a schedule, from all three routes that show the settings.
  // The last lines of the test compare against them.
  const std::string plain = req("GET", path(id, "/config")).body;
  const std::string plainBot = req("GET", path(id)).body;
  const std::string plainList = req("GET", "/api/bots").body;

  // The times 18:30, 09:00, 09:00 must come back as 09:00, 18:30 and the days 5, 1, 3, 1 as 1, 3,
  // 5, so a client cannot count on getting its own order or its repeats back.
  auto res = req("PUT", path(id, "/config"),
                 R"({"post_config":{"hashtags":"[]","interval_minutes":60,"enabled":true,"jitter_minutes":10,)"
                 R"("schedule":{"times":["18:30","09:00","09:00"],"days":[5,1,3,1],"timezone":"Europe/Berlin"}}})");
  ASSERT_EQ(res.status, 200) << res.body;
  // Ends with the brace that closes post_config. In the answer of the config route one more brace
  // closes the whole object, which the next check adds; in a bot, other text may follow.
  const std::string kStored =
      R"("enabled":true,"schedule":{"times":["09:00","18:30"],"days":[1,3,5],"timezone":"Europe/Berlin"},)"
      R"("jitter_minutes":10})";
  EXPECT_THAT(res.body, HasSubstr(kStored + "}"));
  EXPECT_EQ(req("GET", path(id, "/config")).body, res.body);
  EXPECT_THAT(req("GET", path(id)).body, HasSubstr(kStored));
  EXPECT_THAT(req("GET", "/api/bots").body, HasSubstr(kStored));
  ASSERT_TRUE(scheduled(id));
  auto entry = server_->Scheduler().timer().Entry(*server_->Scheduler().JobOf(id));
  ASSERT_TRUE(entry.has_value());
  // `Rule` is the time that the schedule gives and `Next` the time that the job will really run,
  // so their difference is the jitter. It is random, hence only the limit of 10 minutes that was
  // set above is checked.
  EXPECT_LE(entry->Next - entry->Rule, std::chrono::minutes(10));

  // Keys without regard to case; days and zone may be left out.
  res = req("PUT", path(id, "/config"), R"({"post_config":{"hashtags":"[]","interval_minutes":60,"Schedule":{"TIMES":["07:05"]}}})");
  ASSERT_EQ(res.status, 200) << res.body;
  // Leaving `enabled` and the jitter out puts both back to their defaults: the flag reads false,
  // and the jitter, now 0, is no longer written after the schedule.
  EXPECT_THAT(res.body, HasSubstr(R"("enabled":false,"schedule":{"times":["07:05"],"days":[],"timezone":"UTC"}}})"));

  const std::string stored = req("GET", path(id, "/config")).body;
  // The texts name the exact place, counting from 0: in ["09:00","24:00"] the bad entry is
  // times[1]. The list of 25 runs from 00:00 to 00:24 with valid, distinct times, so it fails for
  // its length alone, one over the limit. The huge jitter is the largest unsigned 64-bit value and
  // must be judged before it is squeezed into a smaller type.
  struct Case {
    std::string_view name, member, error;
  } const kCases[] = {
      {"schedule a text", R"("schedule":"09:00")", "schedule must be null or an object"},
      {"schedule a list", R"("schedule":["09:00"])", "schedule must be null or an object"},
      {"no times", R"("schedule":{"days":[1]})", "schedule.times must be a list of 1 to 24 times HH:MM"},
      {"empty times", R"("schedule":{"times":[]})", "schedule.times must be a list of 1 to 24 times HH:MM"},
      {"25 times", R"("schedule":{"times":["00:00","00:01","00:02","00:03","00:04","00:05","00:06","00:07","00:08",)"
                   R"("00:09","00:10","00:11","00:12","00:13","00:14","00:15","00:16","00:17","00:18","00:19",)"
                   R"("00:20","00:21","00:22","00:23","00:24"]})",
       "schedule.times must be a list of 1 to 24 times HH:MM"},
      {"one-digit hour", R"("schedule":{"times":["9:00"]})", "schedule.times[0] is not a time HH:MM (00:00 to 23:59)"},
      {"hour 24", R"("schedule":{"times":["09:00","24:00"]})", "schedule.times[1] is not a time HH:MM (00:00 to 23:59)"},
      {"minute 60", R"("schedule":{"times":["09:60"]})", "schedule.times[0] is not a time HH:MM (00:00 to 23:59)"},
      {"seconds", R"("schedule":{"times":["09:00:00"]})", "schedule.times[0] is not a time HH:MM (00:00 to 23:59)"},
      {"a number", R"("schedule":{"times":[900]})", "schedule.times[0] is not a time HH:MM (00:00 to 23:59)"},
      {"day 0", R"("schedule":{"times":["09:00"],"days":[0]})",
       "schedule.days[0] is not a weekday 1 (Monday) to 7 (Sunday)"},
      {"day 8", R"("schedule":{"times":["09:00"],"days":[1,8]})",
       "schedule.days[1] is not a weekday 1 (Monday) to 7 (Sunday)"},
      {"day as text", R"("schedule":{"times":["09:00"],"days":["1"]})",
       "schedule.days[0] is not a weekday 1 (Monday) to 7 (Sunday)"},
      {"fractional day", R"("schedule":{"times":["09:00"],"days":[1.5]})",
       "schedule.days[0] is not a weekday 1 (Monday) to 7 (Sunday)"},
      {"days a text", R"("schedule":{"times":["09:00"],"days":"1-5"})",
       "schedule.days must be a list of weekdays 1 (Monday) to 7 (Sunday)"},
      {"zone a number", R"("schedule":{"times":["09:00"],"timezone":1})",
       "schedule.timezone must be the name of a time zone"},
      {"empty zone", R"("schedule":{"times":["09:00"],"timezone":""})",
       "schedule.timezone must be the name of a time zone"},
      {"zone out of the folder", R"("schedule":{"times":["09:00"],"timezone":"../../etc/passwd"})",
       "schedule.timezone is not a time zone name"},
      {"absolute zone path", R"("schedule":{"times":["09:00"],"timezone":"/etc/localtime"})",
       "schedule.timezone is not a time zone name"},
      {"unknown zone", R"("schedule":{"times":["09:00"],"timezone":"Mars/Olympus"})",
       "schedule.timezone: unknown time zone: Mars/Olympus"},
      {"jitter 31", R"("jitter_minutes":31)", "jitter_minutes must be a whole number from 0 to 30"},
      {"negative jitter", R"("jitter_minutes":-1)", "jitter_minutes must be a whole number from 0 to 30"},
      {"fractional jitter", R"("jitter_minutes":2.5)", "jitter_minutes must be a whole number from 0 to 30"},
      {"jitter as text", R"("jitter_minutes":"5")", "jitter_minutes must be a whole number from 0 to 30"},
      {"huge jitter", R"("jitter_minutes":18446744073709551615)", "jitter_minutes must be a whole number from 0 to 30"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Everything around the tested member is valid, and `enabled` is true where the stored value
    // is false. Even a partly stored request would therefore change the answer compared after the
    // loop.
    auto bad = req("PUT", path(id, "/config"),
                   R"({"post_config":{"hashtags":"[]","interval_minutes":60,"enabled":true,)" + std::string(c.member) +
                       "}}");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"error":"Invalid config data: )" + std::string(c.error) + R"("})");
  }
  // A fault of another member answers as it always has.
  auto old = req("PUT", path(id, "/config"), R"({"post_config":{"hashtags":["a"],"schedule":{"times":["09:00"]}}})");
  // The schedule in this request is fine and the hashtags are not, so the answer stays the general
  // one without a reason.
  EXPECT_EQ(old.body, R"({"error":"Invalid config data"})");
  EXPECT_EQ(req("GET", path(id, "/config")).body, stored);

  // null and 0 are the defaults: the answers are those of before, byte for byte.
  res = req("PUT", path(id, "/config"),
            R"({"post_config":{"hashtags":"[]","interval_minutes":60,"schedule":null,"jitter_minutes":0}})");
  ASSERT_EQ(res.status, 200) << res.body;
  // The request leaves out `enabled`, which then reads false as in a new bot. Only so can the
  // bytes be the same as at the start.
  EXPECT_EQ(res.body, plain);
  EXPECT_EQ(req("GET", path(id)).body, plainBot);
  EXPECT_EQ(req("GET", "/api/bots").body, plainList);
}

// The post kind: written only once it is not 1, so that a bot that never
// chose answers as before; a value other than 1 or 20 is refused and stores
// nothing.
TEST_F(BotAPI, PostKindRoundTripsAndRefusesOtherKinds) {
  const int64_t id = server_->CreateBot(token_);
  // Taken before the kind is ever set. A member written with its default value of 1 would make the
  // comparison at the end fail.
  const std::string plain = req("GET", path(id, "/config")).body;
  const std::string plainBot = req("GET", path(id)).body;

  auto res = req("PUT", path(id, "/config"), R"({"post_config":{"hashtags":"[]","interval_minutes":60,"post_kind":20}})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_THAT(res.body, HasSubstr(R"("enabled":false,"post_kind":20}})"));
  EXPECT_EQ(req("GET", path(id, "/config")).body, res.body);
  EXPECT_THAT(req("GET", path(id)).body, HasSubstr(R"("enabled":false,"post_kind":20})"));

  const std::string stored = res.body;
  // Each entry is put into the body as raw JSON, so "\"20\"" arrives as a text and [20] as a list.
  // A fraction and a boolean are here because a lenient conversion would turn them into a number.
  for (std::string_view kind : {"0", "21", "-1", "\"20\"", "20.5", "true", "[20]"}) {
    SCOPED_TRACE(kind);
    auto bad = req("PUT", path(id, "/config"), R"({"post_config":{"hashtags":"[]","interval_minutes":60,"post_kind":)" +
                                                  std::string(kind) + "}}");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"error":"Invalid config data"})");
  }
  // One comparison after the loop is enough, since a kind that got stored in any round would still
  // be there or would have been replaced by another wrong one.
  EXPECT_EQ(req("GET", path(id, "/config")).body, stored);

  // Back to 1: the answers are the ones from before the choice, byte for byte.
  ASSERT_EQ(req("PUT", path(id, "/config"), R"({"post_config":{"hashtags":"[]","interval_minutes":60,"post_kind":1}})").status, 200);
  EXPECT_EQ(req("GET", path(id, "/config")).body, plain);
  EXPECT_EQ(req("GET", path(id)).body, plainBot);
}

// Mirror servers: stored in their normal form and written only when there
// are some, so that a bot without answers as before; a list that is no list
// of up to five distinct http(s) servers is refused and stores nothing.
TEST_F(BotAPI, MirrorServersRoundTripAndBadListsAreRefused) {
  const int64_t id = server_->CreateBot(token_);
  const std::string plain = req("GET", path(id, "/config")).body;
  const std::string plainBot = req("GET", path(id)).body;
  // Builds a body around a piece of raw JSON, so the same helper serves for good lists and for
  // values that are no list at all.
  auto media = [](std::string_view mirrors) {
    return R"({"media_config":{"primary_service":"blossom","blossom_server_url":"https://b.example","blossom_mirrors":)" +
           std::string(mirrors) + "}}";
  };

  auto res = req("PUT", path(id, "/config"), media(R"(["HTTPS://M1.Example:443/","http://m2.example:8080/blobs"])"));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string stored = R"("blossom_server_url":"https://b.example",)"
                             R"("blossom_mirrors":["https://m1.example","http://m2.example:8080/blobs"]})";
  EXPECT_THAT(res.body, HasSubstr(stored));
  EXPECT_EQ(req("GET", path(id, "/config")).body, res.body);
  EXPECT_THAT(req("GET", path(id)).body, HasSubstr(stored));

  const std::string before = res.body;
  struct Case {
    const char* name;
    std::string mirrors;
  } const kCases[] = {
      {"not a list", R"("https://m.example")"},
      {"not texts", R"([1])"},
      {"not a URL", R"(["m.example"])"},
      {"another scheme", R"(["ftp://m.example"])"},
      {"no host", R"(["https://"])"},
      {"the same twice", R"(["https://m.example","https://M.example/"])"},
      {"six", R"(["https://a.x","https://b.x","https://c.x","https://d.x","https://e.x","https://f.x"])"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto bad = req("PUT", path(id, "/config"), media(c.mirrors));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"error":"Invalid config data"})");
  }
  EXPECT_EQ(req("GET", path(id, "/config")).body, before);

  // None again: the answers are the ones from before, byte for byte.
  ASSERT_EQ(req("PUT", path(id, "/config"), media("[]")).status, 200);
  // An empty list removes the mirrors, but the first request also carried the blossom service and
  // its address. This second one puts the default services back and, by leaving the address out,
  // empties it, which the comparison with the first answers needs.
  ASSERT_EQ(req("PUT", path(id, "/config"),
                R"({"media_config":{"primary_service":"nip94","fallback_service":"blossom"}})")
                .status,
            200);
  EXPECT_EQ(req("GET", path(id, "/config")).body, plain);
  EXPECT_EQ(req("GET", path(id)).body, plainBot);
}

// A relay list of `n` distinct write relays, as JSON text.
std::string relayList(int n) {
  // Starts as an array on purpose: a default value would be written as null when `n` is 0.
  OJson list = OJson::array();
  // The number in the host keeps the relays distinct, so a list can be refused only for its length
  // and not for a repeat.
  for (int i = 0; i < n; ++i) list.push_back({{"url", "wss://relay" + std::to_string(i) + ".example"}, {"write", true}});
  return list.dump();
}

TEST_F(BotAPI, Relays) {
  const int64_t id = server_->CreateBot(token_);
  // The id that the client sends is ignored, and `URL` is read like `url`. The second relay does
  // not say whether it is for writing, which then counts as false.
  auto res = req("PUT", path(id, "/relays"),
                 R"([{"url":"wss://a.example","read":true,"write":true,"id":999},{"URL":"wss://b.example","read":true}])");
  ASSERT_EQ(res.status, 200) << res.body;
  OJson relays = parse(res);
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_NE(relays[0]["id"], 999);
  // The new ids rise in the order of the list, so the order in which the client sent the relays is
  // kept.
  EXPECT_LT(relays[0]["id"], relays[1]["id"]);
  EXPECT_EQ(relays[1].dump(), R"({"id":)" + relays[1]["id"].dump() + R"(,"url":"wss://b.example","read":true,"write":false})");
  EXPECT_EQ(req("GET", path(id, "/relays")).body, res.body);

  // Held in a variable of its own because the rows keep only a view of their body; the view of a
  // temporary string would point to freed memory by the time the loop runs.
  const std::string tooMany = relayList(33);
  struct Case {
    std::string_view name, body;
    int status;
    std::string_view answer;
  } const kFailures[] = {
      {"object", R"({"url":"wss://c.example"})", 400, R"({"error":"Invalid relay data"})"},
      {"null element", R"([{"url":"wss://c.example"},null])", 400, R"({"error":"Invalid relay data"})"},
      {"null body", "null", 400, R"({"error":"Invalid relay data"})"},
      {"wrong type", R"([{"url":1}])", 400, R"({"error":"Invalid relay data"})"},
      {"duplicate url", R"([{"url":"wss://c.example"},{"url":"wss://c.example"}])", 500,
       R"({"error":"Failed to update relays"})"},
      {"one relay spelt two ways", R"([{"url":"wss://c.example"},{"url":"WSS://C.example:443/"}])", 500,
       R"({"error":"Failed to update relays"})"},
      {"not a relay URL", R"([{"url":"https://c.example"}])", 400, R"({"error":"Invalid relay data"})"},
      {"no URL", R"([{"read":true}])", 400, R"({"error":"Invalid relay data"})"},
      {"more than 32 relays", tooMany, 400, R"({"error":"Invalid relay data"})"},
  };
  for (const auto& c : kFailures) {
    SCOPED_TRACE(c.name);
    auto bad = req("PUT", path(id, "/relays"), c.body);
    EXPECT_EQ(bad.status, c.status);
    EXPECT_EQ(bad.body, c.answer);
    EXPECT_EQ(req("GET", path(id, "/relays")).body, res.body);  // the old list stays
  }
  EXPECT_THAT(server_->Log(), HasSubstr(R"("msg":"Failed to update bot relays")"));

  // Stored in the form the relay pool dials; 32 relays are allowed.
  auto spelt = req("PUT", path(id, "/relays"), R"([{"url":"WSS://Relay.Example:443//","write":true}])");
  ASSERT_EQ(spelt.status, 200) << spelt.body;
  EXPECT_EQ(parse(spelt)[0]["url"], "wss://relay.example");
  // The last length that is allowed, next to the 33 refused above.
  EXPECT_EQ(req("PUT", path(id, "/relays"), relayList(32)).status, 200);

  res = req("PUT", path(id, "/relays"), "[]");
  EXPECT_EQ(res.status, 200);
  // An empty list clears the relays and is then written as null on this route, whereas the bot
  // itself leaves the member out.
  EXPECT_EQ(res.body, "null");
  EXPECT_EQ(req("GET", path(id, "/relays")).body, "null");
  EXPECT_FALSE(parse(req("GET", path(id))).contains("relays"));
}

// The website travels with the profile fields; the profile a client reads
// says the account is automated, where zaps go and where the bot lists its
// relays, and a relay change announces the new list.
TEST_F(BotAPI, ProfileFieldsAndTheBotsRelayList) {
  testing::TestRelay relay;
  // The address has capitals on purpose: the published profile further down must carry it in lower
  // case.
  auto created = req("POST", "/api/bots",
                     R"({"name":"lists","zap_address":"Tips@Wallet.Example","website":"https://bot.example"})");
  ASSERT_EQ(created.status, 201) << created.body;
  OJson bot = parse(created);
  EXPECT_EQ(bot["website"], "https://bot.example");
  const int64_t id = bot["id"];
  EXPECT_EQ(parse(req("GET", path(id)))["website"], "https://bot.example");

  // Unset, it is not part of the answer; a missing key clears it like the others.
  auto cleared = req("PUT", path(id), R"({"name":"lists","zap_address":"Tips@Wallet.Example"})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_FALSE(parse(cleared).contains("website"));
  ASSERT_EQ(req("PUT", path(id), R"({"name":"lists","zap_address":"Tips@Wallet.Example","website":"https://bot.example/b"})").status, 200);

  const std::string relays = R"([{"url":")" + relay.URL() + R"(","read":true,"write":true}])";
  ASSERT_EQ(req("PUT", path(id, "/relays"), relays).status, 200);
  // The list is sent in the background after the answer, so without this wait the relay could
  // still be without events when they are counted.
  server_->Bots().WaitForRelayLists();
  ASSERT_EQ(relay.Events().size(), 1u);
  EXPECT_EQ(relay.Events()[0].kind, 10002);
  // A relay used for both reading and writing is listed with its address alone, without a third
  // element in the tag.
  EXPECT_EQ(relay.Events()[0].tags, (nostr::Tags{{"r", relay.URL()}}));

  ASSERT_EQ(req("POST", path(id, "/profile/publish")).status, 200);
  auto events = relay.Events();
  // The relay keeps all it has received: the list sent after the relay change, then the profile,
  // then the list once more. Publishing the profile thus sends two events, in this order.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].kind, 0);
  // Both sides are parsed, so the order of the members does not matter, but an extra or missing
  // one still fails the test. Empty fields such as the display name are published as empty texts.
  EXPECT_EQ(Json::parse(events[1].content),
            Json::parse(R"({"name":"lists","display_name":"","about":"","bot":true,"lud16":"tips@wallet.example",)"
                        R"("website":"https://bot.example/b"})"));
  EXPECT_EQ(events[2].kind, 10002);
  // The relay list must be signed with the bot's own key, since clients look it up by that key.
  EXPECT_EQ(events[2].pubkey, events[1].pubkey);
}

// New bots tell their owners of failed runs until told not to; a profile
// update that does not name the setting leaves it as it is.
TEST_F(BotAPI, NotifyFailuresIsOnForNewBotsAndFollowsUpdates) {
  auto created = req("POST", "/api/bots", R"({"name":"quiet"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const int64_t id = parse(created)["id"];
  EXPECT_EQ(parse(created)["notify_failures"], true);
  // Each step starts from the setting that the one before left. That is why the null step comes
  // after the setting was turned off: it shows that null neither turns it on nor restores the
  // default.
  struct Step {
    const char* name;
    std::string body;
    bool on;
  };
  const Step kSteps[] = {
      {"not named", R"({"name":"quiet"})", true},
      {"turned off", R"({"name":"quiet","notify_failures":false})", false},
      {"null leaves it", R"({"name":"quiet","notify_failures":null})", false},
      {"still off", R"({"name":"quiet"})", false},
      {"turned on", R"({"name":"quiet","notify_failures":true})", true},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    auto updated = req("PUT", path(id), s.body);
    ASSERT_EQ(updated.status, 200) << updated.body;
    // Off, the member is absent, as in the answers about bots from before the setting.
    EXPECT_EQ(parse(updated).contains("notify_failures"), s.on);
    EXPECT_EQ(parse(req("GET", path(id))).contains("notify_failures"), s.on);
  }
  // A text is refused outright and not read as a yes.
  EXPECT_EQ(req("PUT", path(id), R"({"name":"quiet","notify_failures":"yes"})").status, 400);
}

TEST_F(BotAPI, EnableDisableRun) {
  const int64_t id = server_->CreateBot(token_);
  auto res = req("POST", path(id, "/enable"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"message":"Bot enabled"})");
  EXPECT_TRUE(scheduled(id));
  // Enabling does two things that are checked apart, the job in the scheduler and the flag in the
  // stored settings, and disabling has to undo both.
  EXPECT_EQ(parse(req("GET", path(id, "/config")))["post_config"]["enabled"], true);

  res = req("POST", path(id, "/disable"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"message":"Bot disabled"})");
  EXPECT_FALSE(scheduled(id));
  EXPECT_EQ(parse(req("GET", path(id, "/config")))["post_config"]["enabled"], false);

  // Run-now runs the job once, before answering, also for a disabled bot.
  res = req("POST", path(id, "/run"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"message":"Bot is running"})");
  // Read right after the answer without any waiting, which works only because the run is finished
  // by then.
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(lastRun_, id);

  // Scheduling fails with interval 0: still enabled and answered 200.
  ASSERT_EQ(req("PUT", path(id, "/config"), R"({"post_config":{"interval_minutes":0}})").status, 200);
  res = req("POST", path(id, "/enable"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"message":"Bot enabled"})");
  EXPECT_FALSE(scheduled(id));
  // The flag stays on although there is no job, so the stored setting tells what the owner asked
  // for and not whether the bot is really scheduled.
  EXPECT_EQ(parse(req("GET", path(id, "/config")))["post_config"]["enabled"], true);
  EXPECT_THAT(server_->Log(), HasSubstr(R"("msg":"Failed to schedule bot","botID":)" + std::to_string(id)));
}

// A run that throws is answered with the usual error body, not the engine's
// empty 500.
TEST_F(BotAPI, RunNowThatThrowsAnswersTheErrorBody) {
  const int64_t id = server_->CreateBot(token_);
  // Set only now, just before the run that is meant to fail. The callback reads it each time it is
  // called, so it takes effect without a new server.
  throwInRun_ = true;
  auto res = req("POST", path(id, "/run"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"Failed to run bot"})");
  // Exactly one: the run was really started, and it was not tried again after the exception.
  EXPECT_EQ(runs_, 1);
  std::string log = server_->Log();
  EXPECT_THAT(log, HasSubstr(R"("msg":"Failed to run bot now")"));
  // The text of the exception goes to the log, while the answer above keeps to its fixed wording.
  EXPECT_THAT(log, HasSubstr("number out of range"));
}

}  // namespace
}  // namespace orvanta
