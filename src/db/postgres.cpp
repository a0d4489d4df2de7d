// The PostgreSQL engine: libpq connections to one server, each with its
// statements prepared once, and the schema in PostgreSQL's types. SQL texts
// come with "?" placeholders, numbered here ($1, $2, ...); results are read
// in text form and turned into the cells the SQLite engine gives for the
// same columns (integers, booleans as 1 and 0, times as database time texts),
// so that every reader works on both.
#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <map>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "db/engine.h"
#include "models/timestamp.h"

namespace orvanta::db {
namespace {

constexpr std::string_view kConnectContext = "failed to connect to database";

// The type ids (pg_type.oid) whose text this engine turns into other cells.
constexpr Oid kBoolOID = 16, kByteaOID = 17, kInt8OID = 20, kInt2OID = 21, kInt4OID = 23, kOidOID = 26,
              kFloat4OID = 700, kFloat8OID = 701, kTimestampOID = 1114, kTimestampTzOID = 1184, kNumericOID = 1700;

// One statement of a SQL text: its text with numbered placeholders and how
// many it has.
struct Statement {
  std::string text;
  size_t params = 0;
};

// Splits `sql` at the semicolons outside quotes and comments and numbers the
// "?" placeholders of each statement from $1. Empty statements are dropped.
std::vector<Statement> translate(std::string_view sql) {
  std::vector<Statement> out;
  Statement cur;
  auto flush = [&] {
    if (cur.text.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(std::move(cur));
    cur = Statement();
  };
  for (size_t i = 0; i < sql.size(); ++i) {
    char ch = sql[i];
    if (ch == '\'' || ch == '"') {
      size_t end = sql.find(ch, i + 1);
      // A doubled quote inside is two quoted runs back to back: the same text.
      if (end == std::string_view::npos) end = sql.size() - 1;
      cur.text.append(sql.substr(i, end - i + 1));
      i = end;
    } else if (ch == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      size_t end = sql.find('\n', i);
      if (end == std::string_view::npos) end = sql.size() - 1;
      i = end;
      cur.text.push_back('\n');
    } else if (ch == '?') {
      cur.text += fmt::format("${}", ++cur.params);
    } else if (ch == ';') {
      flush();
    } else {
      cur.text.push_back(ch);
    }
  }
  flush();
  return out;
}

bool startsWithWord(std::string_view text, std::string_view word) {
  size_t i = text.find_first_not_of(" \t\r\n(");
  if (i == std::string_view::npos || text.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if ((text[i + k] | 0x20) != (word[k] | 0x20)) return false;
  }
  return true;
}

// Statements worth preparing once: queries and changes. Transaction control
// and schema statements run unprepared.
bool preparable(std::string_view text) {
  for (std::string_view w : {"SELECT", "INSERT", "UPDATE", "DELETE", "WITH"}) {
    if (startsWithWord(text, w)) return true;
  }
  return false;
}

Error resultError(PGconn* conn, PGresult* res) {
  const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = res != nullptr ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string msg = primary != nullptr ? primary : PQerrorMessage(conn);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  std::string_view code = state != nullptr ? state : "";
  if (code.starts_with("23")) return Error(kConstraint, std::move(msg));
  // Serialization failures, deadlocks and the lock timeout: another writer.
  if (code == "40001" || code == "40P01" || code == "55P03") return Error(kBusy, std::move(msg));
  return Error(kDatabaseError, std::move(msg));
}

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

// A time as the database texts of the SQLite engine hold it, from
// PostgreSQL's ISO output in UTC ("2024-03-09 14:05:07.5+00").
std::string timeText(std::string_view pg) {
  std::string text(pg);
  size_t sign = text.find_last_of("+-");
  if (sign != std::string::npos && sign > 10 && text.size() - sign == 3) text += ":00";
  return models::Timestamp::ParseDB(text).Local().FormatDB();
}

Cell readCell(PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return std::monostate{};
  std::string_view text(PQgetvalue(res, row, col), static_cast<size_t>(PQgetlength(res, row, col)));
  switch (PQftype(res, col)) {
    case kBoolOID: return int64_t{text == "t" ? 1 : 0};
    case kInt2OID:
    case kInt4OID:
    case kInt8OID:
    case kOidOID:
    case kNumericOID: {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && end == text.data() + text.size()) return v;
      return std::strtod(std::string(text).c_str(), nullptr);  // a fraction or beyond 64 bits
    }
    case kFloat4OID:
    case kFloat8OID: return std::strtod(std::string(text).c_str(), nullptr);
    case kTimestampOID:
    case kTimestampTzOID: return timeText(text);
    case kByteaOID: {
      size_t n = 0;
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(std::string(text).c_str()), &n);
      if (raw == nullptr) return Blob{};
      Blob b{std::string(reinterpret_cast<const char*>(raw), n)};
      PQfreemem(raw);
      return b;
    }
    default: return std::string(text);
  }
}

class PostgresConn final : public Conn {
 public:
  explicit PostgresConn(PGconn* h) : h_(h) {}
  ~PostgresConn() override { PQfinish(h_); }
  PostgresConn(const PostgresConn&) = delete;
  PostgresConn& operator=(const PostgresConn&) = delete;

