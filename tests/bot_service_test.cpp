// BotService against a real SQLite file and a real key store in a temp
// folder: the key paths of CreateBot and their rollbacks, the owned lookup
// of every operation, settings and relay replacement, deletion with its
// cascade, listing with a damaged bot, and what never reaches the rows or
// the log (a private key in the clear).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "api/bot_service.h"
#include "common/strings.h"
#include "crypto/keys.h"
#include "db/db.h"
#include "models/bot_folders.h"
#include "nostr/event.h"
#include "nostr/events/event_manager.h"
#include "nostr/nip19.h"
#include "nostr/relay/manager.h"
#include "support/test_database.h"
#include "support/process.h"
#include "support/test_relay.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using api::BotService;
using models::Bot;

// Two owners with different keys: the tests create bots as kOwner, and use kOther where a bot must
// belong to, or be asked for by, somebody else.
constexpr const char* kOwner = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr const char* kOther = "2222222222222222222222222222222222222222222222222222222222222222";
// One fixed private key in hex. The tests derive its public key and its nsec form from it instead
// of spelling them out, so the three forms cannot drift apart.
constexpr const char* kPriv = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";

// Drops the value of a result and keeps its error, so that operations returning different types
// fit one table of functions that return Status.
template <class T>
Status asStatus(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

class BotServiceTest : public ::testing::Test {
 protected:
  // The order follows the dependencies: the publisher is handed the relay manager, and the service
  // is handed the database, the key store, the event manager and the publisher, so it is built
  // last.
  void SetUp() override {
    database_ = testing::OpenTestDatabase(dir_ / "bots.db");
    // The next line dereferences the pointer, so a database that did not open has to end the
    // set-up here.
    ASSERT_NE(database_, nullptr);
    ASSERT_TRUE(database_->Initialize());
    keys_ = std::move(*crypto::NewKeyStore((dir_ / "keys.json").string(), "service secret"));
    // The key is looked up through keys_ when the callback runs, not when the manager is built. A
    // bot created later in a test can therefore sign its events without being registered here.
    events_ = nostr::events::NewEventManager([this](const std::string& pk) { return keys_->GetPrivateKey(pk); });
    relays_ = nostr::relay::NewManager(logger_);
    publisher_ = std::make_unique<posting::Publisher>(*relays_, logger_);
    service_ = api::NewBotService(*database_, *keys_, *events_, *publisher_, logger_,
                                  {(dir_ / "content").string(), (dir_ / "archive").string()},
                                  {.configuredBlossomURL = "https://configured.example/upload"});
  }

  // Creates a bot without giving any key, so each call gets a freshly generated pair and several
  // bots can live side by side. A failure is recorded but does not stop the test: the caller then
  // gets a default Bot.
  Bot create(std::string name, std::string owner = kOwner) {
    models::NewBot b;
    b.Name = std::move(name);
    b.OwnerPubkey = std::move(owner);
    auto created = service_->CreateBot(b);
    EXPECT_TRUE(created.has_value()) << created.error().text();
    return created.value_or(Bot{});
  }

  // Runs a query that must give an integer in the first column of its first row, as SELECT
  // COUNT(*) does. std::get throws if the cell holds another type.
  int64_t count(const std::string& sql) {
    auto rows = database_->Query(sql);
    EXPECT_TRUE(rows.has_value());
    return std::get<int64_t>((*rows)[0][0]);
  }

  // Members are destroyed in reverse order, so service_ goes first, ahead of the objects it was
  // built on, and dir_ goes last, after the database and the key store that have files in it. Keep
  // this order when adding a member.
  testing::TempDir dir_;
  std::ostringstream log_;
  Logger logger_{log_};
  std::unique_ptr<db::DB> database_;
  std::unique_ptr<crypto::KeyStore> keys_;
  std::unique_ptr<nostr::events::EventManager> events_;
  std::unique_ptr<nostr::relay::Manager> relays_;
  std::unique_ptr<posting::Publisher> publisher_;
  std::unique_ptr<BotService> service_;
};

// The label is what the log shows in place of the key. A bare "nsec" is not enough for the nsec
// label, while "nsec1abc" is, though it is no valid key. "abcdef" consists of hex digits but is
// "unknown", as its length is not that of a key.
TEST(PrivkeyType, Labels) {
  struct Case {
    std::string_view name, key, label;
  } const kCases[] = {
      {"empty", "", "empty"},
      {"four characters", "nsec", "unknown"},
      {"nsec", "nsec1abc", "nsec"},
      {"npub", "npub1abc", "npub"},
      {"hex", kPriv, "hex"},
      {"other length", "abcdef", "unknown"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(api::PrivkeyType(c.key), c.label);
  }
}

// Walks through the ways to name a key: none, a private key alone in either form, and a full pair
// in either form. The four cases with a key must all end at the same public key.
TEST_F(BotServiceTest, CreateBotKeyPaths) {
  const std::string pub = *nostr::PublicKeyFromPrivate(kPriv);
  const std::string nsec = *nostr::EncodeNsec(kPriv);
  struct Case {
    std::string name, pubkey, privkey, wantPubkey;  // wantPubkey "": a generated one
  } const kCases[] = {
      {"generate", "", "", ""},
      {"derive from hex", "", kPriv, pub},
      {"derive from nsec", "", nsec, pub},
      {"import hex pair", pub, kPriv, pub},
      {"import nsec pair", pub, nsec, pub},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Four of the cases use the same key, and a second row with it would be refused. Only the rows
    // are cleared: the key stays in the store, so the later cases also show that a key already
    // stored does not prevent a creation.
    database_->Exec("DELETE FROM bots").value();
    models::NewBot in;
    in.Name = c.name;
    in.Bio = "bio";
    in.OwnerPubkey = kOwner;
    in.Pubkey = c.pubkey;
    // PrivateKey is left unset, not set to an empty text, when the case has no key; that is the
    // request for a generated pair.
    if (!c.privkey.empty()) in.PrivateKey = std::string(c.privkey);
    auto created = service_->CreateBot(in);
    ASSERT_TRUE(created.has_value()) << created.error().text();
    const Bot& b = *created;
    if (c.wantPubkey.empty()) {
      // A generated key cannot be known beforehand, so only its length is checked here. That it
      // belongs to the stored private key is checked below by deriving it again.
      EXPECT_EQ(b.Pubkey.size(), 64u);
    } else {
      EXPECT_EQ(b.Pubkey, c.wantPubkey);
    }
    EXPECT_GT(b.ID, 0);
    // The row holds the key store's sealed text, which opens to the key.
    auto row = database_->QueryOne<Bot>("SELECT * FROM bots WHERE id = ?", {b.ID});
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->EncryptedPrivkey, *keys_->GetEncryptedKey(b.Pubkey));
    EXPECT_EQ(b.EncryptedPrivkey, row->EncryptedPrivkey);
    auto priv = keys_->GetPrivateKey(b.Pubkey);
    ASSERT_TRUE(priv.has_value());
    // Compares with the key read back from the store, so the check covers the generated key as
    // well as kPriv.
    EXPECT_THAT(row->EncryptedPrivkey, Not(HasSubstr(*priv)));
    EXPECT_EQ(*nostr::PublicKeyFromPrivate(*priv), b.Pubkey);
    // Defaults, attached without reading them back (ids 0).
    ASSERT_TRUE(b.PostConfig && b.MediaConfig);
    // A new bot starts with posting switched off and an interval of 60. The bot id is already
    // filled in, although the config's own id is still 0.
    EXPECT_EQ(*b.PostConfig, (models::PostConfig{0, b.ID, "[]", 60, "", false}));
    EXPECT_EQ(*b.MediaConfig, (models::MediaConfig{0, b.ID, "nip94", "blossom", "", ""}));
    ASSERT_EQ(b.Relays.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(b.Relays[i], (models::Relay{0, b.ID, std::string(api::kDefaultRelays[i]), true, true}));
    }
    // And stored: the owned lookup reads them back.
    auto read = service_->GetBotByID(b.ID, kOwner);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->Bio, "bio");
    EXPECT_EQ(read->PostConfig->IntervalMinutes, 60);
    EXPECT_EQ(read->Relays.size(), 3u);
  }
  // No private key reaches the log, in any form.
  EXPECT_THAT(log_.str(), Not(HasSubstr(kPriv)));
  EXPECT_THAT(log_.str(), Not(HasSubstr(nsec)));
  // The type is worked out from the text as it was given: the nsec case is logged as "nsec", even
  // though the key is the same as in the hex case.
  EXPECT_THAT(log_.str(), HasSubstr(R"("msg":"Creating new bot","name":"derive from nsec","privkey_type":"nsec")"));
}

