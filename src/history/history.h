// History: the record of every post a bot made or tried (scheduled runs,
// "run now", manual posts), one row in `posts` with its per-relay receipts in
// `post_relays`, and the statistics read from them. Written by the posting job
// and the manual-post handler, read by the history and statistics routes.
// Built once by the wiring over the shared DB; thread-safe (it keeps no state
// of its own beyond constants).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/timestamp.h"

namespace orvanta::db {
class DB;
}

namespace orvanta::history {

inline constexpr std::string_view kPublished = "published";
inline constexpr std::string_view kFailed = "failed";

// A history page holds this many posts unless asked otherwise, and never more
// than kMaxPageSize.
inline constexpr int64_t kDefaultPageSize = 50;
inline constexpr int64_t kMaxPageSize = 200;
// per_day covers this many local dates, today included.
inline constexpr int kStatsDays = 30;
// When the daily clean-up of old posts runs (six-field cron, local time):
// 03:17:00, an hour few bots post at and away from the full hour, when bots
// with hourly intervals fire.
inline constexpr std::string_view kRetentionSchedule = "0 17 3 * * *";

// One relay's answer to a publish.
struct Receipt {
  std::string URL;
  bool Accepted = false;
  // Empty or the relay's own text when accepted; otherwise why not
  // ("msg: …", "connection closed", "context deadline exceeded", ...).
  std::string Message;

  bool operator==(const Receipt&) const = default;
};

// What RecordPost stores.
struct PostRecord {
  int64_t BotID = 0;
  std::string ContentFilename;  // the file's base name; empty for a manual post without media
  std::string MediaURL;
  std::string EventID;          // empty when no event was built
  std::string Status;           // kPublished or kFailed
  std::string Error;            // the failed step's error text; empty on success
  int64_t Kind = 0;             // the event kind; 0 when unknown
  std::vector<Receipt> Relays;  // in the order the answers arrived
  // What went wrong without failing the post ("mirror <server>: <why>").
  std::vector<std::string> Warnings = {};
};

// A stored post as the history route shows it.
struct PostItem {
  int64_t ID = 0;
  models::Timestamp CreatedAt;  // in the server's local zone
  std::string Status;
  int64_t Kind = 0;  // 0 when unknown
  std::string ContentFilename;
  std::string MediaURL;
  std::string EventID;
  std::string Error;
  std::vector<Receipt> Relays;
  std::vector<std::string> Warnings = {};
};

struct Counts {
  int64_t Published24h = 0;
  int64_t Failed24h = 0;
  int64_t Published7d = 0;
  int64_t Failed7d = 0;
};

struct OwnerStats {
  int64_t Bots = 0;
  int64_t EnabledBots = 0;
  Counts Posts;
  std::optional<models::Timestamp> LastPostAt;  // the newest post of any of the owner's bots
};

struct RelayCount {
  std::string URL;
  int64_t Sent = 0;
  int64_t Accepted = 0;
};

struct DayCount {
  std::string Date;  // YYYY-MM-DD, a local date
  int64_t Published = 0;
  int64_t Failed = 0;
};

struct BotStats {
  Counts Posts;
  std::optional<models::Timestamp> LastPostAt;
  std::string LastStatus;           // of that post; empty when there is none
  std::vector<RelayCount> Relays;   // over the last 7 days, by URL
  std::vector<DayCount> PerDay;     // kStatsDays local dates, oldest first, zeros included
};

// What DeleteOrphans removed: how many posts, of which bots (ascending).
struct OrphanPosts {
  int64_t Posts = 0;
  std::vector<int64_t> BotIDs;
};

using NowFunc = std::function<std::chrono::system_clock::time_point()>;

class History {
 public:
  // `now` is the clock of the records and windows (tests drive it); empty
  // means the system clock.
  static std::unique_ptr<History> New(db::DB& db, NowFunc now = {});
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Writes the post and its receipts in one transaction, stamped with the
  // current time; returns the post's id. Nothing is written when it fails
  // ("failed to record post: <cause>"); callers log that as a warning and go on.
  Result<int64_t> RecordPost(const PostRecord& post);

  // The bot's posts, newest first: at most `limit` (1..kMaxPageSize) of
  // them, and with `before` only those older than the bot's post of that id
  // (none when the bot has no post of that id).
  Result<std::vector<PostItem>> ListPosts(int64_t botID, int64_t limit, std::optional<int64_t> before) const;

  // The newest published post of each file name the bot posted, by name,
  // with its accepted receipts only (Status, MediaURL and Error left empty).
  Result<std::map<std::string, PostItem>> LatestPublishedFiles(int64_t botID) const;

  // Counts over the owner's bots, and over one bot.
  Result<OwnerStats> GetOwnerStats(std::string_view ownerPubkey) const;
  Result<BotStats> GetBotStats(int64_t botID) const;

  // Deletes the posts (and their receipts) older than `keepDays` days, bot by
  // bot in small transactions so that writers never wait long; keepDays 0
  // keeps everything. Returns how many posts went.
  Result<int64_t> DeleteOlderThan(int64_t keepDays);

  // Deletes the posts (and their receipts and kinds) of bots that no longer
  // exist, in small transactions as above. A bot's deletion takes its posts
  // along through the foreign keys; this finds what a deletion made without
  // them (another SQLite client) left. It walks the distinct bot ids of the
  // posts index one look-up at a time, so it costs a look-up per bot, not a
  // pass over the posts.
  Result<OrphanPosts> DeleteOrphans();

 private:
  History(db::DB& db, NowFunc now);
  std::chrono::system_clock::time_point now() const;

  // Constant after construction.
  db::DB& db_;
  const NowFunc now_;
};

// The database text of an instant as posts.created_at holds it: UTC, to the
// millisecond. Such texts sort in time order, which the range queries rely on.
std::string StoredTime(std::chrono::system_clock::time_point t);

}  // namespace orvanta::history
