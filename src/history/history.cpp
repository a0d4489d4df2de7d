#include "history/history.h"

#include <time.h>

#include <fmt/format.h>

#include <map>
#include <utility>

#include "db/db.h"
#include "history/queries.h"

namespace orvanta::history {
namespace {

using Clock = std::chrono::system_clock;

// How many posts one retention statement removes: small enough that the
// write lock is held only briefly, so posting runs never wait for a clean-up.
constexpr int64_t kDeleteBatch = 500;

// Retention beyond this many days has nothing to delete (and keeps the
// arithmetic of the cut-off far from overflow).
constexpr int64_t kMaxKeepDays = 1000000;

Result<Counts> scanCounts(const db::Rows& rows) {
  Counts c;
  if (rows.empty()) return c;
  TRY(rows[0].Scan(&c.Published24h, &c.Failed24h, &c.Published7d, &c.Failed7d));
  return c;
}

// A stored time text as an instant in the server's local zone; nullopt for a
// NULL or a text that reads as the zero time.
std::optional<models::Timestamp> localTime(const db::Row& row, size_t i) {
  if (row.IsNull(i)) return std::nullopt;
  models::Timestamp t;
  if (!db::ScanCell(row, i, &t) || t.IsZero()) return std::nullopt;
  return t.Local();
}

// The local calendar date `daysBack` days before the one of `t`, with its
// first instant. Noon is the anchor so that a daylight-saving change never
// moves the date; mktime normalises the day of month.
struct LocalDay {
  std::string date;
  Clock::time_point start;
};
LocalDay localDay(Clock::time_point t, int daysBack) {
  time_t secs = Clock::to_time_t(t);
  tm local{};
  localtime_r(&secs, &local);
  local.tm_mday -= daysBack;
  local.tm_hour = 12;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  mktime(&local);
  LocalDay day;
  day.date = fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  local.tm_hour = 0;
  local.tm_isdst = -1;
  day.start = Clock::from_time_t(mktime(&local));
  return day;
}

}  // namespace

std::string StoredTime(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  int64_t rest = ms - secs * 1000;
  return models::Timestamp::FromUnix(secs, rest * 1000000).FormatDB();
}

std::unique_ptr<History> History::New(db::DB& db, NowFunc now) {
  return std::unique_ptr<History>(new History(db, std::move(now)));
}

History::History(db::DB& db, NowFunc now) : db_(db), now_(std::move(now)) {}

Clock::time_point History::now() const { return now_ ? now_() : Clock::now(); }

Result<int64_t> History::RecordPost(const PostRecord& post) {
  auto record = [&]() -> Result<int64_t> {
    auto tx = TRY(db_.Begin());
    db::Rows inserted = TRY(tx.Query(sql::kInsertPost, {post.BotID, post.ContentFilename, post.MediaURL,
                                                        post.EventID, post.Status, StoredTime(now()), post.Error}));
    int64_t id = 0;
    if (!inserted.empty()) TRY(inserted[0].Scan(&id));
    if (!post.Warnings.empty()) TRY(tx.Exec(sql::kSetWarnings, {post.Warnings, id}));
    if (post.Kind != 0) TRY(tx.Exec(sql::kInsertKind, {id, post.Kind}));
    for (const Receipt& r : post.Relays) {
      TRY(tx.Exec(sql::kInsertReceipt, {id, r.URL, r.Accepted, r.Message}));
    }
    TRY(tx.Commit());
    return id;
  };
  return TRY_WRAP(record(), "failed to record post");
}

Result<std::vector<PostItem>> History::ListPosts(int64_t botID, int64_t limit, std::optional<int64_t> before) const {
  db::Rows rows;
  if (before) {
    db::Rows anchor = TRY(db_.Query(sql::kPageAnchor, {*before, botID}));
    if (anchor.empty()) return std::vector<PostItem>{};
    // The stored text itself, so that the comparison is the index's own order.
    std::string createdAt;
    TRY(anchor[0].Scan(&createdAt));
    rows = TRY(db_.Query(db_.Pick(sql::kPageBefore, sql::kPageBeforePostgres), {botID, createdAt, *before, limit}));
  } else {
    rows = TRY(db_.Query(db_.Pick(sql::kPageFirst, sql::kPageFirstPostgres), {botID, limit}));
  }

  std::vector<PostItem> items;
  for (const db::Row& row : rows) {
    int64_t id = 0;
    TRY(db::ScanCell(row, 0, &id));
    if (items.empty() || items.back().ID != id) {
      PostItem item;
      item.ID = id;
      item.CreatedAt = localTime(row, 1).value_or(models::Timestamp());
      TRY(db::ScanCell(row, 2, &item.Status));
      TRY(db::ScanCell(row, 3, &item.Kind));
      TRY(db::ScanCell(row, 4, &item.ContentFilename));
      TRY(db::ScanCell(row, 5, &item.MediaURL));
      TRY(db::ScanCell(row, 6, &item.EventID));
      TRY(db::ScanCell(row, 7, &item.Error));
      TRY(db::ScanCell(row, 11, &item.Warnings));
      items.push_back(std::move(item));
    }
    if (row.IsNull(8)) continue;
    Receipt r;
    TRY(db::ScanCell(row, 8, &r.URL));
    TRY(db::ScanCell(row, 9, &r.Accepted));
    if (!row.IsNull(10)) TRY(db::ScanCell(row, 10, &r.Message));
    items.back().Relays.push_back(std::move(r));
  }
  return items;
}

Result<std::map<std::string, PostItem>> History::LatestPublishedFiles(int64_t botID) const {
  db::Rows rows = TRY(db_.Query(db_.Pick(sql::kPublishedFiles, sql::kPublishedFilesPostgres), {botID}));
  std::map<std::string, PostItem> out;
  int64_t current = 0;  // the post whose rows are being read, when it is its file's newest
  for (const db::Row& row : rows) {
    int64_t id = 0;
    std::string name;
    TRY(db::ScanCell(row, 0, &id));
    TRY(db::ScanCell(row, 3, &name));
    if (id != current) {
      current = 0;
      if (out.contains(name)) continue;
      PostItem item;
      item.ID = id;
      item.CreatedAt = localTime(row, 1).value_or(models::Timestamp());
      TRY(db::ScanCell(row, 2, &item.Kind));
      item.ContentFilename = name;
      TRY(db::ScanCell(row, 4, &item.EventID));
      out.emplace(name, std::move(item));
      current = id;
    }
    if (row.IsNull(5)) continue;
    bool accepted = false;
    TRY(db::ScanCell(row, 6, &accepted));
    if (!accepted) continue;
    Receipt r;
    TRY(db::ScanCell(row, 5, &r.URL));
    r.Accepted = true;
    out[name].Relays.push_back(std::move(r));
  }
  return out;
}

Result<OwnerStats> History::GetOwnerStats(std::string_view ownerPubkey) const {
  const auto t = now();
  const std::string day = StoredTime(t - std::chrono::hours(24));
  const std::string week = StoredTime(t - std::chrono::hours(24 * 7));
  const std::string owner(ownerPubkey);

  OwnerStats s;
  db::Rows bots = TRY(db_.Query(sql::kOwnerBots, {owner}));
  if (!bots.empty()) {
    TRY(db::ScanCell(bots[0], 0, &s.Bots));
    TRY(db::ScanCell(bots[0], 1, &s.EnabledBots));
    s.LastPostAt = localTime(bots[0], 2);
  }
  s.Posts = TRY(scanCounts(TRY(db_.Query(sql::kOwnerCounts, {day, day, owner, week}))));
  return s;
}

Result<BotStats> History::GetBotStats(int64_t botID) const {
  const auto t = now();
  const std::string day = StoredTime(t - std::chrono::hours(24));
  const std::string week = StoredTime(t - std::chrono::hours(24 * 7));

  BotStats s;
  s.Posts = TRY(scanCounts(TRY(db_.Query(sql::kBotCounts, {day, day, botID, week}))));

  db::Rows last = TRY(db_.Query(sql::kBotLast, {botID}));
  if (!last.empty()) {
    s.LastPostAt = localTime(last[0], 0);
    TRY(db::ScanCell(last[0], 1, &s.LastStatus));
  }

  db::Rows relays = TRY(db_.Query(sql::kBotRelays, {botID, week}));
  for (const db::Row& row : relays) {
    RelayCount c;
    TRY(row.Scan(&c.URL, &c.Sent, &c.Accepted));
    s.Relays.push_back(std::move(c));
  }

  // The dates first, so that days without posts are there as zeros.
  s.PerDay.reserve(kStatsDays);
  for (int back = kStatsDays - 1; back >= 0; --back) s.PerDay.push_back({localDay(t, back).date, 0, 0});
  const std::string first = StoredTime(localDay(t, kStatsDays - 1).start);
  const bool quarterHours = db_.driver() == db::Driver::kPostgres;
  db::Rows days = TRY(db_.Query(quarterHours ? sql::kBotQuarterHoursPostgres : sql::kBotDays, {botID, first}));
  std::map<std::string, std::pair<int64_t, int64_t>, std::less<>> byDate;
  for (const db::Row& row : days) {
    if (row.IsNull(0)) continue;  // a time text SQLite cannot read
    std::string date;
    int64_t published = 0, failed = 0;
    TRY(row.Scan(&date, &published, &failed));
    // A quarter hour's start, as a time text: its local date.
    if (quarterHours) date = models::Timestamp::ParseDB(date).Local().FormatDB().substr(0, 10);
    auto& [p, f] = byDate[date];
    p += published;
    f += failed;
  }
  for (DayCount& d : s.PerDay) {
    if (auto it = byDate.find(d.Date); it != byDate.end()) std::tie(d.Published, d.Failed) = it->second;
  }
  return s;
}

Result<int64_t> History::DeleteOlderThan(int64_t keepDays) {
  if (keepDays <= 0 || keepDays > kMaxKeepDays) return 0;
  const std::string cutoff = StoredTime(now() - std::chrono::hours(24) * keepDays);
  db::Rows bots = TRY(db_.Query(sql::kAllBots));
  int64_t deleted = 0;
  for (const db::Row& row : bots) {
    int64_t botID = 0;
    TRY(row.Scan(&botID));
    while (true) {
      // Receipts and kinds go with their posts through the foreign keys.
      auto res = TRY(db_.Exec(sql::kDeleteOld, {botID, cutoff, kDeleteBatch}));
      deleted += res.RowsAffected;
      if (res.RowsAffected < kDeleteBatch) break;
    }
  }
  return deleted;
}

Result<OrphanPosts> History::DeleteOrphans() {
  OrphanPosts out;
  db::Rows next = TRY(db_.Query(sql::kFirstPostBot));
  while (!next.empty() && !next[0].IsNull(0)) {
    int64_t botID = 0;
    TRY(next[0].Scan(&botID));
    if (TRY(db_.Query(sql::kBotExists, {botID})).empty()) {
      out.BotIDs.push_back(botID);
      while (true) {
        // Receipts and kinds go with their posts through the foreign keys.
        auto res = TRY(db_.Exec(sql::kDeleteBotPosts, {botID, kDeleteBatch}));
        out.Posts += res.RowsAffected;
        if (res.RowsAffected < kDeleteBatch) break;
      }
    }
    next = TRY(db_.Query(sql::kNextPostBot, {botID}));
  }
  return out;
}

}  // namespace orvanta::history