TEST_F(BotServiceTest, CreateBotFailuresWriteNothing) {
  const std::string pub = *nostr::PublicKeyFromPrivate(kPriv);
  // A valid public key, but of another private key, so the mismatched pair fails on the comparison
  // and not on a malformed key.
  const std::string otherPub = *nostr::PublicKeyFromPrivate(std::string(63, '3') + "4");
  // The error column is matched as a prefix, because some messages end in the detail of the step
  // that failed. The upper-case case names the right key in the wrong spelling: the pair is
  // compared as text, so it counts as a mismatch.
  struct Case {
    std::string name, pubkey, privkey, error, log;
  } const kCases[] = {
      {"public key alone", pub, "", "either provide both pubkey and privkey or none for auto-generation",
       "Missing key information"},
      {"npub as private key", "", *nostr::EncodeNpub(pub), "invalid private key: ", "Invalid private key"},
      {"not hex", "", "zz", "invalid private key: ", "Invalid private key"},
      {"bad nsec", "", "nsec1qqqq", "failed to decode nsec key: ", "Failed to decode nsec key"},
      {"mismatched pair", otherPub, kPriv, "failed to import keypair: public key does not match private key",
       "Failed to import keypair"},
      {"upper-case public key", AsciiUpper(pub), kPriv, "failed to import keypair: ", "Failed to import keypair"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    models::NewBot in;
    in.OwnerPubkey = kOwner;
    in.Pubkey = c.pubkey;
    if (!c.privkey.empty()) in.PrivateKey = std::string(c.privkey);
    auto created = service_->CreateBot(in);
    ASSERT_FALSE(created.has_value());
    EXPECT_THAT(created.error().text(), StartsWith(c.error));
    EXPECT_THAT(log_.str(), HasSubstr("\"msg\":\"" + c.log + "\""));
  }
  // Counted once after the loop, so a row left by any of the cases would show up here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bots"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM post_config"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relays"), 0);
}

// The second creation passes the key steps and fails at the unique public key of the row. The
// caller gets a fixed text and the kBotKeyExists kind, while the database's own message goes to
// the log only.
TEST_F(BotServiceTest, SameKeyPairTwiceRollsBack) {
  models::NewBot in;
  in.OwnerPubkey = kOwner;
  in.PrivateKey = kPriv;
  ASSERT_TRUE(service_->CreateBot(in).has_value());
  auto again = service_->CreateBot(in);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "failed to insert bot: a bot with this key already exists");
  EXPECT_TRUE(again.error().is(api::kBotKeyExists));
  // Pick takes the text that belongs to the database in use, SQLite's first and PostgreSQL's
  // second. The second has a backslash before each quote because the log writes its messages as
  // JSON strings.
  EXPECT_THAT(log_.str(), ::testing::HasSubstr(database_->Pick(
                              "UNIQUE constraint failed: bots.pubkey",
                              "duplicate key value violates unique constraint \\\"bots_pubkey_key\\\"")));
  // One bot, one config and three relays are exactly what the first creation wrote; the failed one
  // added nothing to them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bots"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM post_config"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relays"), 3);
  // The rollback must tell a key it has just saved from one that was there before. Removing it
  // here would leave the first bot without its key.
  EXPECT_TRUE(keys_->GetPrivateKey(*nostr::PublicKeyFromPrivate(kPriv)).has_value());
}