  Result<ExecResult> Run(std::string_view sql, const Args& args, Rows* rows) override;
  bool InTransaction() override { return PQtransactionStatus(h_) != PQTRANS_IDLE; }
  bool Usable() override { return PQstatus(h_) == CONNECTION_OK; }
  PGconn* handle() const { return h_; }

 private:
  // A prepared statement: its name on the server and the column names of
  // its results (shared by their rows).
  struct Prepared {
    std::string name;
    std::shared_ptr<const std::vector<std::string>> columns;
  };
  static constexpr size_t kMaxPrepared = 512;

  Result<ResultPtr> execute(const Statement& st, std::span<const Value> args, Prepared** prepared,
                            std::string_view cacheKey);
  Result<Prepared*> prepare(const Statement& st, std::string_view cacheKey);

  PGconn* h_;
  std::map<std::string, Prepared, std::less<>> prepared_;
  uint64_t nextName_ = 0;
};

Result<PostgresConn::Prepared*> PostgresConn::prepare(const Statement& st, std::string_view cacheKey) {
  if (auto it = prepared_.find(cacheKey); it != prepared_.end()) return &it->second;
  if (prepared_.size() >= kMaxPrepared) {
    ResultPtr r(PQexec(h_, "DEALLOCATE ALL"));
    prepared_.clear();
  }
  std::string name = fmt::format("s{}", nextName_++);
  ResultPtr res(PQprepare(h_, name.c_str(), st.text.c_str(), static_cast<int>(st.params), nullptr));
  if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return Fail(resultError(h_, res.get()));
  return &prepared_.emplace(std::string(cacheKey), Prepared{std::move(name), nullptr}).first->second;
}

Result<ResultPtr> PostgresConn::execute(const Statement& st, std::span<const Value> args, Prepared** prepared,
                                        std::string_view cacheKey) {
  std::vector<std::string> texts(args.size());
  std::vector<const char*> values(args.size(), nullptr);
  std::vector<int> lengths(args.size(), 0), formats(args.size(), 0);
  for (size_t i = 0; i < args.size(); ++i) {
    const Cell& c = args[i].cell();
    switch (c.index()) {
      case 1: texts[i] = fmt::format("{}", std::get<int64_t>(c)); break;
      case 2: texts[i] = fmt::format("{}", std::get<double>(c)); break;
      case 3: texts[i] = std::get<std::string>(c); break;
      case 4:
        texts[i] = std::get<Blob>(c).bytes;
        formats[i] = 1;  // bytes as they are
        break;
      default: continue;  // NULL
    }
    values[i] = texts[i].data();
    lengths[i] = static_cast<int>(texts[i].size());
  }
  const int n = static_cast<int>(args.size());
  *prepared = nullptr;
  if (!cacheKey.empty() && preparable(st.text)) {
    *prepared = TRY(prepare(st, cacheKey));
    ResultPtr res(PQexecPrepared(h_, (*prepared)->name.c_str(), n, values.data(), lengths.data(), formats.data(), 0));
    // A statement prepared before a change of the tables it reads may no
    // longer describe them; prepared again, it does.
    const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
    if (state != nullptr && std::string_view(state) == "0A000" && !InTransaction()) {
      ResultPtr dropped(PQexec(h_, fmt::format("DEALLOCATE {}", (*prepared)->name).c_str()));
      prepared_.erase(prepared_.find(cacheKey));
      *prepared = TRY(prepare(st, cacheKey));
      res.reset(PQexecPrepared(h_, (*prepared)->name.c_str(), n, values.data(), lengths.data(), formats.data(), 0));
    }
    return res;
  }
  return ResultPtr(PQexecParams(h_, st.text.c_str(), n, nullptr, values.data(), lengths.data(), formats.data(), 0));
}

Result<ExecResult> PostgresConn::Run(std::string_view sql, const Args& args, Rows* rows) {
  std::vector<Statement> statements = translate(sql);
  size_t want = 0;
  for (const Statement& st : statements) want += st.params;
  if (want != args.size()) return Fail(Error(fmt::format("expected {} arguments, got {}", want, args.size())));

  ExecResult out;
  size_t used = 0;
  for (size_t k = 0; k < statements.size(); ++k) {
    const Statement& st = statements[k];
    const bool last = k + 1 == statements.size();
    Prepared* prepared = nullptr;
    // Only a text that is one statement is kept prepared, under that text.
    std::string_view cacheKey = statements.size() == 1 ? sql : std::string_view();
    ResultPtr res = TRY(execute(st, std::span<const Value>(args).subspan(used, st.params), &prepared, cacheKey));
    used += st.params;
    ExecStatusType status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return Fail(resultError(h_, res.get()));
    const char* affected = PQcmdTuples(res.get());
    out.RowsAffected = affected != nullptr && *affected != '\0' ? std::strtoll(affected, nullptr, 10) : 0;
    if (rows == nullptr || !last) continue;

    const int ncol = PQnfields(res.get());
    std::shared_ptr<const std::vector<std::string>> columns =
        prepared != nullptr && prepared->columns != nullptr && static_cast<int>(prepared->columns->size()) == ncol
            ? prepared->columns
            : nullptr;
    if (columns == nullptr) {
      auto names = std::make_shared<std::vector<std::string>>();
      names->reserve(static_cast<size_t>(ncol));
      for (int i = 0; i < ncol; ++i) names->emplace_back(PQfname(res.get(), i));
      columns = std::move(names);
      if (prepared != nullptr) prepared->columns = columns;
    }
    const int nrow = PQntuples(res.get());
    std::vector<Row> collected;
    collected.reserve(static_cast<size_t>(nrow));
    for (int r = 0; r < nrow; ++r) {
      std::vector<Cell> cells;
      cells.reserve(static_cast<size_t>(ncol));
      for (int i = 0; i < ncol; ++i) cells.push_back(readCell(res.get(), r, i));
      collected.emplace_back(columns, std::move(cells));
    }
    *rows = Rows(std::move(columns), std::move(collected));
  }
  return out;
}

// The same tables, columns and column order as the SQLite engine's (with the
// columns SQLite databases gained later in the place they took), in
// PostgreSQL's types: BIGSERIAL and BIGINT ids, BOOLEAN, TIMESTAMPTZ.
constexpr std::array<Table, 13> kSchema{{
    {"bots table", R"(CREATE TABLE IF NOT EXISTS bots (
    id BIGSERIAL PRIMARY KEY,
    pubkey TEXT NOT NULL UNIQUE,
    encrypted_privkey TEXT NOT NULL,
    name TEXT NOT NULL,
    display_name TEXT,
    bio TEXT,
    nip05 TEXT,
    zap_address TEXT,
    profile_picture TEXT,
    banner TEXT,
    created_at TIMESTAMPTZ DEFAULT CURRENT_TIMESTAMP,
    owner_pubkey TEXT NOT NULL,
    website TEXT NOT NULL DEFAULT '',
    notify_failures BOOLEAN NOT NULL DEFAULT FALSE
))"},
    {"post_config table", R"(CREATE TABLE IF NOT EXISTS post_config (
    id BIGSERIAL PRIMARY KEY,
    bot_id BIGINT NOT NULL REFERENCES bots(id) ON DELETE CASCADE,
    hashtags TEXT,
    interval_minutes BIGINT NOT NULL DEFAULT 60,
    post_template TEXT,
    enabled BOOLEAN NOT NULL DEFAULT FALSE,
    post_kind BIGINT NOT NULL DEFAULT 1,
    post_order TEXT NOT NULL DEFAULT 'random',
    recycle BOOLEAN NOT NULL DEFAULT FALSE,
    schedule TEXT NOT NULL DEFAULT '',
    jitter_minutes BIGINT NOT NULL DEFAULT 0
))"},
    {"media_config table", R"(CREATE TABLE IF NOT EXISTS media_config (
    id BIGSERIAL PRIMARY KEY,
    bot_id BIGINT NOT NULL REFERENCES bots(id) ON DELETE CASCADE,
    primary_service TEXT NOT NULL,
    fallback_service TEXT,
    nip94_server_url TEXT,
    blossom_server_url TEXT,
    blossom_mirrors TEXT NOT NULL DEFAULT ''
))"},
    {"relays table", R"(CREATE TABLE IF NOT EXISTS relays (
    id BIGSERIAL PRIMARY KEY,
    bot_id BIGINT NOT NULL REFERENCES bots(id) ON DELETE CASCADE,
    url TEXT NOT NULL,
    read BOOLEAN NOT NULL DEFAULT TRUE,
    write BOOLEAN NOT NULL DEFAULT TRUE,
    UNIQUE (bot_id, url)
))"},
    {"posts table", R"(CREATE TABLE IF NOT EXISTS posts (
    id BIGSERIAL PRIMARY KEY,
    bot_id BIGINT NOT NULL REFERENCES bots(id) ON DELETE CASCADE,
    content_filename TEXT,
    media_url TEXT,
    event_id TEXT,
    status TEXT NOT NULL,
    created_at TIMESTAMPTZ DEFAULT CURRENT_TIMESTAMP,
    error TEXT,
    warnings TEXT NOT NULL DEFAULT ''
))"},
    {"post_relays table", R"(CREATE TABLE IF NOT EXISTS post_relays (
    post_id BIGINT NOT NULL REFERENCES posts(id) ON DELETE CASCADE,
    url TEXT NOT NULL,
    accepted BOOLEAN NOT NULL DEFAULT FALSE,
    message TEXT
))"},
    {"post_kinds table", R"(CREATE TABLE IF NOT EXISTS post_kinds (
    post_id BIGINT PRIMARY KEY REFERENCES posts(id) ON DELETE CASCADE,
    kind BIGINT NOT NULL
))"},
    {"posts index", "CREATE INDEX IF NOT EXISTS idx_posts_bot_created ON posts(bot_id, created_at)"},
    {"post_relays index", "CREATE INDEX IF NOT EXISTS idx_post_relays_post ON post_relays(post_id)"},
    {"pending_posts table", R"(CREATE TABLE IF NOT EXISTS pending_posts (
    bot_id BIGINT NOT NULL REFERENCES bots(id) ON DELETE CASCADE,
    content_filename TEXT NOT NULL,
    file_identity TEXT NOT NULL,
    event TEXT NOT NULL,
    created_at TIMESTAMPTZ DEFAULT CURRENT_TIMESTAMP,
    archive_attempts BIGINT NOT NULL DEFAULT 0,
    PRIMARY KEY (bot_id, content_filename)
))"},
    {"deleted_bots table", R"(CREATE TABLE IF NOT EXISTS deleted_bots (
    id BIGINT PRIMARY KEY,
    pubkey TEXT NOT NULL
))"},
    {"captions table", R"(CREATE TABLE IF NOT EXISTS captions (
    bot_id BIGINT NOT NULL REFERENCES bots(id) ON DELETE CASCADE,
    place BIGINT NOT NULL,
    content_filename TEXT NOT NULL,
    caption TEXT NOT NULL,
    PRIMARY KEY (bot_id, place, content_filename)
))"},
    {"queue_pins table", R"(CREATE TABLE IF NOT EXISTS queue_pins (
    bot_id BIGINT PRIMARY KEY REFERENCES bots(id) ON DELETE CASCADE,
    content_filename TEXT NOT NULL
))"},
}};

