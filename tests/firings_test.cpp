// The firings table on a real database (a SQLite file, or PostgreSQL in the
// pg. run): who gets a firing, when a claim may be taken over, and claims
// racing from two connection pools at once, as two servers' would.
#include "db/firings.h"

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "support/process.h"
#include "support/scheduler_runs.h"
#include "support/test_database.h"
#include "support/wait.h"

namespace orvanta::db {
namespace {

using namespace std::chrono_literals;
using ::orvanta::testing::Must;

constexpr int64_t kMinute = 29'000'000;  // a Unix minute in 2025
constexpr int64_t kAt = kMinute * 60;    // its second 0

class FiringsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    where_ = ::orvanta::testing::NewTestDatabase(dir_ / "orvanta.db");
    db_ = ::orvanta::testing::OpenDatabaseAt(where_);
    ASSERT_NE(db_, nullptr);
    Must(db_->Initialize());
    botA_ = addBot("a");
    botB_ = addBot("b");
  }

  int64_t addBot(const std::string& name) {
    Rows rows = Must(db_->Query(
        "INSERT INTO bots (pubkey, encrypted_privkey, name, display_name, bio, nip05, zap_address, "
        "profile_picture, banner, owner_pubkey) VALUES (?, 'sealed', ?, '', '', '', '', '', '', 'owner') RETURNING id",
        {"pk-" + name, name}));
    int64_t id = 0;
    Must(ScanCell(rows[0], 0, &id));
    return id;
  }

  std::string row(int64_t botID, int64_t minute) { return ::orvanta::testing::FiringRow(*db_, botID, minute); }

  ::orvanta::testing::TempDir dir_;
  std::string where_;
  std::unique_ptr<DB> db_;
  int64_t botA_ = 0, botB_ = 0;
};

// One claim after another, each seeing the rows the ones before it left.
TEST_F(FiringsTest, AClaimGoesToOneServerUntilItsLeasePasses) {
  struct Step {
    const char* name;
    bool botB;
    int64_t minute;
    const char* server;
    int64_t now;
    bool won;
    const char* row;  // the firing's row afterwards
  };
  const Step kSteps[] = {
      {"first claim", false, kMinute, "s1", kAt, true, "s1"},
      {"another server at once", false, kMinute, "s2", kAt + 1, false, "s1"},
      {"the same server again", false, kMinute, "s1", kAt + 2, false, "s1"},
      {"just inside the lease", false, kMinute, "s2", kAt + 600, false, "s1"},
      {"the next minute is its own", false, kMinute + 1, "s2", kAt + 60, true, "s2"},
      {"another bot's firing is its own", true, kMinute, "s2", kAt, true, "s2"},
      {"past the lease", false, kMinute, "s2", kAt + 601, true, "s2"},
      {"the taken-over claim holds its own lease", false, kMinute, "s3", kAt + 1201, false, "s2"},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    const int64_t bot = s.botB ? botB_ : botA_;
    EXPECT_EQ(Must(Claim(*db_, bot, s.minute, s.server, s.now, kDefaultFiringLease)), s.won);
    EXPECT_EQ(row(bot, s.minute), s.row);
  }
}

TEST_F(FiringsTest, AFinishedFiringIsNeverTakenAgain) {
  ASSERT_TRUE(Must(Claim(*db_, botA_, kMinute, "s1", kAt, 10min)));
  ASSERT_TRUE(Must(Claim(*db_, botA_, kMinute, "s2", kAt + 601, 10min)));
  // The server that lost its lease finishing late marks nothing.
  Must(Finish(*db_, botA_, kMinute, "s1"));
  EXPECT_EQ(row(botA_, kMinute), "s2");
  Must(Finish(*db_, botA_, kMinute, "s2"));
  EXPECT_EQ(row(botA_, kMinute), "s2 finished");
  EXPECT_FALSE(Must(Claim(*db_, botA_, kMinute, "s3", kAt + 86400, 10min)));
  EXPECT_EQ(row(botA_, kMinute), "s2 finished");
}

TEST_F(FiringsTest, RowsGoWithTheirBotAndAfterADay) {
  for (int64_t m : {kMinute - 1441, kMinute - 1440, kMinute}) {
    ASSERT_TRUE(Must(Claim(*db_, botA_, m, "s1", m * 60, 10min)));
    ASSERT_TRUE(Must(Claim(*db_, botB_, m, "s1", m * 60, 10min)));
  }
  EXPECT_EQ(Must(PruneFirings(*db_, kMinute - 1440)), 2);
  EXPECT_EQ(row(botA_, kMinute - 1441), "");
  EXPECT_EQ(row(botA_, kMinute - 1440), "s1");

  Must(db_->Exec("DELETE FROM bots WHERE id = ?", {botB_}));
  Rows left = Must(db_->Query("SELECT bot_id FROM firings"));
  EXPECT_EQ(left.size(), 2u) << "the deleted bot's rows went with it";
  // A bot deleted meanwhile has no firing to claim.
  auto gone = Claim(*db_, botB_, kMinute + 1, "s1", kAt + 60, 10min);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is(kConstraint)) << gone.error().text();
}

// Two handles on one database stand in for two servers; each claims every
// firing of one minute from several threads at once.
TEST_F(FiringsTest, RacingClaimsGiveEachFiringToExactlyOneServer) {
  auto other = ::orvanta::testing::OpenDatabaseAt(where_);
  ASSERT_NE(other, nullptr);
  std::vector<int64_t> bots{botA_, botB_};
  for (int i = 0; i < 18; ++i) bots.push_back(addBot("racer" + std::to_string(i)));
  constexpr int kThreadsPerServer = 4;
  std::latch start(2 * kThreadsPerServer);
  std::vector<std::atomic<int>> wins(bots.size());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kThreadsPerServer; ++t) {
    DB& handle = t % 2 == 0 ? *db_ : *other;
    const std::string server = t % 2 == 0 ? "s1" : "s2";
    threads.emplace_back([&, t, server] {
      start.arrive_and_wait();
      for (size_t i = 0; i < bots.size(); ++i) {
        const size_t k = (i + static_cast<size_t>(t)) % bots.size();  // threads start on different bots
        auto won = Claim(handle, bots[k], kMinute, server + "-" + std::to_string(t), kAt, 10min);
        if (!won) {
          ++failures;
        } else if (*won) {
          ++wins[k];
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  for (size_t k = 0; k < bots.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(wins[k], 1);
  }
}

}  // namespace
}  // namespace orvanta::db
