// The SQLite engine: connections to one database file in WAL mode, each with
// a cache of its prepared statements, and the schema in SQLite's types.
#include <sqlite3.h>

#include <array>
#include <map>
#include <mutex>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "db/engine.h"

namespace orvanta::db {

// One SQLite connection with a cache of its prepared single-statement texts.
// Used by one thread at a time (the pool hands it out exclusively).
class SQLiteConn final : public Conn {
 public:
  // A prepared statement kept for reuse, with the column names of its last
  // result (shared by the rows read from it) and how often SQLite had
  // prepared it again when they were taken: only a new preparation, after a
  // schema change, can change them.
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    std::shared_ptr<const std::vector<std::string>> columns;
    int prepared = 0;
  };

  explicit SQLiteConn(sqlite3* h) : h_(h) {}
  ~SQLiteConn() override {
    for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
    sqlite3_close_v2(h_);
  }
  SQLiteConn(const SQLiteConn&) = delete;
  SQLiteConn& operator=(const SQLiteConn&) = delete;

  Result<ExecResult> Run(std::string_view sql, const Args& args, Rows* rows) override;
  bool InTransaction() override { return sqlite3_get_autocommit(h_) == 0; }
  bool Usable() override { return true; }

  sqlite3* handle() const { return h_; }

  Cached* cached(std::string_view sql) {
    auto it = cache_.find(sql);
    return it == cache_.end() ? nullptr : &it->second;
  }
  Cached* remember(std::string_view sql, sqlite3_stmt* stmt) {
    // The program issues a small fixed set of texts; the bound only matters
    // for callers that build SQL on the fly.
    if (cache_.size() >= kMaxCached) {
      for (auto& [s, c] : cache_) sqlite3_finalize(c.stmt);
      cache_.clear();
    }
    return &cache_.emplace(std::string(sql), Cached{stmt, nullptr}).first->second;
  }

 private:
  static constexpr size_t kMaxCached = 64;
  sqlite3* h_;
  std::map<std::string, Cached, std::less<>> cache_;
};

namespace {

Error sqliteError(sqlite3* h, int rc) {
  std::string msg = h != nullptr ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error(kBusy, std::move(msg));
    case SQLITE_CONSTRAINT:
      return Error(kConstraint, std::move(msg));
    default:
      return Error(kDatabaseError, std::move(msg));
  }
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n;") == std::string_view::npos;
}

// Hands a statement back after use: cached ones are reset for the next run
// (releasing their read locks), one-off ones are finalised.
struct StmtUse {
  sqlite3_stmt* stmt;
  bool owned;
  ~StmtUse() {
    if (owned) {
      sqlite3_finalize(stmt);
    } else {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  }
};

int bindOne(sqlite3_stmt* stmt, int index, const Cell& c) {
  switch (c.index()) {
    case 1: return sqlite3_bind_int64(stmt, index, std::get<int64_t>(c));
    case 2: return sqlite3_bind_double(stmt, index, std::get<double>(c));
    case 3: {
      const auto& s = std::get<std::string>(c);
      return sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    case 4: {
      const auto& b = std::get<Blob>(c).bytes;
      return sqlite3_bind_blob64(stmt, index, b.data(), b.size(), SQLITE_TRANSIENT);
    }
    default: return sqlite3_bind_null(stmt, index);
  }
}

Cell readCell(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt, i);
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
      return Blob{p == nullptr ? std::string() : std::string(p, n)};
    }
    default: return std::monostate{};
  }
}

int timesPrepared(sqlite3_stmt* stmt) { return sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0); }

Error argCountError(size_t want, size_t got) {
  return Error(fmt::format("expected {} arguments, got {}", want, got));
}

