#include "db/bots.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "db/db.h"

namespace orvanta::db {
namespace {

using models::Bot;
using models::MediaConfig;
using models::PostConfig;
using models::Relay;

constexpr std::string_view kInsertRelay = "INSERT INTO relays (bot_id, url, read, write) VALUES (?, ?, ?, ?)";

constexpr std::string_view kEnabledBotsQuery =
    "SELECT b.*, pc.*, mc.* FROM bots b JOIN post_config pc ON b.id = pc.bot_id "
    "JOIN media_config mc ON b.id = mc.bot_id WHERE pc.enabled";

// A bot with its settings left-joined: a missing settings row leaves its
// stretch NULL. On PostgreSQL each query is a round trip, so one read of the
// bots and their settings, and one of their relays, instead of three per bot.
constexpr std::string_view kOwnedQuery =
    "SELECT b.*, pc.*, mc.* FROM bots b LEFT JOIN post_config pc ON pc.bot_id = b.id "
    "LEFT JOIN media_config mc ON mc.bot_id = b.id WHERE b.id = ? AND b.owner_pubkey = ?";
constexpr std::string_view kListOwnedQuery =
    "SELECT b.*, pc.*, mc.* FROM bots b LEFT JOIN post_config pc ON pc.bot_id = b.id "
    "LEFT JOIN media_config mc ON mc.bot_id = b.id WHERE b.owner_pubkey = ? ORDER BY b.created_at DESC, b.id DESC";
constexpr std::string_view kOwnersRelaysQuery =
    "SELECT r.* FROM relays r JOIN bots b ON b.id = r.bot_id WHERE b.owner_pubkey = ? ORDER BY r.id";

Result<Tx> beginWrite(DB& db) { return TRY_WRAP(db.Begin(), "failed to start transaction"); }

// A write transaction that rewrites rows of one bot. SQLite runs one writer
// at a time; on PostgreSQL two such rewrites at once (from two servers, or
// two requests) would each delete the rows it saw and insert its own, so the
// bot's row is locked first and the second waits for the first.
Result<Tx> beginBotWrite(DB& db, int64_t id) {
  Tx tx = TRY(beginWrite(db));
  if (db.driver() == Driver::kPostgres) {
    TRY_WRAP(tx.Query("SELECT id FROM bots WHERE id = ? FOR UPDATE", {id}), "failed to start transaction");
  }
  return tx;
}

// The record's columns from its stretch of a joined row, which starts at
// `start`. Within the stretch each column goes to the field of its name:
// columns added to older tables come in the order they were added, which
// need not be the record's.
template <class T>
Status scanPositional(const Row& row, size_t start, T* out) {
  const auto fields = T::Columns();
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = row.Columns()[start + i];
    auto it = fields[i].column == name
                  ? fields.begin() + static_cast<std::ptrdiff_t>(i)
                  : std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.column == name; });
    if (it == fields.end()) return Fail(MissingDestinationError(name));
    TRY(std::visit([&](auto member) { return ScanCell(row, start + i, &(out->*member)); }, it->field));
  }
  return {};
}

// A row of b.*, pc.*, mc.* has the three records' columns.
Status checkSettingsRow(const Row& row) {
  const size_t want = Bot::Columns().size() + PostConfig::Columns().size() + MediaConfig::Columns().size();
  if (row.size() == want) return {};
  return Fail(Error(fmt::format("expected {} destination arguments in Scan, not {}", row.size(), want)));
}

// Whether the stretch of a left-joined row that starts at `start` and holds
// `count` columns came from a row: its bot_id is never NULL in the table.
bool joined(const Row& row, size_t start, size_t count) {
  for (size_t i = start; i < start + count; ++i) {
    if (row.Columns()[i] == "bot_id") return !row.IsNull(i);
  }
  return false;
}

// The settings stretches of a row of kOwnedQuery or kListOwnedQuery, which
// start at `start`. A missing settings row fails with kNoRows inside "failed
// to load post config" or "failed to load media config"; the post settings
// stay attached when the media settings fail.
Status attachSettings(const Row& row, size_t start, Bot& bot) {
  const size_t nPost = PostConfig::Columns().size();
  if (!joined(row, start, nPost)) return Fail(Error(kNoRows).wrap("failed to load post config"));
  PostConfig post;
  TRY_WRAP(scanPositional(row, start, &post), "failed to load post config");
  bot.PostConfig = std::move(post);
  start += nPost;
  if (!joined(row, start, MediaConfig::Columns().size())) {
    return Fail(Error(kNoRows).wrap("failed to load media config"));
  }
  MediaConfig media;
  TRY_WRAP(scanPositional(row, start, &media), "failed to load media config");
  bot.MediaConfig = std::move(media);
  return {};
}

}  // namespace