// A step that fails after the key was saved leaves no key behind, in memory
// or in keys.json: the store never holds the key of a bot that does not exist.
TEST_F(BotServiceTest, AFailureAfterTheKeyIsSavedRemovesTheKey) {
  const std::string pub = *nostr::PublicKeyFromPrivate(kPriv);
  struct Case {
    const char* name;
    const char* table;  // the insert that fails
    bool generate;      // a generated key pair instead of an imported one
    const char* error;
  };
  // The cases follow the order in which a creation writes: bot row, post config, media config,
  // relays. The later the refused table, the more has to be taken back.
  const Case kCases[] = {
      // RAISE(ABORT) is a constraint failure, which the bot row reports as a taken key.
      {"bot row, imported key", "bots", false, "failed to insert bot: a bot with this key already exists"},
      {"post config, imported key", "post_config", false, "failed to insert post config: step refused"},
      {"media config, generated key", "media_config", true, "failed to insert media config: step refused"},
      {"relay, imported key", "relays", false, "failed to insert relay: step refused"},
      {"relay, generated key", "relays", true, "failed to insert relay: step refused"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Makes each insert into this one table fail with the given text, so the creation runs
    // normally up to that step.
    testing::RefuseInserts(*database_, c.table, "step refused");
    models::NewBot in;
    in.Name = c.name;
    in.OwnerPubkey = kOwner;
    if (!c.generate) in.PrivateKey = kPriv;
    auto created = service_->CreateBot(in);
    // Lifted before the checks, so that the next case fails at its own table and not at this one.
    testing::AllowInserts(*database_, c.table);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().text(), c.error);
    // In all cases but the first the bot row had already been inserted when the step failed, so a
    // count of 0 shows that it was rolled back with the rest.
    EXPECT_EQ(count("SELECT COUNT(*) FROM bots"), 0);
    if (!c.generate) {
      EXPECT_TRUE(keys_->GetPrivateKey(pub).error().is(crypto::kKeyNotFound));
    }
    // A failed creation returns no bot, so the public key of a generated pair is unknown here.
    // Requiring the whole file to be an empty object finds a leftover key without knowing its
    // name.
    const std::string file = testing::ReadFile(dir_ / "keys.json");
    EXPECT_EQ(file, "{}") << "keys.json keeps a key of a bot that was never created";
  }
  // A key that was stored before (another bot's) stays when creation fails.
  Bot first = create("first");
  models::NewBot again;
  again.OwnerPubkey = kOwner;
  // The key of an existing bot is offered again, so this creation fails at the bot row while its
  // key is in the store on another bot's account.
  again.PrivateKey = *keys_->GetPrivateKey(first.Pubkey);
  ASSERT_FALSE(service_->CreateBot(again).has_value());
  EXPECT_TRUE(keys_->GetPrivateKey(first.Pubkey).has_value());
  EXPECT_THAT(testing::ReadFile(dir_ / "keys.json"), HasSubstr(first.Pubkey));
}