// Runs every statement of `sql` in order, each binding its parameters from the
// front of what is left of `args`. With `rows` set, the rows of the last
// statement are collected there.
Result<ExecResult> run(SQLiteConn& conn, std::string_view sql, const Args& args, Rows* rows) {
  sqlite3* h = conn.handle();
  ExecResult res;
  size_t used = 0;
  std::string_view rest = sql;
  bool first = true;
  while (!blank(rest)) {
    SQLiteConn::Cached* kept = first ? conn.cached(sql) : nullptr;
    sqlite3_stmt* stmt = kept != nullptr ? kept->stmt : nullptr;
    const char* tail = rest.data() + rest.size();
    bool cache = false;
    if (stmt == nullptr) {
      int rc = sqlite3_prepare_v3(h, rest.data(), static_cast<int>(rest.size()),
                                  SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
      if (rc != SQLITE_OK) return Fail(sqliteError(h, rc));
      std::string_view after(tail, static_cast<size_t>(rest.data() + rest.size() - tail));
      cache = stmt != nullptr && first && blank(after);
      if (cache) kept = conn.remember(sql, stmt);
    } else {
      cache = true;
    }
    rest = std::string_view(tail, static_cast<size_t>(rest.data() + rest.size() - tail));
    first = false;
    if (stmt == nullptr) continue;  // a comment or an empty statement
    StmtUse use{stmt, !cache};

    size_t want = static_cast<size_t>(sqlite3_bind_parameter_count(stmt));
    if (used + want > args.size() || (blank(rest) && used + want != args.size())) {
      return Fail(argCountError(used + want, args.size()));
    }
    for (size_t k = 0; k < want; ++k) {
      int rc = bindOne(stmt, static_cast<int>(k + 1), args[used + k].cell());
      if (rc != SQLITE_OK) return Fail(sqliteError(h, rc));
    }
    used += want;

    // The first step comes before the columns are read: a statement that a
    // schema change made stale is prepared again inside it, and "SELECT *"
    // may then have other columns.
    int rc = sqlite3_step(stmt);
    std::shared_ptr<const std::vector<std::string>> columns;
    std::vector<Row> collected;
    const int ncol = sqlite3_column_count(stmt);
    if (rows != nullptr) {
      if (kept != nullptr && kept->columns != nullptr && kept->prepared == timesPrepared(stmt)) {
        columns = kept->columns;
      } else {
        auto names = std::make_shared<std::vector<std::string>>();
        names->reserve(static_cast<size_t>(ncol));
        for (int i = 0; i < ncol; ++i) names->emplace_back(sqlite3_column_name(stmt, i));
        columns = std::move(names);
        if (kept != nullptr) {
          kept->columns = columns;
          kept->prepared = timesPrepared(stmt);
        }
      }
    }
    for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt)) {
      if (rows == nullptr) continue;
      std::vector<Cell> cells;
      cells.reserve(static_cast<size_t>(ncol));
      for (int i = 0; i < ncol; ++i) cells.push_back(readCell(stmt, i));
      collected.emplace_back(columns, std::move(cells));
    }
    if (rc != SQLITE_DONE) return Fail(sqliteError(h, rc));
    res.RowsAffected = sqlite3_changes64(h);
    res.LastInsertID = sqlite3_last_insert_rowid(h);
    if (rows != nullptr) *rows = Rows(std::move(columns), std::move(collected));
  }
  if (used != args.size()) return Fail(argCountError(used, args.size()));
  return res;
}

Status runPlain(SQLiteConn& conn, std::string_view sql) {
  TRY(run(conn, sql, {}, nullptr));
  return {};
}

// SQLite's process-wide settings, made once before its first connection.
// Without memory statistics an allocation takes no lock that all connections
// share, so reads on several threads do not queue on it.
void configureSQLite() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

