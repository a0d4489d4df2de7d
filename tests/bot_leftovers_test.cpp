// BotLeftovers against a real SQLite file, key store and folder trees in a
// temp folder: a deletion cut short after its row went (the store's Delete
// without the steps after it) is finished by the start-up pass, which also
// removes the folders of bots deleted earlier, and nothing else: not the
// things of bots that exist, of ids never given out, or of other names,
// files and links; a step that fails stays recorded until a later pass.
#include "api/bot_leftovers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "crypto/keys.h"
#include "db/db.h"
#include "support/process.h"
#include "support/wait.h"

namespace orvanta::api {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Must;

constexpr const char* kOwner = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr const char* kSecret = "leftovers secret";

class BotLeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = Must(db::DB::New((dir_ / "orvanta.db").string()));
    Must(database_->Initialize());
    openKeys();
  }

  // Opens the key store again, as a restart does.
  void openKeys() {
    keys_.reset();
    keys_ = Must(crypto::NewKeyStore((dir_ / "keys.json").string(), kSecret));
  }

  // A bot row with a fresh key in the store and a file in each of its folders.
  db::DeletedBot addBot(const std::string& pubkey = "") {
    db::DeletedBot bot;
    bot.Pubkey = pubkey.empty() ? Must(keys_->GenerateKey()).first : pubkey;
    bot.ID = Must(database_->Exec("INSERT INTO bots (pubkey, encrypted_privkey, name, owner_pubkey) "
                                  "VALUES (?, 'sealed', 'b', ?)",
                                  {bot.Pubkey, kOwner}))
                 .LastInsertID;
    for (const fs::path& folder : folders(bot.ID)) {
      fs::create_directories(folder / "sub");
      testing::WriteFile(folder / "a.jpg", "jpeg");
      testing::WriteFile(folder / "sub" / "b.png", "png");
    }
    return bot;
  }

  std::vector<fs::path> folders(int64_t id) const {
    return {content_ / ("bot_" + std::to_string(id)), archive_ / ("bot_" + std::to_string(id))};
  }

  bool hasKey(const std::string& pubkey) const { return keys_->GetEncryptedKey(pubkey).has_value(); }

  int64_t records() {
    return std::get<int64_t>(Must(database_->Query("SELECT COUNT(*) FROM deleted_bots"))[0][0]);
  }

  BotLeftovers leftovers() { return BotLeftovers(*database_, *keys_, {content_.string(), archive_.string()}, logger_); }

  testing::TempDir dir_;
  fs::path content_ = dir_ / "content";
  fs::path archive_ = dir_ / "archive";
  std::ostringstream log_;
  Logger logger_{log_};
  std::unique_ptr<db::DB> database_;
  std::unique_ptr<crypto::KeyStore> keys_;
};