// An owner who guesses an id must not learn whether that bot exists. Each operation that takes an
// id and an owner is therefore run twice, and both failures must read the same.
TEST_F(BotServiceTest, AnotherOwnersBotLooksMissing) {
  Bot mine = create("mine");
  // Only one bot exists in this fresh database, so an id 100 higher belongs to none.
  const int64_t missing = mine.ID + 100;
  struct Case {
    std::string name;
    std::function<Status(int64_t, const std::string&)> op;
  } const kCases[] = {
      {"GetBotByID", [&](int64_t id, const std::string& o) { return asStatus(service_->GetBotByID(id, o)); }},
      {"UpdateBot",
       [&](int64_t id, const std::string& o) {
         Bot b;
         b.ID = id;
         b.OwnerPubkey = o;
         b.Name = "taken";
         return asStatus(service_->UpdateBot(b));
       }},
      {"DeleteBot", [&](int64_t id, const std::string& o) { return service_->DeleteBot(id, o); }},
      {"UpdateBotConfig",
       [&](int64_t id, const std::string& o) {
         return service_->UpdateBotConfig(id, o, models::PostConfig{0, 0, "[]", 60, "", true}, std::nullopt);
       }},
      {"GetBotRelays", [&](int64_t id, const std::string& o) { return asStatus(service_->GetBotRelays(id, o)); }},
      {"UpdateBotRelays", [&](int64_t id, const std::string& o) { return service_->UpdateBotRelays(id, o, {}); }},
      {"PublishBotProfile", [&](int64_t id, const std::string& o) { return asStatus(service_->PublishBotProfile(id, o)); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The first call has a real id and the wrong owner, the second the right owner and an id
    // without a bot.
    Status foreign = c.op(mine.ID, kOther);
    Status absent = c.op(missing, kOwner);
    ASSERT_FALSE(foreign.has_value());
    ASSERT_FALSE(absent.has_value());
    EXPECT_TRUE(foreign.error().is(db::kNoRows));
    // Exactly the same failure for a foreign bot as for a missing one.
    EXPECT_EQ(foreign.error().text(), absent.error().text());
    EXPECT_THAT(foreign.error().text(), HasSubstr("failed to get bot: no rows in result set"));
  }
  // Each write in the table would leave a mark here: DeleteBot would make the lookup fail,
  // UpdateBot would give the name "taken", UpdateBotConfig would set Enabled, and UpdateBotRelays
  // would empty the list of three.
  auto still = service_->GetBotByID(mine.ID, kOwner);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->Name, "mine");
  EXPECT_FALSE(still->PostConfig->Enabled);
  EXPECT_EQ(still->Relays.size(), 3u);
}

TEST_F(BotServiceTest, UpdateBotRewritesTheProfileOnly) {
  Bot b = create("before");
  // Bio and banner are filled in directly first. Without stored values, the checks that an update
  // clears them would pass even if the update left them alone.
  database_->Exec("UPDATE bots SET bio = 'old bio', banner = 'old banner' WHERE id = ?", {b.ID}).value();
  Bot change;
  change.ID = b.ID;
  change.OwnerPubkey = kOwner;
  change.Name = "after";
  change.Nip05 = "bot@example.com";
  change.Pubkey = std::string(64, 'f');  // ignored
  auto updated = service_->UpdateBot(change);
  ASSERT_TRUE(updated.has_value()) << updated.error().text();
  EXPECT_EQ(updated->Name, "after");
  EXPECT_EQ(updated->Nip05, "bot@example.com");
  EXPECT_EQ(updated->Bio, "");  // missing values clear the stored ones
  EXPECT_EQ(updated->Banner, "");
  // The keys and the owner come from the stored row: the public key in the request differs and has
  // no effect, and the sealed private key was not given at all.
  EXPECT_EQ(updated->Pubkey, b.Pubkey);
  EXPECT_EQ(updated->EncryptedPrivkey, b.EncryptedPrivkey);
  EXPECT_EQ(updated->OwnerPubkey, kOwner);
  EXPECT_EQ(updated->Relays.size(), 3u);
}

TEST_F(BotServiceTest, UpdateBotConfigReplacesWhatIsGiven) {
  Bot b = create("config");
  // With neither config given the call succeeds and changes nothing.
  ASSERT_TRUE(service_->UpdateBotConfig(b.ID, kOwner, std::nullopt, std::nullopt));
  EXPECT_EQ(service_->GetBotByID(b.ID, kOwner)->PostConfig->IntervalMinutes, 60);

  // The ids of 99 are wrong on purpose. The bot is chosen by the argument of the call, so the
  // stored config must still carry b.ID.
  models::PostConfig post{99, 99, R"(["a"])", 5, "", true};
  ASSERT_TRUE(service_->UpdateBotConfig(b.ID, kOwner, post, std::nullopt));
  auto read = service_->GetBotByID(b.ID, kOwner);
  EXPECT_EQ(read->PostConfig->Hashtags, R"(["a"])");
  EXPECT_EQ(read->PostConfig->IntervalMinutes, 5);
  EXPECT_EQ(read->PostConfig->PostTemplate, "");
  EXPECT_TRUE(read->PostConfig->Enabled);
  EXPECT_EQ(read->PostConfig->BotID, b.ID);
  EXPECT_EQ(read->MediaConfig->PrimaryService, "nip94");

  models::MediaConfig media{0, 0, "blossom", "", "", "https://b.example"};
  ASSERT_TRUE(service_->UpdateBotConfig(b.ID, kOwner, std::nullopt, media));
  read = service_->GetBotByID(b.ID, kOwner);
  EXPECT_EQ(read->MediaConfig->PrimaryService, "blossom");
  // An empty value in a given config is stored as such: it replaces the default "blossom" and does
  // not mean "keep the old one".
  EXPECT_EQ(read->MediaConfig->FallbackService, "");
  EXPECT_EQ(read->MediaConfig->BlossomServerURL, "https://b.example");
  // Still the 5 from the earlier call, so replacing the media config leaves the post config alone.
  EXPECT_EQ(read->PostConfig->IntervalMinutes, 5);
}

TEST_F(BotServiceTest, UpdateBotRelays) {
  Bot b = create("relays");
  using models::Relay;
  // The first entry claims bot 77, yet both must be stored under the bot named in the call.
  std::vector<Relay> two{{0, 77, "wss://a.example", true, false}, {0, 0, "wss://b.example", false, true}};
  ASSERT_TRUE(service_->UpdateBotRelays(b.ID, kOwner, two));
  auto stored = service_->GetBotRelays(b.ID, kOwner);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].URL, "wss://a.example");
  EXPECT_EQ((*stored)[0].BotID, b.ID);
  EXPECT_TRUE((*stored)[0].Read);
  EXPECT_FALSE((*stored)[0].Write);
  // Rising ids show that the relays were inserted in the order given, which is also the order they
  // are read back in.
  EXPECT_LT((*stored)[0].ID, (*stored)[1].ID);

  // A duplicate URL fails the whole replacement; the list stays.
  auto dup = service_->UpdateBotRelays(b.ID, kOwner, {{0, 0, "wss://c.example", true, true}, {0, 0, "wss://c.example", false, false}});
  ASSERT_FALSE(dup.has_value());
  EXPECT_THAT(dup.error().text(), StartsWith(database_->Pick("failed to insert relay: UNIQUE constraint failed",
                                                             "failed to insert relay: duplicate key value")));
  // The replacement had to clear the old relays before inserting, so an unchanged list shows that
  // both steps are undone together.
  EXPECT_EQ(*service_->GetBotRelays(b.ID, kOwner), *stored);

  // An empty list is a valid replacement and leaves the bot without relays; it is not taken as "no
  // change".
  ASSERT_TRUE(service_->UpdateBotRelays(b.ID, kOwner, {}));
  EXPECT_TRUE(service_->GetBotRelays(b.ID, kOwner)->empty());
}