CreateTx::CreateTx(DB& db, std::unique_ptr<Tx> tx) : db_(&db), tx_(std::move(tx)) {}
CreateTx::CreateTx(CreateTx&&) noexcept = default;
CreateTx& CreateTx::operator=(CreateTx&&) noexcept = default;
CreateTx::~CreateTx() = default;

Result<int64_t> CreateTx::CountOwned(std::string_view owner) {
  // On PostgreSQL another creation for the owner could insert after this
  // count: creations of one owner take turns (the lock ends with the transaction).
  if (tx_->driver() == Driver::kPostgres) TRY(tx_->Query("SELECT pg_advisory_xact_lock(hashtextextended(?, 0))", {owner}));
  Rows rows = TRY(tx_->Query("SELECT COUNT(*) FROM bots WHERE owner_pubkey = ?", {owner}));
  int64_t n = 0;
  if (!rows.empty()) TRY(rows[0].Scan(&n));
  return n;
}

Result<int64_t> CreateTx::InsertBot(const Bot& bot) {
  Rows inserted = TRY(tx_->Query(
      "INSERT INTO bots ( pubkey, encrypted_privkey, name, display_name, bio, nip05, zap_address, "
      "profile_picture, banner, created_at, owner_pubkey, website, notify_failures ) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
      {bot.Pubkey, bot.EncryptedPrivkey, bot.Name, bot.DisplayName, bot.Bio, bot.Nip05, bot.ZapAddress,
       bot.ProfilePicture, bot.Banner, bot.CreatedAt, bot.OwnerPubkey, bot.Website, bot.NotifyFailures}));
  int64_t id = 0;
  if (!inserted.empty()) TRY(inserted[0].Scan(&id));
  return id;
}

Status CreateTx::InsertPostConfig(const PostConfig& post) {
  TRY(tx_->Exec("INSERT INTO post_config ( bot_id, hashtags, interval_minutes, post_template, enabled, post_kind, "
                "post_order, recycle, schedule, jitter_minutes ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {post.BotID, post.Hashtags, post.IntervalMinutes, post.PostTemplate, post.Enabled, post.PostKind,
                 post.Order, post.Recycle, post.Schedule, post.JitterMinutes}));
  return {};
}

Status CreateTx::InsertMediaConfig(const MediaConfig& media) {
  TRY(tx_->Exec("INSERT INTO media_config ( bot_id, primary_service, fallback_service, nip94_server_url, "
                "blossom_server_url, blossom_mirrors ) VALUES (?, ?, ?, ?, ?, ?)",
                {media.BotID, media.PrimaryService, media.FallbackService, media.Nip94ServerURL,
                 media.BlossomServerURL, media.BlossomMirrors}));
  return {};
}

Status CreateTx::InsertRelay(int64_t botID, std::string_view url, bool read, bool write) {
  TRY(tx_->Exec(kInsertRelay, {botID, url, read, write}));
  return {};
}

// Other servers' timers hear of the new bot once it is committed.
Status CreateTx::Commit() {
  TRY(tx_->Commit());
  db_->Announce(kBotsChannel);
  return {};
}

Result<Bot> Bots::Owned(int64_t id, std::string_view owner) {
  // One read transaction: one consistent view on one connection. The
  // settings come left-joined to the bot's row, so two queries instead of
  // four: on PostgreSQL each is a round trip, and this read begins nearly
  // every request.
  auto tx = TRY_WRAP(db_.BeginRead(), "failed to get bot");
  Rows rows = TRY_WRAP(tx.Query(kOwnedQuery, {id, owner}), "failed to get bot");
  if (rows.empty()) return Fail(Error(kNoRows).wrap("failed to get bot"));
  const Row& row = rows[0];
  TRY_WRAP(checkSettingsRow(row), "failed to get bot");
  Bot bot;
  TRY_WRAP(scanPositional(row, 0, &bot), "failed to get bot");
  TRY_WRAP(attachSettings(row, Bot::Columns().size(), bot), "failed to load related data");
  auto relays = tx.QueryAll<Relay>("SELECT * FROM relays WHERE bot_id = ? ORDER BY id", {id});
  if (!relays) return Fail(relays.error().wrap("failed to load relays").wrap("failed to load related data"));
  bot.Relays = std::move(*relays);
  return bot;
}