TEST_F(BotLeftoversTest, StartUpFinishesCutShortDeletionsAndRemovesOnlyWhatIsOurs) {
  const db::DeletedBot live = addBot();
  const db::DeletedBot cut = addBot();      // row gone, key and folders left, as a crash leaves it
  const db::DeletedBot earlier = addBot();  // deleted before deletions took their folders along
  const db::DeletedBot linked = addBot();
  Must(db::Bots(*database_).Delete(cut.ID, kOwner));
  Must(database_->Exec("DELETE FROM bots WHERE id IN (?, ?)", {earlier.ID, linked.ID}));
  ASSERT_EQ(records(), 1);

  // What is not of the server's making, or not of a bot that is gone.
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  testing::WriteFile(outside / "keep.jpg", "mine");
  for (const fs::path& f : folders(linked.ID)) fs::remove_all(f);
  fs::create_directory_symlink(outside, content_ / ("bot_" + std::to_string(linked.ID)));
  fs::create_directory_symlink(outside, folders(cut.ID)[0] / "link");
  fs::remove_all(folders(earlier.ID)[1]);
  testing::WriteFile(folders(earlier.ID)[1], "a file of that name");
  const std::vector<fs::path> kept = {
      content_ / ("bot_0" + std::to_string(cut.ID)),
      content_ / ("bot_" + std::to_string(cut.ID) + ".old"),
      content_ / "notes",
      archive_ / "bot_",
      content_ / ("bot_" + std::to_string(linked.ID + 100)),  // an id never given out
  };
  for (const fs::path& p : kept) {
    fs::create_directories(p);
    testing::WriteFile(p / "x.jpg", "x");
  }

  auto removed = Must(leftovers().RemoveAll());
  EXPECT_EQ(removed.Folders, 3);
  EXPECT_THAT(removed.FolderBots, ElementsAre(cut.ID, earlier.ID));
  EXPECT_THAT(removed.KeyBots, ElementsAre(cut.ID));

  for (const fs::path& f : folders(cut.ID)) EXPECT_FALSE(fs::exists(fs::symlink_status(f))) << f;
  EXPECT_FALSE(fs::exists(folders(earlier.ID)[0]));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folders(earlier.ID)[1])));
  EXPECT_TRUE(fs::is_symlink(content_ / ("bot_" + std::to_string(linked.ID))));
  EXPECT_EQ(testing::ReadFile(outside / "keep.jpg"), "mine") << "links are removed, never followed";
  for (const fs::path& f : folders(live.ID)) EXPECT_TRUE(fs::exists(f / "sub" / "b.png")) << f;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p / "x.jpg")) << p;

  // Only the key of the recorded deletion goes: a key without a record may
  // be anything the operator keeps.
  EXPECT_FALSE(hasKey(cut.Pubkey));
  EXPECT_THAT(testing::ReadFile(dir_ / "keys.json"), Not(HasSubstr(cut.Pubkey)));
  for (const auto* other : {&live, &earlier, &linked}) EXPECT_TRUE(hasKey(other->Pubkey));
  EXPECT_EQ(records(), 0);

  auto again = Must(leftovers().RemoveAll());
  EXPECT_EQ(again.Folders, 0);
  EXPECT_THAT(again.FolderBots, IsEmpty());
  EXPECT_THAT(again.KeyBots, IsEmpty());
  EXPECT_THAT(log_.str(), Not(HasSubstr("Failed")));
}

TEST_F(BotLeftoversTest, AKeyABotHasAgainStays) {
  const db::DeletedBot gone = addBot();
  Must(db::Bots(*database_).Delete(gone.ID, kOwner));
  const db::DeletedBot again = addBot(gone.Pubkey);  // the same key imported for a new bot
  auto removed = Must(leftovers().RemoveAll());
  EXPECT_THAT(removed.KeyBots, IsEmpty());
  EXPECT_THAT(removed.FolderBots, ElementsAre(gone.ID));
  EXPECT_TRUE(hasKey(gone.Pubkey));
  for (const fs::path& f : folders(again.ID)) EXPECT_TRUE(fs::exists(f / "a.jpg"));
  EXPECT_EQ(records(), 0);
}

TEST_F(BotLeftoversTest, AStepThatFailsStaysRecordedForTheNextStart) {
  struct Case {
    std::string_view name;
    std::function<fs::path(const db::DeletedBot&)> block;  // what cannot be changed for a while
    std::string_view warning;
    bool keyLeft, folderLeft;  // what the next start finds
  } const kCases[] = {
      {"key file", [&](const db::DeletedBot&) { return dir_ / "keys.json"; }, "Failed to remove key of deleted bot",
       true, false},
      {"file in a folder", [&](const db::DeletedBot& b) { return folders(b.ID)[1] / "sub" / "b.png"; },
       "Failed to remove folder of deleted bot", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const db::DeletedBot bot = addBot();
    Must(db::Bots(*database_).Delete(bot.ID, kOwner));
    const fs::path blocked = c.block(bot);
    if (!testing::MakeReadOnly(blocked)) GTEST_SKIP() << "cannot make a file read-only for this user";
    log_.str("");
    EXPECT_FALSE(leftovers().Remove(bot));
    EXPECT_THAT(log_.str(), HasSubstr(R"("msg":")" + std::string(c.warning) + R"(","bot_id":)" +
                                      std::to_string(bot.ID) + R"(,"error":")"));
    EXPECT_EQ(records(), 1);

    testing::ClearReadOnly(blocked);
    openKeys();  // the restart reads the key file as it was left
    auto removed = Must(leftovers().RemoveAll());
    EXPECT_EQ(removed.KeyBots, c.keyLeft ? std::vector<int64_t>{bot.ID} : std::vector<int64_t>{});
    EXPECT_EQ(removed.FolderBots, c.folderLeft ? std::vector<int64_t>{bot.ID} : std::vector<int64_t>{});
    EXPECT_FALSE(hasKey(bot.Pubkey));
    for (const fs::path& f : folders(bot.ID)) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_EQ(records(), 0);
  }
}

}  // namespace
}  // namespace orvanta::api