// The pool keeps connections only to relays some stored bot writes to: a
// relay change and a deletion close the others, and so does the sweep for a
// connection left behind by anything else.
TEST_F(BotServiceTest, RelayConnectionsFollowTheStoredLists) {
  using models::Relay;
  testing::TestRelay r1, r2, stray;
  Bot a = create("a");
  Bot b = create("b");
  // Bot a writes to both relays and bot b to r2 only. The slash added to b's entry matters later:
  // once a drops r2, b's spelling alone has to keep the connection to r2.URL() open.
  ASSERT_TRUE(service_->UpdateBotRelays(a.ID, kOwner, {{0, 0, r1.URL(), true, true}, {0, 0, r2.URL(), false, true}}));
  ASSERT_TRUE(service_->UpdateBotRelays(b.ID, kOwner, {{0, 0, r2.URL() + "/", true, true}}));
  service_->WaitForRelayLists();  // the relay lists they queued are out
  // Opens all three connections, including the one to stray, which no bot lists.
  for (const auto& st : relays_->Connect({r1.URL(), r2.URL(), stray.URL()})) ASSERT_TRUE(st.has_value());

  service_->CloseUnlistedRelays();
  EXPECT_TRUE(stray.WaitForCloseFrames(1));
  EXPECT_EQ(relays_->URLs(), (std::vector<std::string>{r1.URL(), r2.URL()}));

  // Read only is not written to: nothing to keep a connection for.
  ASSERT_TRUE(service_->UpdateBotRelays(a.ID, kOwner, {{0, 0, r1.URL(), true, false}}));
  service_->WaitForRelayLists();
  EXPECT_TRUE(r1.WaitForCloseFrames(1));
  EXPECT_EQ(relays_->URLs(), std::vector<std::string>{r2.URL()});

  // Bot b was the last one writing to r2, so deleting it empties the pool.
  ASSERT_TRUE(service_->DeleteBot(b.ID, kOwner));
  EXPECT_TRUE(r2.WaitForCloseFrames(1));
  EXPECT_TRUE(relays_->URLs().empty());
}

