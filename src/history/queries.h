// The SQL of the post history, in one place so that its test can check that
// every read walks an index (EXPLAIN QUERY PLAN) instead of the whole posts
// or post_relays table. Internal to src/history and its test.
#pragma once

#include <array>
#include <string_view>

namespace orvanta::history::sql {

// Times are posts.created_at texts (StoredTime), so comparisons follow the
// (bot_id, created_at) index order.

inline constexpr std::string_view kInsertPost =
    "INSERT INTO posts (bot_id, content_filename, media_url, event_id, status, created_at, error) "
    "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id";
// A post's warnings (db::ListText), only for a post that has some.
inline constexpr std::string_view kSetWarnings = "UPDATE posts SET warnings = ? WHERE id = ?";
inline constexpr std::string_view kInsertKind = "INSERT INTO post_kinds (post_id, kind) VALUES (?, ?)";
inline constexpr std::string_view kInsertReceipt =
    "INSERT INTO post_relays (post_id, url, accepted, message) VALUES (?, ?, ?, ?)";

// The created_at of the post a page starts after (post id, bot id).
inline constexpr std::string_view kPageAnchor = "SELECT created_at FROM posts WHERE id = ? AND bot_id = ?";

// A page of posts with their kinds and receipts, one row per receipt (one row
// with NULL receipt columns for a post without any). The inner query walks
// the (bot_id, created_at) index backwards and stops after the page.
// Parameters: bot id, limit; with kPageBefore: bot id, the anchor's
// created_at and id, limit.
#define ORVANTA_HISTORY_PAGE(condition, receiptOrder)                                                         \
  "SELECT page.id, page.created_at, page.status, COALESCE(k.kind, 0), COALESCE(page.content_filename, ''), "  \
  "COALESCE(page.media_url, ''), COALESCE(page.event_id, ''), COALESCE(page.error, ''), "                     \
  "r.url, r.accepted, r.message, page.warnings "                                                               \
  "FROM (SELECT * FROM posts WHERE bot_id = ? " condition " ORDER BY created_at DESC, id DESC LIMIT ?) page " \
  "LEFT JOIN post_kinds k ON k.post_id = page.id LEFT JOIN post_relays r ON r.post_id = page.id "            \
  "ORDER BY page.created_at DESC, page.id DESC, " receiptOrder
// Receipts in the order they were written: SQLite's row id, PostgreSQL's row
// place (receipts are written once, never updated, so it keeps that order).
inline constexpr std::string_view kPageFirst = ORVANTA_HISTORY_PAGE("", "r.rowid");
inline constexpr std::string_view kPageBefore = ORVANTA_HISTORY_PAGE("AND (created_at, id) < (?, ?)", "r.rowid");
inline constexpr std::string_view kPageFirstPostgres = ORVANTA_HISTORY_PAGE("", "r.ctid");
inline constexpr std::string_view kPageBeforePostgres = ORVANTA_HISTORY_PAGE("AND (created_at, id) < (?, ?)", "r.ctid");
#undef ORVANTA_HISTORY_PAGE

// The four counts of a window: published and failed since the 24-hour
// cut-off, and since the 7-day one. Parameters: 24-hour cut-off twice, then
// the owner or bot, then the 7-day cut-off.
#define ORVANTA_HISTORY_COUNTS                                \
  "COALESCE(SUM(CASE WHEN p.status = 'published' AND p.created_at >= ? THEN 1 ELSE 0 END), 0), " \
  "COALESCE(SUM(CASE WHEN p.status = 'failed' AND p.created_at >= ? THEN 1 ELSE 0 END), 0), "    \
  "COALESCE(SUM(CASE WHEN p.status = 'published' THEN 1 ELSE 0 END), 0), "                       \
  "COALESCE(SUM(CASE WHEN p.status = 'failed' THEN 1 ELSE 0 END), 0)"
inline constexpr std::string_view kOwnerCounts =
    "SELECT " ORVANTA_HISTORY_COUNTS
    " FROM bots b JOIN posts p ON p.bot_id = b.id WHERE b.owner_pubkey = ? AND p.created_at >= ?";
inline constexpr std::string_view kBotCounts =
    "SELECT " ORVANTA_HISTORY_COUNTS " FROM posts p WHERE p.bot_id = ? AND p.created_at >= ?";
#undef ORVANTA_HISTORY_COUNTS

// The owner's bots, how many of them are enabled, and the newest post time
// of any of them (one index look-up per bot). Parameter: owner.
inline constexpr std::string_view kOwnerBots =
    "SELECT COUNT(*), "
    "COALESCE(SUM(CASE WHEN EXISTS (SELECT 1 FROM post_config pc WHERE pc.bot_id = b.id AND pc.enabled) "
    "THEN 1 ELSE 0 END), 0), "
    "MAX((SELECT MAX(p.created_at) FROM posts p WHERE p.bot_id = b.id)) "
    "FROM bots b WHERE b.owner_pubkey = ?";

// The bot's newest post. Parameter: bot id.
inline constexpr std::string_view kBotLast =
    "SELECT created_at, status FROM posts WHERE bot_id = ? ORDER BY created_at DESC, id DESC LIMIT 1";

// Receipts per relay URL since a cut-off. Parameters: bot id, cut-off.
inline constexpr std::string_view kBotRelays =
    "SELECT r.url, COUNT(*), COALESCE(SUM(CASE WHEN r.accepted THEN 1 ELSE 0 END), 0) "
    "FROM posts p JOIN post_relays r ON r.post_id = p.id "
    "WHERE p.bot_id = ? AND p.created_at >= ? GROUP BY r.url ORDER BY r.url";

// Posts per local date since a cut-off. Parameters: bot id, cut-off.
// PostgreSQL does not know the process's local zone: it counts per quarter
// hour (every zone's offset is a whole number of them), which the reader
// adds up per local date.
#define ORVANTA_HISTORY_DAY_COUNTS                                  \
  "COALESCE(SUM(CASE WHEN status = 'published' THEN 1 ELSE 0 END), 0), " \
  "COALESCE(SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), 0) "
inline constexpr std::string_view kBotDays =
    "SELECT date(created_at, 'localtime') AS d, " ORVANTA_HISTORY_DAY_COUNTS
    "FROM posts WHERE bot_id = ? AND created_at >= ? GROUP BY d";
inline constexpr std::string_view kBotQuarterHoursPostgres =
    "SELECT date_bin('15 minutes', created_at, TIMESTAMPTZ '2000-01-01 00:00:00+00') AS q, " ORVANTA_HISTORY_DAY_COUNTS
    "FROM posts WHERE bot_id = ? AND created_at >= ? GROUP BY q";
#undef ORVANTA_HISTORY_DAY_COUNTS

// Retention: every bot, then one batch of a bot's old posts at a time (their
// receipts and kinds follow through the foreign keys). Parameters: bot id,
// cut-off, batch size.
inline constexpr std::string_view kAllBots = "SELECT id FROM bots ORDER BY id";
inline constexpr std::string_view kDeleteOld =
    "DELETE FROM posts WHERE id IN (SELECT id FROM posts WHERE bot_id = ? AND created_at < ? LIMIT ?)";

// Orphans: the lowest bot id of any post, then the next one above a bot id
// (each one step down the (bot_id, created_at) index); whether that bot
// exists; one batch of its posts. Parameters: none; bot id; bot id; bot id,
// batch size.
inline constexpr std::string_view kFirstPostBot = "SELECT MIN(bot_id) FROM posts";
inline constexpr std::string_view kNextPostBot = "SELECT MIN(bot_id) FROM posts WHERE bot_id > ?";
inline constexpr std::string_view kBotExists = "SELECT 1 FROM bots WHERE id = ?";
inline constexpr std::string_view kDeleteBotPosts =
    "DELETE FROM posts WHERE id IN (SELECT id FROM posts WHERE bot_id = ? LIMIT ?)";

// The bot's published posts with a file, newest first, with their kinds and
// accepted relays (one row per receipt, NULL receipt columns without one).
// Parameter: bot id.
inline constexpr std::string_view kPublishedFiles =
    "SELECT p.id, p.created_at, COALESCE(k.kind, 0), p.content_filename, COALESCE(p.event_id, ''), r.url, r.accepted "
    "FROM posts p LEFT JOIN post_kinds k ON k.post_id = p.id LEFT JOIN post_relays r ON r.post_id = p.id "
    "WHERE p.bot_id = ? AND p.status = 'published' AND p.content_filename <> '' "
    "ORDER BY p.created_at DESC, p.id DESC, r.rowid";
inline constexpr std::string_view kPublishedFilesPostgres =
    "SELECT p.id, p.created_at, COALESCE(k.kind, 0), p.content_filename, COALESCE(p.event_id, ''), r.url, r.accepted "
    "FROM posts p LEFT JOIN post_kinds k ON k.post_id = p.id LEFT JOIN post_relays r ON r.post_id = p.id "
    "WHERE p.bot_id = ? AND p.status = 'published' AND p.content_filename <> '' "
    "ORDER BY p.created_at DESC, p.id DESC, r.ctid";

struct Named {
  std::string_view name, sql;
};
// Every statement that reads posts or post_relays.
inline constexpr std::array<Named, 14> kReads{{
    {"page anchor", kPageAnchor},
    {"first page", kPageFirst},
    {"page before", kPageBefore},
    {"owner counts", kOwnerCounts},
    {"bot counts", kBotCounts},
    {"owner bots", kOwnerBots},
    {"bot last", kBotLast},
    {"bot relays", kBotRelays},
    {"bot days", kBotDays},
    {"delete old", kDeleteOld},
    {"first post bot", kFirstPostBot},
    {"next post bot", kNextPostBot},
    {"delete bot posts", kDeleteBotPosts},
    {"published files", kPublishedFiles},
}};

}  // namespace orvanta::history::sql
