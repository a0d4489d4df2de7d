// The database handle: a pool of connections to one of two engines, SQLite
// (a file, the embedded default) or PostgreSQL (a server several Orvanta
// servers share), statements with positional "?" parameters, row reading
// into records, transactions and the schema. One DB is created at start-up
// and shared by reference; DB is safe for concurrent use from many threads. A
// Tx belongs to one thread at a time. SQL texts are written once for both
// engines; where the two differ, Pick chooses the engine's text.
//
//   auto db = TRY(db::DB::New(path));
//   TRY(db->Initialize());
//   auto bot = TRY(db->QueryOne<models::Bot>("SELECT * FROM bots WHERE id = ?", {id}));
//   auto tx = TRY(db->Begin());  // a write transaction; BeginRead() for reads only
//   auto res = TRY(tx.Exec("INSERT INTO relays (bot_id, url, read, write) VALUES (?, ?, ?, ?)",
//                          {id, url, true, true}));
//   TRY(tx.Commit());  // without it, the destructor rolls back
//
// Failures enter as Error with the engine's own message, e.g. SQLite's
// "UNIQUE constraint failed: relays.bot_id, relays.url"; a lock still held
// after the 5000 ms busy wait carries kBusy, a constraint violation kConstraint.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "db/rows.h"

namespace orvanta::db {

// A statement met a lock that was not released within the busy timeout
// (SQLITE_BUSY or SQLITE_LOCKED); the error's text is SQLite's message.
inline constexpr ErrorCode kBusy{"database is locked"};
// A constraint failed (UNIQUE, NOT NULL, FOREIGN KEY, ...); text as SQLite gives it.
inline constexpr ErrorCode kConstraint{"constraint failed"};
// Any other failure SQLite reports; the error's text is SQLite's message.
// The sentinels' own texts name no table or column, so they can stand for
// such an error where SQL must not be shown (an HTTP answer).
inline constexpr ErrorCode kDatabaseError{"database error"};
// QueryOne found no row.
inline constexpr ErrorCode kNoRows{"no rows in result set"};
// A Tx used after Commit or Rollback.
inline constexpr ErrorCode kTxDone{"transaction has already been committed or rolled back"};

inline constexpr int kBusyTimeoutMillis = 5000;

enum class Driver { kSQLite, kPostgres };

struct ExecResult {
  int64_t RowsAffected = 0;  // rows changed by the (last) statement
  int64_t LastInsertID = 0;  // SQLite only: the connection's last inserted row id
};

// What DB and Tx both offer. A SQL text may hold several statements; they run
// in order, each taking its parameters from the front of `args`. The number
// of arguments must match the placeholders ("expected 2 arguments, got 3").
class Executor {
 public:
  virtual ~Executor() = default;

  // Runs the statement(s) to completion; result rows are discarded.
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {}) { return exec(sql, args); }
  // All result rows of the (last) statement.
  Result<Rows> Query(std::string_view sql, const Args& args = {}) { return query(sql, args); }

  // The first row, read by column name (ScanInto); no row fails with kNoRows.
  template <Record T>
  Result<T> QueryOne(std::string_view sql, const Args& args = {}) {
    Rows rows = TRY(query(sql, args));
    if (rows.empty()) return Fail(kNoRows);
    return ScanRecord<T>(rows[0]);
  }
  // Every row, read by column name; no rows gives an empty list.
  template <Record T>
  Result<std::vector<T>> QueryAll(std::string_view sql, const Args& args = {}) {
    Rows rows = TRY(query(sql, args));
    std::vector<T> out;
    out.reserve(rows.size());
    for (const Row& row : rows) out.push_back(TRY(ScanRecord<T>(row)));
    return out;
  }

  // Announces a change on `channel` to the servers that listen (DB::Listen):
  // inside a transaction, when it commits. SQLite has no other servers to
  // tell: nothing happens.
  Status Notify(std::string_view channel) {
    if (driver() != Driver::kPostgres) return {};
    TRY(exec("SELECT pg_notify(?, '')", {channel}));
    return {};
  }

  virtual Driver driver() const = 0;
  // The text for this executor's engine.
  std::string_view Pick(std::string_view sqlite, std::string_view postgres) const {
    return driver() == Driver::kPostgres ? postgres : sqlite;
  }