// The tags of the one event of `kind` the relay received.
nostr::Tags tagsOfKind(const testing::TestRelay& relay, int kind) {
  std::vector<nostr::Tags> found;
  for (const nostr::Event& ev : relay.Events()) {
    if (ev.kind == kind) found.push_back(ev.tags);
  }
  EXPECT_EQ(found.size(), 1u) << "events of kind " << kind;
  // The check above does not end the test, so an empty result is returned when nothing was found;
  // calling front() on an empty vector would be undefined.
  return found.empty() ? nostr::Tags{} : found.front();
}

// Keeps repeats and the order of arrival, so comparing with a list of one kind also catches an
// event that was sent twice.
std::vector<int> kindsOf(const testing::TestRelay& relay) {
  std::vector<int> kinds;
  for (const nostr::Event& ev : relay.Events()) kinds.push_back(ev.kind);
  return kinds;
}

// A profile publish tells clients where to find the bot: its relay list
// always, its Blossom server when it has one, to the same write relays.
TEST_F(BotServiceTest, PublishBotProfileSendsTheBotsLists) {
  using models::Relay;
  testing::TestRelay writes, reads;
  struct Case {
    const char* name;
    std::string service, blossom;
    std::vector<std::string> mirrors;
    std::vector<std::string> listed;  // the 10063's servers; none: no list
  };
  // The bot's own server comes first, reduced from an upload URL to the server if need be, and it
  // counts even when the service is nip94. With service "blossom" and no URL the configured server
  // takes its place. With nip94 and no URL only the mirrors are left, and without those no list is
  // sent.
  const Case kCases[] = {
      {"no Blossom at all", "nip94", "", {}, {}},
      {"Blossom server", "blossom", "https://blossom.example", {}, {"https://blossom.example"}},
      {"its upload URL names the server", "nip94", "https://blossom.example/upload/", {}, {"https://blossom.example"}},
      {"Blossom server and mirrors", "blossom", "https://blossom.example", {"https://m1.example", "https://m2.example"},
       {"https://blossom.example", "https://m1.example", "https://m2.example"}},
      {"the configured server for a bot without its own", "blossom", "", {"https://m1.example"},
       {"https://configured.example", "https://m1.example"}},
      {"mirrors alone", "nip94", "", {"https://m1.example"}, {"https://m1.example"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bot b = create(c.name);
    ASSERT_TRUE(service_->UpdateBotRelays(b.ID, kOwner, {{0, 0, writes.URL(), true, true}, {0, 0, reads.URL(), true, false}}));
    // Changing the relays queues a relay list of its own. If it arrived after the count below, the
    // kinds would start with an extra 10002 that the profile publish did not send.
    service_->WaitForRelayLists();
    models::MediaConfig media{0, 0, c.service, "", "", c.blossom, c.mirrors};
    ASSERT_TRUE(service_->UpdateBotConfig(b.ID, kOwner, std::nullopt, media));
    // Both relays serve all the cases, so writes still holds the events of earlier bots. Only what
    // arrives after this count belongs to the publish below.
    const size_t before = writes.Events().size();

    ASSERT_TRUE(service_->PublishBotProfile(b.ID, kOwner));
    auto events = writes.Events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<int> kinds;
    for (const auto& ev : events) {
      kinds.push_back(ev.kind);
      EXPECT_EQ(ev.pubkey, b.Pubkey);
      if (ev.kind == 10002) {
        // A relay used for both reading and writing has no marker, while one used only for reading
        // is marked "read". The list names both relays, though it is sent only to the one that is
        // written to.
        EXPECT_EQ(ev.tags, (nostr::Tags{{"r", writes.URL()}, {"r", reads.URL(), "read"}}));
      }
      if (ev.kind == 10063) {
        // The server uploads go to first, then the mirrors in their order.
        nostr::Tags servers;
        for (const auto& s : c.listed) servers.push_back({"server", s});
        EXPECT_EQ(ev.tags, servers);
      }
    }
    // The order is fixed as well: profile (0), relay list (10002), then the media server list
    // (10063) if there is one to send.
    const std::vector<int> want = c.listed.empty() ? std::vector<int>{0, 10002} : std::vector<int>{0, 10002, 10063};
    EXPECT_EQ(kinds, want);
    EXPECT_TRUE(reads.Events().empty());  // read only: nothing is published there
  }
  EXPECT_THAT(log_.str(), HasSubstr("Published relay list to relays"));
  EXPECT_THAT(log_.str(), HasSubstr("Published media server list to relays"));
}

// A relay change is stored first and then announced to the new write
// relays; an announcement no relay takes leaves the change standing.
TEST_F(BotServiceTest, UpdateBotRelaysRepublishesTheRelayList) {
  using models::Relay;
  testing::TestRelay a, b;
  // This relay receives events but answers them with a refusal, so the announcement fails although
  // the connection works.
  testing::TestRelay refusing(testing::RelayMode::kRefuse, "blocked: no lists");
  Bot bot = create("lists");

  ASSERT_TRUE(service_->UpdateBotRelays(bot.ID, kOwner, {{0, 0, a.URL(), false, true}, {0, 0, b.URL(), true, false}}));
  service_->WaitForRelayLists();
  EXPECT_EQ(kindsOf(a), std::vector<int>{10002});
  // Here the first relay is write only and gets the marker "write", the counterpart of "read" for
  // the second.
  EXPECT_EQ(tagsOfKind(a, 10002), (nostr::Tags{{"r", a.URL(), "write"}, {"r", b.URL(), "read"}}));
  EXPECT_TRUE(b.Events().empty());

  // The update succeeds even though its only relay refuses the list: the announcement runs
  // afterwards, and its failure goes to the log, not to the caller.
  ASSERT_TRUE(service_->UpdateBotRelays(bot.ID, kOwner, {{0, 0, refusing.URL(), true, true}}));
  service_->WaitForRelayLists();
  EXPECT_EQ(kindsOf(refusing), std::vector<int>{10002});
  EXPECT_THAT(log_.str(), HasSubstr("Failed to publish relay list"));
  auto stored = service_->GetBotRelays(bot.ID, kOwner);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].URL, refusing.URL());

  // A list that fails to store announces nothing.
  ASSERT_FALSE(service_->UpdateBotRelays(bot.ID, kOwner, {{0, 0, a.URL(), true, true}, {0, 0, a.URL(), true, true}}));
  // Waiting comes first, because an announcement still in the queue would otherwise arrive after
  // the check. The one event that a holds is from the first update.
  service_->WaitForRelayLists();
  EXPECT_EQ(kindsOf(a), std::vector<int>{10002});
}