Result<std::unique_ptr<SQLiteConn>> openConn(const std::string& path) {
  constexpr std::string_view kContext = "failed to connect to database";
  configureSQLite();
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &h,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = sqliteError(h, rc);
    sqlite3_close_v2(h);
    return Fail(err.wrap(kContext));
  }
  auto conn = std::make_unique<SQLiteConn>(h);
  // SQLite falls back to reading when it may not write the file; the server
  // would then start and fail at the first write.
  if (sqlite3_db_readonly(h, "main") == 1) {
    return Fail(Error(fmt::format("database file {} is read-only", path)).wrap(kContext));
  }
  sqlite3_busy_timeout(h, kBusyTimeoutMillis);
  // Opening is lazy; reading the schema makes a missing or foreign file fail here.
  if (auto st = runPlain(*conn, "PRAGMA schema_version;"); !st) return Fail(st.error().wrap(kContext));
  if (auto st = runPlain(*conn, "PRAGMA journal_mode=WAL;"); !st) {
    return Fail(st.error().wrap("failed to set WAL journal mode").wrap(kContext));
  }
  // Foreign keys are a per-connection setting, so every pooled connection
  // needs it for the cascades to hold whichever connection deletes.
  if (auto st = runPlain(*conn, "PRAGMA foreign_keys=ON;"); !st) {
    return Fail(st.error().wrap("failed to enable foreign keys").wrap(kContext));
  }
  // Reads map the file instead of copying each page into every pooled
  // connection's own cache: connections share the system's page cache, and a
  // history of millions of rows is read without a system call per page. A
  // SQLite built without memory mapping ignores this.
  (void)runPlain(*conn, "PRAGMA mmap_size=1073741824;");
  return conn;
}


// Column order is part of the format: the scheduler reads the joined columns
// of bots, post_config and media_config by position.
constexpr std::array<Table, 5> kSchema{{
    {"bots", R"(CREATE TABLE IF NOT EXISTS bots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    pubkey TEXT NOT NULL UNIQUE,
    encrypted_privkey TEXT NOT NULL,
    name TEXT NOT NULL,
    display_name TEXT,
    bio TEXT,
    nip05 TEXT,
    zap_address TEXT,
    profile_picture TEXT,
    banner TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    owner_pubkey TEXT NOT NULL
))"},
    {"post_config", R"(CREATE TABLE IF NOT EXISTS post_config (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    bot_id INTEGER NOT NULL,
    hashtags TEXT,
    interval_minutes INTEGER NOT NULL DEFAULT 60,
    post_template TEXT,
    enabled BOOLEAN NOT NULL DEFAULT 0,
    FOREIGN KEY (bot_id) REFERENCES bots(id) ON DELETE CASCADE
))"},
    {"media_config", R"(CREATE TABLE IF NOT EXISTS media_config (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    bot_id INTEGER NOT NULL,
    primary_service TEXT NOT NULL,
    fallback_service TEXT,
    nip94_server_url TEXT,
    blossom_server_url TEXT,
    FOREIGN KEY (bot_id) REFERENCES bots(id) ON DELETE CASCADE
))"},
    {"relays", R"(CREATE TABLE IF NOT EXISTS relays (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    bot_id INTEGER NOT NULL,
    url TEXT NOT NULL,
    read BOOLEAN NOT NULL DEFAULT 1,
    write BOOLEAN NOT NULL DEFAULT 1,
    FOREIGN KEY (bot_id) REFERENCES bots(id) ON DELETE CASCADE,
    UNIQUE (bot_id, url)
))"},
    {"posts", R"(CREATE TABLE IF NOT EXISTS posts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    bot_id INTEGER NOT NULL,
    content_filename TEXT,
    media_url TEXT,
    event_id TEXT,
    status TEXT NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    error TEXT,
    FOREIGN KEY (bot_id) REFERENCES bots(id) ON DELETE CASCADE
))"},
}};