Result<std::vector<Bot>> Bots::ListOwned(std::string_view owner, const PartialRead& partial) {
  auto tx = TRY_WRAP(db_.BeginRead(), "failed to list bots");
  Rows rows = TRY_WRAP(tx.Query(kListOwnedQuery, {owner}), "failed to list bots");
  // A bot keeps its settings and relays in that order up to the first that
  // is missing or cannot be read, and `partial` is told of that error.
  std::vector<Bot> bots;
  std::vector<bool> complete;
  bots.reserve(rows.size());
  for (const Row& row : rows) {
    TRY_WRAP(checkSettingsRow(row), "failed to list bots");
    Bot bot;
    TRY_WRAP(scanPositional(row, 0, &bot), "failed to list bots");
    // Several settings rows of one bot give it several rows: the first counts.
    if (!bots.empty() && bots.back().ID == bot.ID) continue;
    auto settings = attachSettings(row, Bot::Columns().size(), bot);
    if (!settings) partial(bot, settings.error());
    complete.push_back(settings.has_value());
    bots.push_back(std::move(bot));
  }
  if (bots.empty()) return bots;
  auto relays = tx.QueryAll<Relay>(kOwnersRelaysQuery, {owner});
  std::unordered_map<int64_t, std::vector<Relay>> byBot;
  if (relays) {
    for (Relay& r : *relays) byBot[r.BotID].push_back(std::move(r));
  }
  for (size_t i = 0; i < bots.size(); ++i) {
    if (!complete[i]) continue;
    if (!relays) {
      partial(bots[i], relays.error().wrap("failed to load relays"));
    } else if (auto it = byBot.find(bots[i].ID); it != byBot.end()) {
      bots[i].Relays = std::move(it->second);
    }
  }
  return bots;
}

Result<Bot> Bots::WithSettings(int64_t id) {
  auto tx = TRY_WRAP(db_.BeginRead(), "failed to load bot");
  Bot bot = TRY_WRAP(tx.QueryOne<Bot>("SELECT * FROM bots WHERE id = ?", {id}), "failed to load bot");
  bot.PostConfig = TRY_WRAP(tx.QueryOne<PostConfig>("SELECT * FROM post_config WHERE bot_id = ?", {id}),
                            "failed to load post config");
  bot.MediaConfig = TRY_WRAP(tx.QueryOne<MediaConfig>("SELECT * FROM media_config WHERE bot_id = ?", {id}),
                             "failed to load media config");
  return bot;
}

Result<std::vector<Result<Bot>>> Bots::Enabled() {
  Rows rows = TRY(db_.Query(kEnabledBotsQuery));
  std::vector<Result<Bot>> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(ScanBotWithSettings(row));
  return out;
}

Result<CreateTx> Bots::BeginCreate() {
  Tx tx = TRY(db_.Begin());
  return CreateTx(db_, std::make_unique<Tx>(std::move(tx)));
}

Status Bots::UpdateProfile(const Bot& bot) {
  TRY(db_.Exec("UPDATE bots SET name = ?, display_name = ?, bio = ?, nip05 = ?, zap_address = ?, "
               "profile_picture = ?, banner = ?, website = ? WHERE id = ? AND owner_pubkey = ?",
               {bot.Name, bot.DisplayName, bot.Bio, bot.Nip05, bot.ZapAddress, bot.ProfilePicture, bot.Banner,
                bot.Website, bot.ID, bot.OwnerPubkey}));
  return {};
}

Status Bots::SetNotifyFailures(int64_t id, std::string_view owner, bool on) {
  TRY(db_.Exec("UPDATE bots SET notify_failures = ? WHERE id = ? AND owner_pubkey = ?", {on, id, owner}));
  return {};
}

Status Bots::Delete(int64_t id, std::string_view owner) {
  Tx tx = TRY(beginWrite(db_));
  // The record goes in with the deletion, so that no crash can leave the row
  // gone and its key and folders unaccounted for.
  TRY_WRAP(tx.Exec("INSERT INTO deleted_bots (id, pubkey) "
                   "SELECT id, pubkey FROM bots WHERE id = ? AND owner_pubkey = ? "
                   "ON CONFLICT (id) DO UPDATE SET pubkey = excluded.pubkey",
                   {id, owner}),
           "failed to delete bot");
  TRY_WRAP(tx.Exec("DELETE FROM bots WHERE id = ? AND owner_pubkey = ?", {id, owner}), "failed to delete bot");
  TRY_WRAP(tx.Commit(), "failed to commit transaction");
  db_.Announce(kBotsChannel);
  return {};
}

Result<std::vector<DeletedBot>> Bots::Deleted() {
  Rows rows = TRY(db_.Query("SELECT id, pubkey FROM deleted_bots ORDER BY id"));
  std::vector<DeletedBot> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) TRY(rows[i].Scan(&out[i].ID, &out[i].Pubkey));
  return out;
}