TEST_F(BotServiceTest, DeleteBotTakesItsRowsAlong) {
  Bot gone = create("gone");
  Bot kept = create("kept");
  // Creating a bot writes no posts, so one is added by hand to have a row for the deletion to take
  // from that table too.
  database_->Exec("INSERT INTO posts (bot_id, status) VALUES (?, 'ok')", {gone.ID}).value();
  // Builds the paths from the same two roots the service was given in SetUp, so the test fills the
  // folders the service will look for.
  auto folders = [&](const Bot& b) {
    auto f = models::BotFolders::Of((dir_ / "content").string(), (dir_ / "archive").string(), b.ID);
    return std::vector<std::filesystem::path>{f.content, f.archive};
  };
  for (const Bot* b : {&gone, &kept}) {
    for (const auto& f : folders(*b)) {
      // The file lies one level down, so removing the folder has to go through its subfolders.
      std::filesystem::create_directories(f / "sub");
      testing::WriteFile(f / "sub" / "a.jpg", "jpeg");
    }
  }
  ASSERT_TRUE(service_->DeleteBot(gone.ID, kOwner));
  // Its folders go; the other bot's stay, and nothing is left to finish.
  for (const auto& f : folders(gone)) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  for (const auto& f : folders(kept)) EXPECT_TRUE(std::filesystem::exists(f / "sub" / "a.jpg")) << f;
  // A deletion is recorded in this table until its later steps are done, so an empty table means
  // that none is waiting for the next start.
  EXPECT_EQ(count("SELECT COUNT(*) FROM deleted_bots"), 0);
  EXPECT_THAT(log_.str(), Not(HasSubstr("Failed")));
  for (const char* table : {"post_config", "media_config", "relays", "posts"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE bot_id = " + std::to_string(gone.ID)), 0);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM relays WHERE bot_id = " + std::to_string(kept.ID)), 3);
  // Deleting twice is an error, worded the same for a missing bot as for one of another owner.
  auto again = service_->DeleteBot(gone.ID, kOwner);
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().text(), StartsWith("bot not found or not owned by user: "));
  // The key leaves the store and the key file; the other bot's stays.
  EXPECT_TRUE(keys_->GetPrivateKey(gone.Pubkey).error().is(crypto::kKeyNotFound));
  const std::string file = testing::ReadFile(dir_ / "keys.json");
  EXPECT_THAT(file, Not(HasSubstr(gone.Pubkey)));
  EXPECT_THAT(file, HasSubstr(kept.Pubkey));
  EXPECT_TRUE(keys_->GetPrivateKey(kept.Pubkey).has_value());
}