// A connection of its own that LISTENs on one channel; its thread waits on
// the connection's socket (half a second at a time, to see the stop) and
// calls back for every notification. A lost connection is made again after
// a second, then the callback runs once for what was missed meanwhile.
class PostgresListener final : public Listener {
 public:
  PostgresListener(std::function<Result<std::unique_ptr<Conn>>()> open, std::string channel,
                   std::function<void()> onNotice)
      : open_(std::move(open)), channel_(std::move(channel)), onNotice_(std::move(onNotice)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~PostgresListener() override {
    stop_ = true;
    thread_.join();
  }

 private:
  // A connection that listens, or null.
  std::unique_ptr<PostgresConn> connect() {
    auto conn = open_();
    if (!conn) return nullptr;
    // The channel is a constant of the program, quoted as an identifier.
    if (!(*conn)->Run(fmt::format("LISTEN \"{}\"", channel_), {}, nullptr)) return nullptr;
    return std::unique_ptr<PostgresConn>(static_cast<PostgresConn*>(conn->release()));
  }

  void loop() {
    std::unique_ptr<PostgresConn> conn;
    bool missed = false;
    while (!stop_) {
      if (conn == nullptr || !conn->Usable()) {
        conn = connect();
        if (conn == nullptr) {
          missed = true;
          for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        if (missed) onNotice_();
        missed = false;
      }
      PGconn* h = conn->handle();
      pollfd p{PQsocket(h), POLLIN, 0};
      if (poll(&p, 1, 500) <= 0) continue;
      if (PQconsumeInput(h) == 0) {
        conn.reset();
        missed = true;
        continue;
      }
      bool heard = false;
      while (PGnotify* n = PQnotifies(h)) {
        heard = true;
        PQfreemem(n);
      }
      if (heard) onNotice_();
    }
  }

  std::function<Result<std::unique_ptr<Conn>>()> open_;
  const std::string channel_;
  std::function<void()> onNotice_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One number for the lock that start-ups of several servers take while they
// create the schema: CREATE ... IF NOT EXISTS run at once by two sessions
// can still collide.
constexpr int64_t kSchemaLock = 0x6f7276616e7461;  // "orvanta"

class PostgresEngine final : public Engine {
 public:
  explicit PostgresEngine(std::string url) : url_(std::move(url)) {}

  Driver driver() const override { return Driver::kPostgres; }

  Result<std::unique_ptr<Conn>> Open() override {
    // The URL's own settings come after ours and win.
    const char* keys[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
    const char* values[] = {"10", "orvanta", url_.c_str(), nullptr};
    PGconn* h = PQconnectdbParams(keys, values, 1);
    if (h == nullptr) return Fail(Error("out of memory").wrap(kConnectContext));
    auto conn = std::make_unique<PostgresConn>(h);
    if (PQstatus(h) != CONNECTION_OK) {
      std::string msg = PQerrorMessage(h);
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
      return Fail(Error(msg).wrap(kConnectContext));
    }
    // The server's notices ("relation already exists, skipping") are not ours to print.
    PQsetNoticeProcessor(h, [](void*, const char*) {}, nullptr);
    // Times in and out in UTC and ISO form; a lock waits as long as SQLite's busy wait.
    if (auto r = conn->Run(fmt::format("SET TimeZone = 'UTC'; SET DateStyle = 'ISO, YMD'; SET lock_timeout = {}",
                                       kBusyTimeoutMillis),
                           {}, nullptr);
        !r) {
      return Fail(r.error().wrap(kConnectContext));
    }
    return std::unique_ptr<Conn>(std::move(conn));
  }

  // Row locks order the writers; a read transaction sees one snapshot.
  std::string_view BeginWrite() const override { return "BEGIN"; }
  std::string_view BeginRead() const override { return "BEGIN ISOLATION LEVEL REPEATABLE READ"; }
  bool OneWriter() const override { return false; }
  size_t MaxOpen() const override { return 64; }
  // Every connection is a server process of its own, started anew and with
  // its prepared statements lost when closed: all of them stay.
  size_t MaxIdle() const override { return MaxOpen(); }

  Status CreateSchema(Executor& tx) override {
    TRY(tx.Exec(fmt::format("SELECT pg_advisory_xact_lock({})", kSchemaLock)));
    return CreateAll(tx, kSchema);
  }
  bool SchemaInTransaction() const override { return true; }

  // The server keeps its own write-ahead log; nothing is left to copy.
  Status Checkpoint(Executor&) override { return {}; }

  Result<std::unique_ptr<Listener>> Listen(std::string channel, std::function<void()> onNotice) override {
    return std::unique_ptr<Listener>(
        new PostgresListener([this] { return Open(); }, std::move(channel), std::move(onNotice)));
  }

 private:
  const std::string url_;
};

}  // namespace

Result<std::unique_ptr<Engine>> NewPostgresEngine(const std::string& url) {
  if (url.empty()) return Fail(Error("no database URL").wrap(kConnectContext));
  return std::unique_ptr<Engine>(new PostgresEngine(url));
}

}  // namespace orvanta::db