Status Bots::ForgetDeleted(int64_t id) {
  TRY(db_.Exec("DELETE FROM deleted_bots WHERE id = ?", {id}));
  return {};
}

bool BotIDs::Exists(int64_t id) const { return std::binary_search(Live.begin(), Live.end(), id); }

Result<BotIDs> Bots::IDs() {
  auto tx = TRY(db_.BeginRead());
  BotIDs ids;
  Rows live = TRY(tx.Query("SELECT id FROM bots ORDER BY id"));
  for (const Row& row : live) {
    int64_t id = 0;
    TRY(row.Scan(&id));
    ids.Live.push_back(id);
  }
  // The bots table counts its ids in sqlite_sequence (AUTOINCREMENT).
  Rows seq = TRY(tx.Query(tx.Pick("SELECT seq FROM sqlite_sequence WHERE name = 'bots'",
                                  "SELECT last_value FROM bots_id_seq WHERE is_called")));
  if (!seq.empty() && !seq[0].IsNull(0)) TRY(seq[0].Scan(&ids.Highest));
  if (!ids.Live.empty()) ids.Highest = std::max(ids.Highest, ids.Live.back());
  return ids;
}

Result<bool> Bots::PubkeyInUse(std::string_view pubkey) {
  Rows rows = TRY(db_.Query("SELECT 1 FROM bots WHERE pubkey = ?", {pubkey}));
  return !rows.empty();
}

Status Bots::UpdateSettings(int64_t id, const std::optional<PostConfig>& post,
                            const std::optional<MediaConfig>& media) {
  Tx tx = TRY(beginBotWrite(db_, id));
  if (post) {
    TRY_WRAP(tx.Exec("UPDATE post_config SET hashtags = ?, interval_minutes = ?, post_template = ?, enabled = ?, "
                     "post_kind = ?, post_order = ?, recycle = ?, schedule = ?, jitter_minutes = ? WHERE bot_id = ?",
                     {post->Hashtags, post->IntervalMinutes, post->PostTemplate, post->Enabled, post->PostKind,
                      post->Order, post->Recycle, post->Schedule, post->JitterMinutes, id}),
             "failed to update post config");
  }
  if (media) {
    TRY_WRAP(tx.Exec("UPDATE media_config SET primary_service = ?, fallback_service = ?, nip94_server_url = ?, "
                     "blossom_server_url = ?, blossom_mirrors = ? WHERE bot_id = ?",
                     {media->PrimaryService, media->FallbackService, media->Nip94ServerURL, media->BlossomServerURL,
                      media->BlossomMirrors, id}),
             "failed to update media config");
  }
  TRY_WRAP(tx.Commit(), "failed to commit transaction");
  db_.Announce(kBotsChannel);
  return {};
}

Result<std::vector<Relay>> Bots::Relays(int64_t id) {
  return db_.QueryAll<Relay>("SELECT id, bot_id, url, read, write FROM relays WHERE bot_id = ? ORDER BY id", {id});
}

Result<std::vector<Relay>> Bots::RunRelays(int64_t id) {
  return db_.QueryAll<Relay>("SELECT * FROM relays WHERE bot_id = ?", {id});
}

Result<std::vector<std::string>> Bots::WriteRelayURLs() {
  Rows rows = TRY(db_.Query("SELECT DISTINCT url FROM relays WHERE write"));
  std::vector<std::string> urls(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) TRY(ScanCell(rows[i], 0, &urls[i]));
  return urls;
}

Status Bots::ReplaceRelays(int64_t id, const std::vector<Relay>& relays) {
  Tx tx = TRY(beginBotWrite(db_, id));
  TRY_WRAP(tx.Exec("DELETE FROM relays WHERE bot_id = ?", {id}), "failed to delete existing relays");
  for (const Relay& r : relays) {
    TRY_WRAP(tx.Exec(kInsertRelay, {id, r.URL, r.Read, r.Write}), "failed to insert relay");
  }
  TRY_WRAP(tx.Commit(), "failed to commit transaction");
  return {};
}

Result<Bot> ScanBotWithSettings(const Row& row) {
  TRY(checkSettingsRow(row));
  const size_t nBot = Bot::Columns().size();
  const size_t nPost = PostConfig::Columns().size();
  Bot bot;
  PostConfig post;
  MediaConfig media;
  TRY(scanPositional(row, 0, &bot));
  TRY(scanPositional(row, nBot, &post));
  TRY(scanPositional(row, nBot + nPost, &media));
  bot.PostConfig = std::move(post);
  bot.MediaConfig = std::move(media);
  return bot;
}

}  // namespace orvanta::db