 protected:
  virtual Result<ExecResult> exec(std::string_view sql, const Args& args) = 0;
  virtual Result<Rows> query(std::string_view sql, const Args& args) = 0;
};

// The channel on which a change to a bot's settings, its enabled state or
// its existence is announced.
inline constexpr std::string_view kBotsChannel = "orvanta_bots";

// Hears a channel until destroyed (DB::Listen).
class Listener {
 public:
  virtual ~Listener() = default;
};

class Conn;    // one connection of an engine (engine.h)
class Engine;  // what differs between SQLite and PostgreSQL (engine.h)
class DB;

// The right to write, handed to this process's writers one at a time in the
// order they asked. SQLite's own busy wait retries with sleeps that grow to
// 100 ms, so under many writers a fresh one overtakes those that have waited
// longest until they run out of time; queued here, every writer gets its turn.
// Thread-safe.
class WriteGate {
 public:
  // Waits for the gate until `deadline`; false when it passed first.
  bool Acquire(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);
  void Release() EXCLUDES(mu_);

 private:
  struct Waiter {
    CondVar cv;
  };
  Mutex mu_;
  bool held_ GUARDED_BY(mu_) = false;
  std::list<Waiter*> waiters_ GUARDED_BY(mu_);  // in order of arrival
};

// A transaction on one connection of the pool, taken from the pool for its
// lifetime. It rolls back in its destructor unless Commit succeeded. Movable,
// not copyable; must not outlive its DB. Not safe for concurrent use.
class Tx final : public Executor {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&& other) noexcept;
  ~Tx() override;

  // Commits. On failure the transaction is rolled back and the error returned.
  Status Commit();
  // Rolls back; later calls (and calls after Commit) fail with kTxDone.
  Status Rollback();

  Driver driver() const override;

 protected:
  Result<ExecResult> exec(std::string_view sql, const Args& args) override;
  Result<Rows> query(std::string_view sql, const Args& args) override;

 private:
  friend class DB;
  Tx(DB* db, std::unique_ptr<Conn> conn, bool holdsGate);
  void finish(bool commit, Status* result);

  DB* db_ = nullptr;
  std::unique_ptr<Conn> conn_;  // null once finished
  bool holdsGate_ = false;      // a write transaction: holds db_'s gate until finished
};

class DB final : public Executor {
 public:
  // Opens (creating the file if needed; its folder must exist) the database at
  // `path` and checks the connection by reading the schema. An empty path or
  // ":memory:" (a private database per connection) and a file that may not be
  // written fail. Every connection,
  // this first one and each one the pool opens later, waits up to 5000 ms on
  // locks and runs "PRAGMA journal_mode=WAL;" and "PRAGMA foreign_keys=ON;".
  // Any failure, a failing PRAGMA included, is wrapped:
  // "failed to connect to database: <cause>".
  static Result<std::unique_ptr<DB>> New(const std::string& path);
  // Connects to the PostgreSQL server that `url` names (a libpq connection
  // string or URI) and checks the connection. Each connection waits up to
  // 5000 ms on locks, reads and writes times in UTC, and at most 64 are open
  // at once; a caller beyond waits for one (PoolWaits counts them).
  // Failures: "failed to connect to database: <libpq's message>".
  static Result<std::unique_ptr<DB>> NewPostgres(const std::string& url);
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Creates the tables bots, post_config, media_config, relays and posts, in
  // that order, each with "CREATE TABLE IF NOT EXISTS" (existing tables stay
  // as they are). Stops at the first failure, wrapped: "failed to create bots
  // table: <cause>", "failed to create post_config table: <cause>", ...
  // "failed to create posts table: <cause>".
  // Then the post history's tables post_relays and post_kinds and the indexes
  // on posts(bot_id, created_at) and post_relays(post_id), all "IF NOT EXISTS"
  // ("failed to create post_relays table: <cause>", "failed to create posts
  // index: <cause>", ...),
  // and the pending_posts and deleted_bots tables.
  Status Initialize();

  // Creates the indexes of the lookups every bot request makes (an owner's
  // bots; a bot's post_config, media_config and relays rows), "IF NOT
  // EXISTS". Only speed depends on them, so a failure (wrapped: "failed to
  // create post_config index: <cause>"), which only a table of another shape under a known name can
  // cause, is the caller's to report and need not stop it.
  Status CreateLookupIndexes();

