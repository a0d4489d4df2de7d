// Bots: the store of bots, their settings and their relay lists — every read
// and write of the tables bots, post_config, media_config and relays, and of
// the records of deletions not yet finished (deleted_bots), for the API and
// the scheduler alike. Callers see records and errors only, never a
// statement or a connection. Borrows the DB; keeps no state of its own and is
// safe to call from many threads. A CreateTx belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/bot.h"

namespace orvanta::db {

class DB;
class Row;
class Tx;

// The writes that create one bot, all in one write transaction: the bot row,
// its settings rows and its relays. Rolls back when destroyed uncommitted.
// Errors are the database's own, unwrapped (a taken public key carries
// kConstraint).
class CreateTx {
 public:
  CreateTx(CreateTx&&) noexcept;
  CreateTx& operator=(CreateTx&&) noexcept;
  ~CreateTx();

  // How many bots the owner has, as this transaction sees them: since it
  // writes, no other creation can add one before it ends.
  Result<int64_t> CountOwned(std::string_view owner);
  // Inserts the bot row (every column but id); its new id.
  Result<int64_t> InsertBot(const models::Bot& bot);
  Status InsertPostConfig(const models::PostConfig& post);
  Status InsertMediaConfig(const models::MediaConfig& media);
  Status InsertRelay(int64_t botID, std::string_view url, bool read, bool write);
  Status Commit();

 private:
  friend class Bots;
  CreateTx(DB& db, std::unique_ptr<Tx> tx);
  DB* db_;
  std::unique_ptr<Tx> tx_;
};

// A bot whose row is gone while its key or folders may still be there (a
// row of deleted_bots).
struct DeletedBot {
  int64_t ID = 0;
  std::string Pubkey;
  bool operator==(const DeletedBot&) const = default;
};

// The ids of the bots that exist, ascending, and the highest id the bots
// table ever gave out (a deleted bot's id is never given out again).
struct BotIDs {
  std::vector<int64_t> Live;
  int64_t Highest = 0;
  bool Exists(int64_t id) const;
};

class Bots {
 public:
  // `db` is borrowed and must outlive the store.
  explicit Bots(DB& db) : db_(db) {}

  // The owned bot with its settings and relays (ordered by id), read in one
  // read transaction on one connection. Fails wrapped "failed to get bot:
  // <cause>" (no row: kNoRows inside) or "failed to load related data:
  // <cause>".
  Result<models::Bot> Owned(int64_t id, std::string_view owner);

  // The owner's bots with their related data, newest first, in one read
  // transaction. A bot whose related data cannot be read stays in the list
  // with what was read, and `partial` is told of it. Fails wrapped "failed to
  // list bots: <cause>".
  using PartialRead = std::function<void(const models::Bot&, const Error&)>;
  Result<std::vector<models::Bot>> ListOwned(std::string_view owner, const PartialRead& partial);

  // Any owner's bot with its post and media settings (no relays), in one read
  // transaction. Fails wrapped "failed to load bot: <cause>" (no row: kNoRows
  // inside), "failed to load post config: <cause>" or "failed to load media
  // config: <cause>".
  Result<models::Bot> WithSettings(int64_t id);

  // Every bot whose posting is enabled, with its settings (no relays); a row
  // that cannot be read is an error in its place. Fails with the query's
  // error.
  Result<std::vector<Result<models::Bot>>> Enabled();

  // Begins the write transaction that creates a bot; the error unwrapped.
  Result<CreateTx> BeginCreate();

  // Rewrites the profile fields (the seven and website) of the bot addressed by ID and
  // OwnerPubkey; the error unwrapped.
  Status UpdateProfile(const models::Bot& bot);
  // Turns the owner's failure messages of the owned bot on or off; the error unwrapped.
  Status SetNotifyFailures(int64_t id, std::string_view owner, bool on);

  // Deletes the owned bot; its settings, relays and posts go with it, and in
  // the same transaction the bot is recorded as a DeletedBot until
  // ForgetDeleted. Fails wrapped "failed to start transaction", "failed to
  // delete bot" or "failed to commit transaction".
  Status Delete(int64_t id, std::string_view owner);

  // The recorded deletions, by id; the error unwrapped.
  Result<std::vector<DeletedBot>> Deleted();
  // Drops the record of a deletion whose key and folders are gone; the error
  // unwrapped.
  Status ForgetDeleted(int64_t id);
  // The ids of the existing bots and the highest ever given out, read in one
  // read transaction; the error unwrapped.
  Result<BotIDs> IDs();
  // Whether an existing bot has this public key; the error unwrapped.
  Result<bool> PubkeyInUse(std::string_view pubkey);

  // Replaces all posting and/or all media columns of the bot's settings, in
  // one transaction. Fails wrapped "failed to start transaction", "failed to
  // update post config", "failed to update media config" or "failed to commit
  // transaction".
  Status UpdateSettings(int64_t id, const std::optional<models::PostConfig>& post,
                        const std::optional<models::MediaConfig>& media);

  // The bot's relays ordered by id; the error unwrapped.
  Result<std::vector<models::Relay>> Relays(int64_t id);
  // The bot's relays in the order the table gives them, for a posting run;
  // the error unwrapped.
  Result<std::vector<models::Relay>> RunRelays(int64_t id);

  // Every URL that some bot writes to, once each (as stored); the error
  // unwrapped. The relay pool keeps connections to these alone.
  Result<std::vector<std::string>> WriteRelayURLs();

  // Replaces the whole relay list in one transaction; on failure the old list
  // stays. Fails wrapped "failed to start transaction", "failed to delete
  // existing relays", "failed to insert relay" or "failed to commit
  // transaction".
  Status ReplaceRelays(int64_t id, const std::vector<models::Relay>& relays);

 private:
  DB& db_;
};

// By position: reads the columns of a bots row joined with its post_config
// and media_config rows (13, 9 and 6 columns, each table's columns by name
// within its stretch of the row) into a Bot with
// PostConfig and MediaConfig set (Relays empty). Fails on another column
// count or an unreadable cell (e.g. NULL text).
Result<models::Bot> ScanBotWithSettings(const Row& row);

}  // namespace orvanta::db