// The post history's own tables and indexes, created after the five above
// and only added to, so that an existing database gains them on the next
// start with nothing else changed. post_relays holds one receipt per relay a
// post was sent to; post_kinds the event kind of a post. Both go with their
// post (and so with its bot) through the foreign keys, whose child columns
// are indexed so that the cascades never scan.
constexpr std::array<Table, 4> kHistorySchema{{
    {"post_relays table", R"(CREATE TABLE IF NOT EXISTS post_relays (
    post_id INTEGER NOT NULL,
    url TEXT NOT NULL,
    accepted BOOLEAN NOT NULL DEFAULT 0,
    message TEXT,
    FOREIGN KEY (post_id) REFERENCES posts(id) ON DELETE CASCADE
))"},
    {"post_kinds table", R"(CREATE TABLE IF NOT EXISTS post_kinds (
    post_id INTEGER PRIMARY KEY,
    kind INTEGER NOT NULL,
    FOREIGN KEY (post_id) REFERENCES posts(id) ON DELETE CASCADE
))"},
    {"posts index", "CREATE INDEX IF NOT EXISTS idx_posts_bot_created ON posts(bot_id, created_at)"},
    {"post_relays index", "CREATE INDEX IF NOT EXISTS idx_post_relays_post ON post_relays(post_id)"},
}};

// Scheduled posts on their way out: a run records its signed event with the
// content file it shows (its name and identity) just before sending it and
// removes the row once the file is archived, so that a run cut short in
// between is finished with the same event rather than posted anew;
// archive_attempts counts the failed moves of its file. Only added to, like
// the history tables.
constexpr std::array<Table, 1> kPendingSchema{{
    {"pending_posts table", R"(CREATE TABLE IF NOT EXISTS pending_posts (
    bot_id INTEGER NOT NULL,
    content_filename TEXT NOT NULL,
    file_identity TEXT NOT NULL,
    event TEXT NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    archive_attempts INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (bot_id, content_filename),
    FOREIGN KEY (bot_id) REFERENCES bots(id) ON DELETE CASCADE
))"},
}};

// What the owner set for the files of a bot's queue: a caption per file,
// kept for a waiting file (place 0) or an archived one (place 1) and moved
// with the file between the two; and the one waiting file pinned for the
// next firing. Both go with their bot. Only added to, like the tables above.
constexpr std::array<Table, 2> kQueueSchema{{
    {"captions table", R"(CREATE TABLE IF NOT EXISTS captions (
    bot_id INTEGER NOT NULL,
    place INTEGER NOT NULL,
    content_filename TEXT NOT NULL,
    caption TEXT NOT NULL,
    PRIMARY KEY (bot_id, place, content_filename),
    FOREIGN KEY (bot_id) REFERENCES bots(id) ON DELETE CASCADE
))"},
    {"queue_pins table", R"(CREATE TABLE IF NOT EXISTS queue_pins (
    bot_id INTEGER PRIMARY KEY,
    content_filename TEXT NOT NULL,
    FOREIGN KEY (bot_id) REFERENCES bots(id) ON DELETE CASCADE
))"},
}};

// Bots whose row is gone while their key or folders may still be there: a
// deletion writes its bot's id and public key here in the transaction that
// deletes the row, and removes the row once the key and both folders are
// gone, so that a deletion cut short is finished at the next start. Only
// added to, like the tables above.
constexpr std::array<Table, 1> kDeletedSchema{{
    {"deleted_bots table", R"(CREATE TABLE IF NOT EXISTS deleted_bots (
    id INTEGER PRIMARY KEY,
    pubkey TEXT NOT NULL
))"},
}};

// Columns added to a table after databases were made with it; each is added
// to an existing table that lacks it.
struct Column {
  std::string_view table;
  std::string_view name;
  std::string_view definition;
};
constexpr Column kAddedColumns[] = {
    {"pending_posts", "archive_attempts", "INTEGER NOT NULL DEFAULT 0"},
    {"bots", "website", "TEXT NOT NULL DEFAULT ''"},
    {"post_config", "post_kind", "INTEGER NOT NULL DEFAULT 1"},
    // A bot's mirror servers and a post's warnings, each a db::ListText.
    {"media_config", "blossom_mirrors", "TEXT NOT NULL DEFAULT ''"},
    {"posts", "warnings", "TEXT NOT NULL DEFAULT ''"},
    {"post_config", "post_order", "TEXT NOT NULL DEFAULT 'random'"},
    {"post_config", "recycle", "BOOLEAN NOT NULL DEFAULT 0"},
    // A bot's schedule (the JSON text; '' for the interval) and its delay.
    {"post_config", "schedule", "TEXT NOT NULL DEFAULT ''"},
    {"post_config", "jitter_minutes", "INTEGER NOT NULL DEFAULT 0"},
    // Rows from before the setting keep quiet; new bots set it (CreateBot).
    {"bots", "notify_failures", "BOOLEAN NOT NULL DEFAULT 0"},
};