TEST_F(BotServiceTest, ListUserBotsNewestFirstAndKeepsDamagedBots) {
  Bot first = create("first");
  Bot second = create("second");
  Bot third = create("third");
  // Belongs to the other owner, so the list below must have four bots and not five.
  create("foreign", kOther);
  Bot fourth = create("fourth");
  // created_at decides the order, not the id.
  database_->Exec("UPDATE bots SET created_at = '2020-01-01 00:00:00+00:00' WHERE id = ?", {second.ID}).value();
  // The related data is loaded in the order post config, media config, relays, and loading stops
  // at the first one missing. The third bot therefore keeps its post config but shows no relays,
  // although its relay rows are still there. The fourth fails at the first step and shows none of
  // the three.
  database_->Exec("DELETE FROM media_config WHERE bot_id = ?", {third.ID}).value();
  database_->Exec("DELETE FROM post_config WHERE bot_id = ?", {fourth.ID}).value();

  auto bots = service_->ListUserBots(kOwner);
  ASSERT_TRUE(bots.has_value()) << bots.error().text();
  ASSERT_EQ(bots->size(), 4u);
  EXPECT_EQ((*bots)[0].Name, "fourth");
  EXPECT_EQ((*bots)[1].Name, "third");
  EXPECT_EQ((*bots)[2].Name, "first");
  EXPECT_EQ((*bots)[3].Name, "second");
  // The damaged bots are listed with what could be read, and a warning.
  EXPECT_FALSE((*bots)[0].PostConfig.has_value());
  EXPECT_FALSE((*bots)[0].MediaConfig.has_value());
  EXPECT_TRUE((*bots)[0].Relays.empty());
  EXPECT_TRUE((*bots)[1].PostConfig.has_value());
  EXPECT_FALSE((*bots)[1].MediaConfig.has_value());
  EXPECT_TRUE((*bots)[1].Relays.empty());
  // The undamaged bots come after the damaged ones in the list, so this also shows that a failed
  // load does not end the listing.
  for (size_t i : {2u, 3u}) {
    EXPECT_TRUE((*bots)[i].PostConfig.has_value() && (*bots)[i].MediaConfig.has_value());
    EXPECT_EQ((*bots)[i].Relays.size(), 3u);
  }
  EXPECT_THAT(log_.str(), HasSubstr(R"("level":"warn")"));
  for (const Bot& damaged : {third, fourth}) {
    EXPECT_THAT(log_.str(), HasSubstr(R"("msg":"Failed to load related data for bot","botID":)" +
                                      std::to_string(damaged.ID)));
  }
  // But they cannot be read through the owned lookup.
  auto owned = service_->GetBotByID(third.ID, kOwner);
  ASSERT_FALSE(owned.has_value());
  EXPECT_EQ(owned.error().text(), "failed to load related data: failed to load media config: no rows in result set");
  owned = service_->GetBotByID(fourth.ID, kOwner);
  ASSERT_FALSE(owned.has_value());
  EXPECT_EQ(owned.error().text(), "failed to load related data: failed to load post config: no rows in result set");

  // An owner without bots gets an empty list, not an error.
  auto none = service_->ListUserBots(std::string(64, '9'));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// The service passes on the store's answer, both the key itself and the kind of failure for a key
// it does not hold, so callers can test for kKeyNotFound.
TEST_F(BotServiceTest, GetPrivateKeyComesFromTheStore) {
  Bot b = create("keyed");
  EXPECT_EQ(service_->GetPrivateKey(b.Pubkey).value(), keys_->GetPrivateKey(b.Pubkey).value());
  EXPECT_TRUE(service_->GetPrivateKey(std::string(64, 'a')).error().is(crypto::kKeyNotFound));
}

}  // namespace
}  // namespace orvanta