  // Begins a write transaction on a connection of its own ("BEGIN
  // IMMEDIATE"): it takes the database's write lock at once, waiting out
  // another writer for up to the busy timeout (writers of this process in
  // the order they came, see WriteGate). A transaction that reads and
  // then writes therefore never finds, at its first write, that another
  // connection committed after its read (which SQLite reports as busy at
  // once, without waiting).
  Result<Tx> Begin();
  // Begins a read-only transaction ("BEGIN", deferred): one consistent
  // snapshot across several queries, taking no write lock. A write in it may
  // fail as busy at once when another connection committed meanwhile.
  Result<Tx> BeginRead();

  // Copies everything the write-ahead log holds into the database file and
  // empties the log ("PRAGMA wal_checkpoint(TRUNCATE)"), for the orderly
  // end of the process: the file alone is then the whole database. Fails
  // with SQLite's error, or "checkpoint incomplete" while a reader held it up.
  Status Checkpoint();

  // Tells the servers that listen on `channel` (Listen) of a change this
  // process has committed. A thread of the DB's own sends it after the call
  // returns; announcements that come while one is on its way or within
  // kAnnounceGap after it go out as one, since a listener re-reads what
  // changed and one notice covers them all (a transaction that announced
  // itself would hold the database's notification lock, which every
  // announcing commit takes in turn, through its own commit). A notice that
  // cannot be sent is dropped: listeners re-read on a timer too. SQLite has
  // no other servers to tell: nothing happens.
  void Announce(std::string_view channel) EXCLUDES(announceMu_);
  static constexpr std::chrono::milliseconds kAnnounceGap{100};

  // PostgreSQL: runs `onNotice` on a thread of its own after each
  // announcement on `channel` (Announce or Notify, from any server), and once more
  // whenever its connection was lost and made again, for what it missed;
  // stops when the Listener is destroyed, which must not outlive the DB.
  // SQLite: null, nothing to hear.
  Result<std::unique_ptr<Listener>> Listen(std::string channel, std::function<void()> onNotice);

  // Reads wait on nothing but the CPU: SQLite in WAL mode, whose readers
  // take no lock a writer holds and whose pool opens a connection rather
  // than wait for one. PostgreSQL's reads cross the network and may wait
  // for a free connection.
  bool ReadsNeverWait() const { return driver() == Driver::kSQLite; }

  // Connections currently open, idle or in use.
  size_t OpenConnections() const EXCLUDES(mu_);
  // How often a caller had to wait for a connection because all that may be
  // open were in use (PostgreSQL; SQLite opens as many as asked for).
  uint64_t PoolWaits() const EXCLUDES(mu_);

  Driver driver() const override;

 protected:
  Result<ExecResult> exec(std::string_view sql, const Args& args) override;
  Result<Rows> query(std::string_view sql, const Args& args) override;

 private:
  friend class Tx;
  // The pool starts with `first`, the connection New checked.
  DB(std::unique_ptr<Engine> engine, std::unique_ptr<Conn> first);
  static Result<std::unique_ptr<DB>> open(Result<std::unique_ptr<Engine>> engine);
  Result<Tx> begin(std::string_view statement, bool write);
  // The gate for one write (engines with one writer), or kBusy after the
  // busy timeout; leaveWrite hands it on.
  Status enterWrite();
  void leaveWrite();
  void announceLoop() EXCLUDES(announceMu_);
  Result<std::unique_ptr<Conn>> acquire() EXCLUDES(mu_);
  void release(std::unique_ptr<Conn> conn) EXCLUDES(mu_);

  // Constant after construction.
  const std::unique_ptr<Engine> engine_;

  // Held by each write transaction for its life and by each Exec outside one
  // for its statements.
  WriteGate writeGate_;

  // State below is protected by mu_.
  mutable Mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;
  uint64_t poolWaits_ GUARDED_BY(mu_) = 0;
  CondVar released_;  // a connection came back or closed

  // Announcements not sent yet, and the thread that sends them (started by
  // the first).
  Mutex announceMu_;
  std::set<std::string, std::less<>> announcing_ GUARDED_BY(announceMu_);
  bool stopAnnouncing_ GUARDED_BY(announceMu_) = false;
  CondVar announced_;
  std::thread announcer_;
};

}  // namespace orvanta::db