Status addMissingColumns(Executor& db) {
  for (const Column& c : kAddedColumns) {
    Rows rows = TRY(db.Query("SELECT 1 FROM pragma_table_info(?) WHERE name = ?",
                             {std::string(c.table), std::string(c.name)}));
    if (!rows.empty()) continue;
    // Names and types are the constants above, never outside input.
    if (auto r = db.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", c.table, c.name, c.definition)); !r) {
      return Fail(r.error().wrap(fmt::format("failed to add {}.{}", c.table, c.name)));
    }
  }
  return {};
}


}  // namespace

// ---- the engine ----

Result<ExecResult> SQLiteConn::Run(std::string_view sql, const Args& args, Rows* rows) {
  return run(*this, sql, args, rows);
}

namespace {

class SQLiteEngine final : public Engine {
 public:
  explicit SQLiteEngine(std::string path) : path_(std::move(path)) {}

  Driver driver() const override { return Driver::kSQLite; }
  Result<std::unique_ptr<Conn>> Open() override { return std::unique_ptr<Conn>(TRY(openConn(path_))); }
  // IMMEDIATE takes the write lock at once, so a transaction that reads and
  // then writes never finds at its first write that another connection
  // committed after its read (which SQLite reports as busy without waiting).
  std::string_view BeginWrite() const override { return "BEGIN IMMEDIATE"; }
  std::string_view BeginRead() const override { return "BEGIN"; }
  bool OneWriter() const override { return true; }
  size_t MaxOpen() const override { return 0; }
  // A file opens quickly; a burst's extra connections need not stay.
  size_t MaxIdle() const override { return 16; }

  Status CreateSchema(Executor& db) override {
    for (const Table& t : kSchema) {
      if (auto r = db.Exec(t.sql); !r) {
        return Fail(r.error().wrap(fmt::format("failed to create {} table", t.name)));
      }
    }
    for (std::span<const Table> group : {std::span<const Table>(kHistorySchema), std::span<const Table>(kPendingSchema),
                                          std::span<const Table>(kDeletedSchema), std::span<const Table>(kQueueSchema)}) {
      TRY(CreateAll(db, group));
    }
    return addMissingColumns(db);
  }

  bool SchemaInTransaction() const override { return false; }
  // One server: no one else changes the database.
  Result<std::unique_ptr<Listener>> Listen(std::string, std::function<void()>) override {
    return std::unique_ptr<Listener>();
  }

  Status Checkpoint(Executor& db) override {
    // One row: busy (1 when a reader kept the log from being emptied), log
    // frames, frames checkpointed.
    Rows rows = TRY(db.Query("PRAGMA wal_checkpoint(TRUNCATE)"));
    if (rows.empty()) return Fail("checkpoint gave no answer");
    int64_t busy = 0, frames = 0, copied = 0;
    TRY(rows[0].Scan(&busy, &frames, &copied));
    if (busy != 0) return Fail("checkpoint incomplete");
    return {};
  }

 private:
  const std::string path_;
};

}  // namespace

Result<std::unique_ptr<Engine>> NewSQLiteEngine(const std::string& path) {
  // SQLite reads "" and ":memory:" as a private database per connection, so
  // every pooled connection would see tables of its own.
  if (path.empty() || path == ":memory:") {
    return Fail(Error(fmt::format("\"{}\" names no database file", path)).wrap("failed to connect to database"));
  }
  return std::unique_ptr<Engine>(new SQLiteEngine(path));
}

}  // namespace orvanta::db
